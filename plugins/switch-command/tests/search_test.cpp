// Searches through the plain exports: broadcast on every interface, and the
// unicast search over ranges and lists (ICMP sweep, then batched get-info).
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "plugins/switch-command/tests/lab.hpp"

namespace plugins::zorv {
namespace {

using common::testing::Shell;
using plugins::testing::SimSwitch;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

class SwitchSearch : public SwitchLab {
 protected:
  std::size_t SearchRequests() {
    std::size_t n = 0;
    for (const auto& d : sim->datagrams()) n += !d.bytes.empty() && d.bytes[0] == 0x48;
    return n;
  }
};

TEST_F(SwitchSearch, BroadcastFindsEachSwitchOnceAcrossInterfaces) {
  // A second link to the same far namespace: the switch hears both.
  ASSERT_TRUE(lab.Link("kh1", "kf1"));
  ASSERT_EQ(Shell("ip addr add 10.78.0.1/24 dev kh1"), 0);
  ASSERT_EQ(lab.Far("ip addr add 10.78.0.2/24 dev kf1"), 0);
  SimSwitch s = Switch("192.168.127.254");
  s.serial = 12345;
  s.status = 3;
  Start({s});
  ASSERT_EQ(plugin().search_device(OnDevice, 2000), 0);
  ASSERT_EQ(seen.devices.size(), 1u);
  const auto& d = seen.devices[0];
  EXPECT_EQ(d.ip, Ip("192.168.127.254"));
  EXPECT_STREQ(d.mac, MacText().c_str());
  EXPECT_STREQ(d.modelname, "SW-16");
  EXPECT_EQ(d.serial, 12345);
  EXPECT_EQ(d.status, 3);
  EXPECT_TRUE(d.host == Ip("10.77.0.1") || d.host == Ip("10.78.0.1"));
  EXPECT_EQ(d.svrflag, 0);
  // The get-info text came over TCP through the temporary entries.
  EXPECT_NE(std::string(d.info_text).find("Model\tSW-16\n"), std::string::npos);
  EXPECT_TRUE(Gone("192.168.127.254"));
  // Requests went out on both interfaces; later ones list the MAC found.
  std::set<std::string> from;
  bool listed = false;
  for (const auto& g : sim->datagrams()) {
    from.insert(g.from);
    if (g.bytes.size() == 198 && std::memcmp(g.bytes.data() + 6, s.mac.data(), 6) == 0) listed = true;
  }
  EXPECT_EQ(from, (std::set<std::string>{"10.77.0.1", "10.78.0.1"}));
  EXPECT_TRUE(listed);
}

TEST_F(SwitchSearch, ShortTimeoutSendsNothing) {
  Start({Switch("10.77.0.5")});
  ASSERT_EQ(plugin().search_device(OnDevice, 999), 0);
  EXPECT_EQ(SearchRequests(), 0u);
  EXPECT_TRUE(seen.devices.empty());
}

TEST_F(SwitchSearch, MalformedAnswersAreIgnored) {
  SimSwitch good = Switch("10.77.0.5");
  SimSwitch short_answer = Switch("10.77.0.6");
  short_answer.answer_size = 63;
  short_answer.mac[5] ^= 1;
  SimSwitch long_answer = Switch("10.77.0.7");
  long_answer.answer_size = 65;
  long_answer.mac[5] ^= 2;
  SimSwitch other_id = Switch("10.77.0.8");
  other_id.wrong_search_id = true;
  other_id.mac[5] ^= 3;
  Start({good, short_answer, long_answer, other_id});
  ASSERT_EQ(plugin().search_device(OnDevice, 1000), 0);
  ASSERT_EQ(seen.devices.size(), 1u);
  EXPECT_EQ(seen.devices[0].ip, Ip("10.77.0.5"));
}

// A host on the link answers one search request over and over with the same
// answer, and holds the get-info connection open meanwhile: the search keeps
// one record per switch, not one per datagram.
// Peak memory growth (KiB) allowed while `count` hostile datagrams arrive:
// half of what keeping `perItem` bytes for each would cost, at most 32 MiB.
long GrowthBoundKiB(long count, long perItem) { return std::min<long>(32 * 1024, count * perItem / 2 / 1024); }

TEST_F(SwitchSearch, RepeatedAnswersDoNotPileUp) {
  std::atomic<bool> ready{false};
  std::atomic<long> sent{0};
  std::thread flood([&] {
    if (!lab.EnterFar()) return;
    int tcp = socket(AF_INET, SOCK_STREAM, 0);
    int udp = socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    setsockopt(tcp, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(4000);
    bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(tcp, 4);
    bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ready = true;
    std::uint8_t request[256];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    timeval wait{3, 0};
    setsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    if (recvfrom(udp, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&from), &length) < 6) return;
    std::uint8_t answer[64] = {};
    answer[4] = request[4];
    answer[5] = request[5];
    const std::uint8_t mac[6] = {0x02, 0, 0, 0x0a, 0x0b, 0x0c};
    std::memcpy(answer + 18, mac, 6);
    std::memcpy(answer + 24, "SW-16", 5);
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1800);
    while (std::chrono::steady_clock::now() < until) {
      for (int i = 0; i < 256; ++i) {
        if (sendto(udp, answer, sizeof answer, 0, reinterpret_cast<sockaddr*>(&from), length) == 64) ++sent;
      }
    }
    // The get-info connection stays open and silent until the search ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    close(udp);
    close(tcp);
  });
  while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  ASSERT_EQ(plugin().search_device(OnDevice, 2000), 0);
  flood.join();
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  // How many datagrams a slow machine gets through in the search's time
  // varies; the bound follows the count, so that a record per datagram
  // (1240 bytes each) always exceeds it.
  ASSERT_GT(sent.load(), 20000);
  EXPECT_EQ(seen.devices.size(), 1u);
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, GrowthBoundKiB(sent.load(), 1240)) << sent.load();
}

