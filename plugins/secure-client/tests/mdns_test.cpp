// The mDNS search against stand-in responders on veth links of the test's
// own namespace (the search leaves loopback out).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/mdns/responder.hpp"
#include "common/testing/daemon.hpp"
#include "plugins/platform/sinks.hpp"
#include "plugins/secure-client/mdns_search.hpp"
#include "plugins/secure-client/session.hpp"
#include "plugins/testing/secure_device_sim.hpp"

namespace plugins::secure {
namespace {

using plugins::testing::SecureMdnsDevice;
using plugins::testing::SecureMdnsRecords;

// The result is in network byte order, like the address fields of a device record, so the two
// compare directly.
std::uint32_t Ip(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

// Kept at file scope because the search callback is a plain function with no context argument.
// SetUp empties it before each fixture test.
std::vector<sdsc_device> found;
// Copies the record, so the tests can read it after the search has returned. A null pointer is
// skipped.
int Keep(sdsc_device* d) {
  if (d != nullptr) found.push_back(*d);
  return 1;
}

// Makes a veth pair, for example lan1 and lan1p, and gives the address to the first end. Both ends
// are brought up because a veth end has no carrier while its peer is down. A failed assertion
// leaves only this helper, not the calling test.
void Link(const std::string& name, const std::string& address) {
  // The first element spells out its type so that the element type of the whole list can be
  // deduced; the other brace lists convert to it. Commands run in this order, since the link must
  // exist before it gets an address.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"link", "add", name, "type", "veth", "peer", "name", name + "p"},
        {"addr", "add", address, "dev", name},
        {"link", "set", name + "p", "up"},
        {"link", "set", name, "up", "multicast", "on"}}) {
    auto run = common::testing::RunProgram({.program = "/usr/sbin/ip", .args = args});
    ASSERT_EQ(run.status, 0) << run.output;
  }
}

// A link with only an IPv6 address (no duplicate detection, so it is
// usable at once).
void Link6(const std::string& name, const std::string& address) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"link", "add", name, "type", "veth", "peer", "name", name + "p"},
        {"-6", "addr", "add", address, "dev", name, "nodad"},
        {"link", "set", name + "p", "up"},
        {"link", "set", name, "up", "multicast", "on"}}) {
    auto run = common::testing::RunProgram({.program = "/usr/sbin/ip", .args = args});
    ASSERT_EQ(run.status, 0) << run.output;
  }
}

class SecureMdns : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(sdsc_Init(), 1);
    // The hook ignores what it is given, so messages from the searches do not matter to these
    // tests.
    platform::SetSinkHook([](platform::SinkKind, std::string_view, void*) {}, nullptr);
  }
  void SetUp() override {
    found.clear();
    // Waits of 200 ms, and the search ends after 3 of them without a new device.
    sdsc_SetSearchTimeout(200, 3);
    // Every test adds the same link names and expects that to succeed, so each needs a namespace
    // in which they do not exist yet.
    Link("lan1", "10.77.0.1/24");
    Link("lan2", "10.78.0.1/24");
  }
};

// Describes a device heard on its first LAN: the answering address equals ip1 and the answering
// MAC equals mac1. Tests change single fields for other cases.
SecureMdnsDevice Device(const char* instance, const char* protocol, const char* mac) {
  SecureMdnsDevice d;
  d.instance = instance;
  d.config_protocol = protocol;
  d.mac = d.mac1 = mac;
  d.ip1 = d.answered = "10.77.0.20";
  return d;
}

TEST_F(SecureMdns, ListsSdsciAndDsciDevicesOnly) {
  std::vector<std::unique_ptr<common::mdns::Responder>> responders;
  SecureMdnsDevice untyped = Device("NoUnderscore", "dsci", "00:90:E8:00:00:02");
  for (const auto& d : {Device("TS-2150_00A1B2", "sdsci", "00:90:E8:00:00:01"), untyped,
                        Device("Other_1", "other", "00:90:E8:00:00:03")}) {
    // The vector owns the responders, which keeps them answering until the test ends.
    responders.push_back(std::make_unique<common::mdns::Responder>(SecureMdnsRecords(d), "10.77.0.1"));
  }
  EXPECT_EQ(sdsc_EnumSearch("_zorv._tcp", Keep), 1);
  ASSERT_EQ(found.size(), 2u);
  // Answers may arrive in any order. Sorting by descending protocol name puts "sdsci" at index 0
  // and "dsci" at index 1.
  std::sort(found.begin(), found.end(), [](const sdsc_device& a, const sdsc_device& b) {
    return std::strcmp(a.config_protocol, b.config_protocol) > 0;
  });
  EXPECT_STREQ(found[0].config_protocol, "sdsci");
  // The model is the part of the instance label before the underscore: "TS-2150_00A1B2" gives
  // "TS-2150".
  EXPECT_STREQ(found[0].model, "TS-2150");
  EXPECT_STREQ(found[0].api_path, "mdns");
  // local is this host's address on the link where the answer came in, while lan1 is the address
  // the device announces.
  EXPECT_EQ(found[0].local, Ip("10.77.0.1"));
  EXPECT_EQ(found[0].lan1, Ip("10.77.0.20"));
  EXPECT_EQ(found[0].lan_selector, 1);
  EXPECT_EQ(found[0].flags & kDirectlyReachable, 0);
  EXPECT_EQ(found[0].apid, 0xffffffffu);
  EXPECT_STREQ(found[1].config_protocol, "dsci");
  EXPECT_STREQ(found[1].model, "");  // no "_" in the instance label
}