TEST_F(SwitchSearch, GivenInterfacesOnly) {
  ASSERT_TRUE(lab.Link("kh1", "kf1"));
  ASSERT_EQ(Shell("ip addr add 10.78.0.1/24 dev kh1"), 0);
  ASSERT_EQ(lab.Far("ip addr add 10.78.0.2/24 dev kf1"), 0);
  Start({Switch("10.77.0.5")});
  const std::uint32_t given[] = {Ip("10.78.0.1"), Ip("10.78.0.1"), Ip("10.99.0.1")};
  ASSERT_EQ(plugin().search_by_interfaces(OnDevice, given, 3, 1000), 0);
  std::set<std::string> from;
  for (const auto& g : sim->datagrams()) from.insert(g.from);
  EXPECT_EQ(from, (std::set<std::string>{"10.78.0.1"}));
  EXPECT_EQ(seen.devices.size(), 1u);
  // No known address: nothing is sent.
  const std::uint32_t none[] = {Ip("10.99.0.1")};
  std::size_t before = sim->datagrams().size();
  ASSERT_EQ(plugin().search_by_interfaces(nullptr, none, 1, 1000), 0);
  EXPECT_EQ(sim->datagrams().size(), before);
}

TEST_F(SwitchSearch, UnicastRangeReportsEachSwitchOnce) {
  Start({Switch("10.77.0.11"), Switch("10.77.0.12"), Switch("10.77.0.13")});
  ASSERT_EQ(plugin().unicast_search(OnDevice, "10.77.0.10", "10.77.0.14", 2, 0), 0);
  ASSERT_EQ(seen.devices.size(), 3u);
  std::set<std::uint32_t> ips;
  for (const auto& d : seen.devices) {
    ips.insert(d.ip);
    EXPECT_EQ(d.svrflag, 4);
    EXPECT_STREQ(d.modelname, "SW-16");
    // The get-info text's MAC keeps its case.
    EXPECT_STRCASEEQ(d.mac, MacText().c_str());
    EXPECT_EQ(std::string(d.name), "sw-" + std::string(inet_ntoa(in_addr{d.ip})));
    EXPECT_EQ(d.serial, 1);
  }
  EXPECT_EQ(ips.size(), 3u);
  // End below start: nothing.
  seen.devices.clear();
  ASSERT_EQ(plugin().unicast_search(OnDevice, "10.77.0.14", "10.77.0.10", 1, 0), 0);
  EXPECT_TRUE(seen.devices.empty());
  EXPECT_EQ(plugin().unicast_search(nullptr, "10.77.0.1", "10.77.0.2", 1, 0), -1);
}

// A switch that trickles its get-info answer (each byte within the step's
// 1 s wait, 60 s for the whole) cannot hold the batch: the answers have one
// bound together (3 s in these settings), and the prompt switch beside it is
// still reported.
TEST_F(SwitchSearch, UnicastBatchEndsDespiteADrippingSwitch) {
  SimSwitch dripping = Switch("10.77.0.12");
  dripping.info = "Model\tSW-16\n" + std::string(188, 'x') + "\n";
  dripping.drip_ms = 300;
  Start({Switch("10.77.0.11"), dripping});
  auto begin = std::chrono::steady_clock::now();
  ASSERT_EQ(plugin().unicast_search(OnDevice, "10.77.0.11", "10.77.0.12", 1, 0), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(25));
  ASSERT_EQ(seen.devices.size(), 1u);
  EXPECT_EQ(seen.devices[0].ip, inet_addr("10.77.0.11"));
}