TEST_F(SecureMdns, ADeviceOnBothLansIsOneRecord) {
  SecureMdnsDevice lan1 = Device("TS-2150_1", "sdsci", "00:90:E8:00:00:01");
  lan1.ip2 = "10.78.0.20";
  lan1.mac2 = "00:90:E8:00:00:11";
  // The same device as heard on the second link. Both copies announce the same two addresses, and
  // only the answering MAC and address differ, so the search has to recognise them as one.
  SecureMdnsDevice lan2 = lan1;
  lan2.mac = lan2.mac2;
  lan2.answered = lan1.ip2;
  common::mdns::Responder first(SecureMdnsRecords(lan1), "10.77.0.1");
  common::mdns::Responder second(SecureMdnsRecords(lan2), "10.78.0.1");
  EXPECT_EQ(sdsc_EnumSearch("_zorv._tcp", Keep), 1);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].lan2, Ip("10.78.0.20"));
}

TEST_F(SecureMdns, AnswersOverIpv6GiveTheSocketsAddress) {
  Link6("lan6", "fd00:77::1/64");
  SecureMdnsDevice d = Device("TS-2150_6", "sdsci", "00:90:E8:00:00:06");
  // These bytes are fd00:77::20, which differs from the host's fd00:77::1 so that the check on
  // local_ipv6 can tell the two apart.
  d.ipv6 = {0xfd, 0, 0, 0x77, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x20};
  common::mdns::Responder responder(SecureMdnsRecords(d), "fd00:77::1");
  EXPECT_EQ(sdsc_EnumSearch("_zorv._tcp", Keep), 1);
  EXPECT_GE(responder.Questions(), 1);
  ASSERT_EQ(found.size(), 1u);
  // An answer over IPv6 leaves the IPv4 local address at 0 and fills local_ipv6 with the host's
  // own address. lan1 still comes from the announced records.
  EXPECT_EQ(found[0].local, 0u);
  EXPECT_STREQ(found[0].local_ipv6, "fd00:77::1");
  EXPECT_EQ(found[0].lan1, Ip("10.77.0.20"));
  EXPECT_STREQ(found[0].model, "TS-2150");
}

TEST_F(SecureMdns, ADeviceAnsweringOnBothFamiliesIsOneRecord) {
  Link6("lan6", "fd00:77::1/64");
  SecureMdnsDevice d = Device("TS-2150_6", "sdsci", "00:90:E8:00:00:06");
  common::mdns::Responder v4(SecureMdnsRecords(d), "10.77.0.1");
  common::mdns::Responder v6(SecureMdnsRecords(d), "fd00:77::1");
  EXPECT_EQ(sdsc_EnumSearch("_zorv._tcp", Keep), 1);
  // The IPv4 answer alone would also give one record, so this proves that the IPv6 link was really
  // asked.
  EXPECT_GE(v6.Questions(), 1);
  EXPECT_EQ(found.size(), 1u);
}