// A host on the link sends echo replies with the sweep's identifier from
// many addresses nobody probed: the sweep keeps none of them.
TEST_F(SwitchSearch, ForgedEchoRepliesAreNotKept) {
  Start({Switch("10.77.0.11")});
  std::atomic<bool> stop{false};
  std::atomic<long> sent{0};
  std::thread forge([&] {
    if (!lab.EnterFar()) return;
    int raw = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    std::uint8_t packet[28] = {0x45, 0, 0, 28, 0, 0, 0, 0, 64, 1};
    inet_pton(AF_INET, "10.77.0.1", packet + 16);
    packet[20] = 0;  // echo reply
    packet[24] = 0x4c;
    packet[25] = 0x07;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = inet_addr("10.77.0.1");
    for (std::uint32_t n = 0; !stop; ++n) {
      std::uint32_t source = htonl(0x0a000000u | (n & 0xffffffu));  // 10.x.y.z
      std::memcpy(packet + 12, &source, 4);
      if (sendto(raw, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == 28) ++sent;
      // Paced, so that the socket keeps room for the real reply.
      if (n % 128 == 127) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    close(raw);
  });
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  ASSERT_EQ(plugin().unicast_search(OnDevice, "10.77.0.11", "10.77.0.11", 1, 0), 0);
  stop = true;
  forge.join();
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  ASSERT_GT(sent.load(), 20000);
  for (const auto& d : seen.devices) EXPECT_EQ(d.ip, Ip("10.77.0.11"));
  // An entry per forged address would be about a kilobyte each.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, GrowthBoundKiB(sent.load(), 1024)) << sent.load();
}

TEST_F(SwitchSearch, UnicastBadSwitchesAreRetriedNotReported) {
  SimSwitch too_long = Switch("10.77.0.21");
  too_long.info_head = {0x21, 0x04, 0x01};
  SimSwitch half = Switch("10.77.0.22");
  half.info = "Model\tHALF\nName\tgone-before-this\n";
  half.info_close_after = 11;
  Start({too_long, half});
  const char* ips[] = {"10.77.0.21", "10.77.0.22"};
  ASSERT_EQ(plugin().unicast_search_by_list(OnDevice, ips, 2, 2, 300), 0);
  ASSERT_EQ(seen.devices.size(), 1u);
  EXPECT_EQ(seen.devices[0].ip, Ip("10.77.0.22"));
  EXPECT_STREQ(seen.devices[0].modelname, "HALF");
  EXPECT_STREQ(seen.devices[0].name, "");
  // The switch with the overlong header was asked once per pass.
  int asked = 0;
  for (const auto& m : sim->messages()) asked += m.to == "10.77.0.21" && m.code == 0x21;
  EXPECT_EQ(asked, 2);
}

TEST_F(SwitchSearch, UnicastListServesBatchesOfFifty) {
  std::vector<SimSwitch> all;
  std::vector<std::string> texts;
  for (int i = 0; i < 120; ++i) {
    all.push_back(Switch("10.77.1." + std::to_string(i + 1)));
    texts.push_back(all.back().address);
  }
  ASSERT_EQ(Shell("ip addr add 10.77.1.254/24 dev kh0"), 0);
  // Far side: the switches' /24 addresses give it the way back.
  Start(all);
  std::vector<const char*> ips;
  for (const auto& t : texts) ips.push_back(t.c_str());
  CaptureStdout();
  ASSERT_EQ(plugin().unicast_search_by_list(OnDevice, ips.data(), static_cast<int>(ips.size()), 1, 500), 0);
  std::string out = GetCapturedStdout();
  EXPECT_EQ(seen.devices.size(), 120u);
  std::vector<std::string> batches;
  for (std::size_t at = 0; (at = out.find("STEP 2: Connect batch_count = ", at)) != std::string::npos; ++at)
    batches.push_back(out.substr(at + 30, out.find('\n', at) - at - 30));
  EXPECT_EQ(batches, (std::vector<std::string>{"50", "50", "20"}));
  // Served in the order of the last octet first: 10.77.1.1 comes first.
  ASSERT_FALSE(seen.devices.empty());
  EXPECT_EQ(seen.devices.front().ip, Ip("10.77.1.1"));
}

}  // namespace
}  // namespace plugins::zorv