// Datagrams to the group every 2 ms on the interface of `address`, until
// destroyed: junk, a cut header and the given answer in turn.
class Flood {
 public:
  Flood(const char* address, std::vector<std::uint8_t> answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    in_addr from{};
    // Picks the outgoing interface for multicast; without it the routing table would choose.
    // Multicast loopback is on by default, so listeners on this host receive the datagrams too.
    inet_pton(AF_INET, address, &from);
    ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &from, sizeof from);
    // Started last in the constructor, because the thread uses both the socket and the stored
    // answer.
    thread_ = std::jthread([this](std::stop_token stop) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(5353);
      inet_pton(AF_INET, "224.0.0.251", &to.sin_addr);
      const std::vector<std::uint8_t> junk(300, 0xA5), cut = {0, 0, 0x84, 0, 0};
      for (int i = 0; !stop.stop_requested(); ++i) {
        // Three steps repeat: 300 bytes of junk, 5 bytes that are shorter than the 12-byte DNS
        // header, then the real answer. The answer therefore repeats about every 6 ms, far inside
        // one 200 ms wait.
        const auto& d = i % 3 == 0 ? junk : i % 3 == 1 ? cut : answer_;
        ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  ~Flood() {
    // The thread is stopped and joined before the socket is closed, so it cannot send on a closed
    // or reused descriptor.
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }

 private:
  std::vector<std::uint8_t> answer_;
  int fd_ = -1;
  std::jthread thread_;
};

// Other hosts' traffic, repeats or a deliberate flood arrive far more often
// than W: the search still ends after R waits without a new device.
TEST_F(SecureMdns, AFloodDoesNotKeepTheSearchGoing) {
  SecureMdnsDevice d = Device("TS-2150_F", "sdsci", "00:90:E8:00:00:0F");
  Flood flood("10.77.0.1", common::mdns::BuildResponse(SecureMdnsRecords(d)));
  // Returning at all is the main check: neither unreadable datagrams nor repeats of a known device
  // may restart the count of waits.
  EXPECT_EQ(sdsc_EnumSearch("_zorv._tcp", Keep), 1);
  EXPECT_EQ(found.size(), 1u);
}

// Announced texts longer than the record's fields are cut to them.
TEST_F(SecureMdns, LongAnnouncedTextsAreCut) {
  // Fifty characters before the underscore exceed the model field, which keeps 39 of them.
  SecureMdnsDevice d = Device((std::string(50, 'M') + "_x").c_str(), "sdsci", "00:90:E8:00:00:0E");
  d.product_type = std::string(240, 'P');
  // Two hundred digits do not form an address, so lan2 must end up as 0 and not as a piece of this
  // text.
  d.ip2 = std::string(200, '9');
  common::mdns::Responder responder(SecureMdnsRecords(d), "10.77.0.1");
  EXPECT_EQ(sdsc_EnumSearch("_zorv._tcp", Keep), 1);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(std::string(found[0].model), std::string(39, 'M'));
  EXPECT_EQ(std::string(found[0].product_type), std::string(39, 'P'));
  EXPECT_EQ(found[0].lan2, 0u);  // no address
}

TEST_F(SecureMdns, SilenceEndsAfterTheRounds) {
  // Five waits of 60 ms with nobody answering must take at least 300 ms in total. Finding nothing
  // is still success: the call returns 1, and only the null callback below gives -6.
  sdsc_SetSearchTimeout(60, 5);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(sdsc_EnumSearch("_zorv._tcp", Keep), 1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5 * 60));
  EXPECT_TRUE(found.empty());
  EXPECT_EQ(sdsc_EnumSearch("_zorv._tcp", nullptr), -6);
}

// Only loopback here: the local address list is empty and the search says
// so, unless the message-box switch is on.
TEST(SecureMdnsMessages, NotReadyIsShownOnlyWhileTheSwitchIsOff) {
  // A plain test without the fixture, so no links are added and the search has no address to use.
  ASSERT_EQ(sdsc_Init(), 1);
  sdsc_SetSearchTimeout(20, 1);
  // Static, so that the hook can reach it without a capture.
  static std::vector<std::string> boxes;
  platform::SetSinkHook(
      [](platform::SinkKind kind, std::string_view text, void*) {
        if (kind == platform::SinkKind::kMessageBox) boxes.emplace_back(text);
      },
      nullptr);
  // The same search fails with -1 both times; only the message differs. With the switch off one
  // text is recorded, with it on none.
  for (bool on : {false, true}) {
    boxes.clear();
    sdsc_SetMessageBoxSwitch(on);
    EXPECT_EQ(sdsc_EnumSearch("_zorv._tcp", Keep), -1);  // no socket at all
    EXPECT_EQ(boxes, on ? std::vector<std::string>{}
                        : std::vector<std::string>{"The network component is not ready"});
  }
  // Removes the hook, so later messages no longer go into this test's list.
  platform::SetSinkHook(nullptr, nullptr);
}

TEST(SecureMdnsReading, RecordsBeforeADeviceStartsAreIgnored) {
  SecureMdnsDevice d;
  d.answered = "10.0.0.9";
  auto records = SecureMdnsRecords(d);
  // Without the PTR answer nothing starts a device.
  std::vector<common::mdns::Record> rest(records.begin() + 1, records.end());
  int completed = 0;
  // One collector serves both reads, so the first, which starts no device, must leave nothing
  // behind that upsets the second.
  MdnsCollector collector;
  sdsc_ReadMdnsDatagram(common::mdns::BuildResponse(rest), "_zorv._tcp.local", collector,
                        [&](const MdnsCollector&) { return ++completed, true; });
  EXPECT_EQ(completed, 0);
  sdsc_ReadMdnsDatagram(common::mdns::BuildResponse(records), "_zorv._tcp.local", collector,
                        [&](const MdnsCollector& c) {
                          EXPECT_EQ(c.prefix, "TS-2150");
                          EXPECT_EQ(c.ipv4, "10.0.0.9");
                          // The device here is given no IPv6 address, and the collector reports
                          // that as "::".
                          EXPECT_EQ(c.ipv6, "::");
                          EXPECT_EQ(c.mac, "00:90:E8:00:00:01");
                          return ++completed, true;
                        });
  // One complete datagram calls the callback exactly once.
  EXPECT_EQ(completed, 1);
}

}  // namespace
}  // namespace plugins::secure
