// The address-list search against stand-in devices on loopback addresses of
// the test's own namespace.
#include "plugins/secure-client/discovery.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/netlab.hpp"
#include "common/testing/tempdir.hpp"
#include "plugins/platform/sinks.hpp"
#include "plugins/secure-client/codes.hpp"
#include "plugins/secure-client/gateway_search.hpp"
#include "plugins/secure-client/mdns_search.hpp"
#include "plugins/secure-client/http.hpp"
#include "plugins/secure-client/session.hpp"
#include "plugins/testing/secure_device_sim.hpp"

namespace plugins::secure {
namespace {

using plugins::testing::SecureDeviceConfig;
using plugins::testing::SecureDeviceSim;
using plugins::testing::TestCa;

std::uint32_t Ip(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

struct Seen {
  std::vector<sdsc_device> devices;
  int rounds = 0;
  int stop_after = -1;
};
Seen seen;

int Collect(sdsc_device* device) {
  if (device == nullptr) {
    ++seen.rounds;
    return 1;
  }
  seen.devices.push_back(*device);
  return seen.stop_after < 0 || static_cast<int>(seen.devices.size()) < seen.stop_after;
}

class SecureDiscovery : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new common::testing::TempDir();
    ca_ = new TestCa(dir_->path().string());
    std::string settings = dir_->path().string() + "/secure.json";
    std::ofstream(settings) << "{\"ca_file\":\"" << ca_->anchor_file() << "\",\"request_timeout_ms\":5000}";
    ::chmod(settings.c_str(), 0600);
    ::setenv(kSettingsVariable, settings.c_str(), 1);
    ASSERT_EQ(sdsc_Init(), 1);
    platform::SetSinkHook([](platform::SinkKind, std::string_view, void*) {}, nullptr);
  }
  void SetUp() override {
    seen = Seen{};
    sdsc_SetSearchTimeout(150, 2);
    // The UDP probe needs one local address besides loopback.
    ASSERT_EQ(common::testing::Shell(
                  "ip link add kd0 type veth peer name kd1 && ip addr add 10.90.0.1/24 dev kd0 && "
                  "ip link set kd1 up && ip link set kd0 up"),
              0);
  }
  std::unique_ptr<SecureDeviceSim> Start(SecureDeviceConfig config) {
    auto sim = std::make_unique<SecureDeviceSim>(*ca_, std::move(config));
    EXPECT_EQ(sim->error(), "");
    return sim;
  }
  static inline common::testing::TempDir* dir_ = nullptr;
  static inline TestCa* ca_ = nullptr;
};

SecureDeviceConfig Device(const char* address, const char* mac) {
  SecureDeviceConfig c;
  c.address = address;
  c.mac1 = mac;
  c.udp_probe = true;
  return c;
}

TEST_F(SecureDiscovery, AddressListFindsByApiInfoAndByUdpProbe) {
  auto sim = Start(Device("127.0.0.2", "00:90:E8:00:00:02"));
  std::uint32_t list[] = {0, 0xffffffffu, Ip("127.0.0.2"), Ip("127.0.0.9")};
  EXPECT_EQ(sdsc_EnumSearch_list(list, Collect, 4), 1);
  EXPECT_EQ(list[1], 0u);
  EXPECT_EQ(list[2], Ip("127.0.0.2"));
  ASSERT_EQ(seen.devices.size(), 2u);
  const sdsc_device& byApi = seen.devices[0];
  EXPECT_STREQ(byApi.api_path, "/api/v2/sdsci");
  EXPECT_STREQ(byApi.model, "TS-2150");
  EXPECT_STREQ(byApi.config_protocol, "sdsci");
  EXPECT_EQ(byApi.lan1, Ip("127.0.0.2"));
  EXPECT_EQ(byApi.lan_selector, 1);
  EXPECT_EQ(byApi.flags & kDirectlyReachable, kDirectlyReachable);
  EXPECT_EQ(byApi.apid, 0xffffffffu);
  const std::uint8_t mac[6] = {0x00, 0x90, 0xE8, 0, 0, 2};
  EXPECT_EQ(std::memcmp(byApi.lan1_mac, mac, 6), 0);
  const sdsc_device& byUdp = seen.devices[1];
  EXPECT_STREQ(byUdp.api_path, "");
  EXPECT_EQ(byUdp.local, Ip("127.0.0.1"));
  EXPECT_EQ(byUdp.apid, 0x80000001u);
  EXPECT_EQ(byUdp.hwid, 0x1234);
  EXPECT_EQ(std::memcmp(byUdp.lan1_mac, mac, 6), 0);
  // The device is listed as found in the later rounds' requests: 8 + 12.
  auto requests = sim->Requests();
  int probes = 0;
  for (const auto& r : requests) {
    if (r.method != "UDP") continue;
    EXPECT_EQ(r.body.size(), probes == 0 ? 8u : 20u);
    ++probes;
  }
  // The round that found it counts one quiet round already: R = 2 ends after
  // the next.
  EXPECT_EQ(probes, 2);
  EXPECT_EQ(seen.rounds, 2);
}

TEST_F(SecureDiscovery, AStrayDatagramDoesNotEndTheWait) {
  auto config = Device("127.0.0.3", "00:90:E8:00:00:03");
  config.udp_stray_first = true;
  config.api_prefix = "/nothing";
  auto sim = Start(config);
  sim->SetReply("GET", "/api/v1/sdsci/api-info", {404, R"({"data":{}})"});
  std::uint32_t list[] = {Ip("127.0.0.3")};
  EXPECT_EQ(sdsc_EnumSearch_list(list, Collect, 1), 1);
  ASSERT_EQ(seen.devices.size(), 1u);
  EXPECT_STREQ(seen.devices[0].model, "TS-2150");
}

// Another thread's search (the plug-in's own UDP probe) cannot take the lock
// while a list search hands out its devices, and can once it is over.
int lock_calls = 0;
int lock_held = 0;
int CollectWhileTryingTheLock(sdsc_device* device) {
  bool taken = true;
  std::thread other([&] {
    taken = sdsc_SearchLock().try_lock();
    if (taken) sdsc_SearchLock().unlock();
  });
  other.join();
  ++lock_calls;
  if (!taken) ++lock_held;
  if (device != nullptr) seen.devices.push_back(*device);
  return 1;
}

TEST_F(SecureDiscovery, ListSearchHoldsTheSharedSearchLock) {
  auto sim = Start(Device("127.0.0.6", "00:90:E8:00:00:06"));
  std::uint32_t list[] = {Ip("127.0.0.6")};
  EXPECT_EQ(sdsc_EnumSearch_list(list, CollectWhileTryingTheLock, 1), 1);
  ASSERT_FALSE(seen.devices.empty());
  // Every call, devices and ends of rounds alike, found the lock held.
  EXPECT_GT(lock_calls, static_cast<int>(seen.devices.size()));
  EXPECT_EQ(lock_held, lock_calls);
  std::unique_lock free(sdsc_SearchLock(), std::try_to_lock);
  EXPECT_TRUE(free.owns_lock());
}

TEST_F(SecureDiscovery, ATwoLanDeviceIsReportedOnce) {
  auto config = Device("127.0.0.4", "00:90:E8:00:00:04");
  config.lan2 = "127.0.0.5";
  config.mac2 = "00:90:E8:00:00:05";
  auto sim = Start(config);
  sim->SetReply("GET", "/api/v1/sdsci/api-info", {500, R"({"data":{}})"});
  std::uint32_t list[] = {Ip("127.0.0.4")};
  EXPECT_EQ(sdsc_EnumSearch_list(list, Collect, 1), 1);
  ASSERT_EQ(seen.devices.size(), 1u);
  EXPECT_EQ(seen.devices[0].lan2, Ip("127.0.0.5"));
  EXPECT_EQ(seen.devices[0].lan_selector, 1);
}

TEST_F(SecureDiscovery, SilenceCallbacksAndStops) {
  std::uint32_t silent[] = {Ip("127.0.0.8")};
  EXPECT_EQ(sdsc_EnumSearch_list(silent, nullptr, 1), -6);
  EXPECT_EQ(sdsc_EnumSearch_list(silent, Collect, 1), -1);
  EXPECT_EQ(seen.rounds, 2);
  auto sim = Start(Device("127.0.0.6", "00:90:E8:00:00:06"));
  seen = Seen{};
  seen.stop_after = 1;
  std::uint32_t list[] = {Ip("127.0.0.6")};
  EXPECT_EQ(sdsc_EnumSearch_list(list, Collect, 1), -13);
  EXPECT_EQ(seen.devices.size(), 1u);
}

TEST_F(SecureDiscovery, LocalAddressEntriesAreKindAddressAndZeros) {
  ASSERT_EQ(sdsc_LoadLocalAddresses(), 1);
  ASSERT_EQ(sdsc_LocalAddressCount(), 1);
  struct Case {
    int index;
    std::uint32_t address;
  };
  for (const Case& c :
       {Case{0, Ip("10.90.0.1")}, Case{1, 0xffffffffu}, Case{-1, 0xffffffffu}, Case{384, 0xffffffffu}}) {
    sdsc_local_address entry{7, 7, 7, 7};
    sdsc_GetLocalAddress(&entry, c.index);
    EXPECT_EQ(entry.kind, 2u) << c.index;
    EXPECT_EQ(entry.address, c.address) << c.index;
    EXPECT_EQ(entry.unused1, 0u) << c.index;
    EXPECT_EQ(entry.unused2, 0u) << c.index;
  }
}

// Without a local address no probe socket is opened: the first send fails,
// the search ends before its first round, and a device that only answers the
// UDP probe is not found.
TEST_F(SecureDiscovery, AnEmptyLocalAddressListFailsTheFirstSend) {
  ASSERT_EQ(common::testing::Shell("ip link del kd0"), 0);
  ASSERT_EQ(sdsc_LoadLocalAddresses(), 0);
  sdsc_udp_sockets set;
  ASSERT_EQ(sdsc_OpenUdpSockets(&set), 1);
  EXPECT_TRUE(set.sockets.empty());
  const std::uint8_t request[8] = {1, 0, 0, 8, 0, 0, 0, 0};
  std::uint32_t list[] = {Ip("127.0.0.8")};
  EXPECT_EQ(sdsc_SendUdpProbe(set, request, list, 1), -12);
  std::vector<std::uint8_t> datagram;
  std::uint32_t sender = 0;
  EXPECT_EQ(sdsc_WaitUdpReply(set, &datagram, &sender), -11);
  sdsc_CloseUdpSockets(&set);

  EXPECT_EQ(sdsc_EnumSearch_list(list, Collect, 1), -1);
  EXPECT_EQ(seen.rounds, 0);
}

TEST_F(SecureDiscovery, ProbeFunctionsFindOneDevice) {
  auto sim = Start(Device("127.0.0.9", "00:90:E8:00:00:09"));
  sdsc_api_info info{};
  EXPECT_EQ(sdsc_ProbeApiInfo("127.0.0.9", &info), 1);
  EXPECT_STREQ(info.lan1_mac, "00:90:E8:00:00:09");
  info = sdsc_api_info{};
  EXPECT_EQ(sdsc_ProbeApiInfo("127.0.0.9", &info, 1), 1);  // under the request lock
  EXPECT_STREQ(info.lan1_mac, "00:90:E8:00:00:09");
  ASSERT_EQ(sdsc_LoadLocalAddresses(), 1);
  sdsc_udp_sockets set;
  ASSERT_EQ(sdsc_OpenUdpSockets(&set), 1);
  ASSERT_EQ(set.sockets.size(), 1u);
  const std::uint8_t request[8] = {1, 0, 0, 8, 0, 0, 0, 0};
  std::uint32_t list[] = {0, Ip("127.0.0.9")};
  EXPECT_EQ(sdsc_SendUdpProbe(set, request, list, 2), 1);
  std::vector<std::uint8_t> datagram;
  std::uint32_t sender = 0;
  ASSERT_EQ(sdsc_WaitUdpReply(set, &datagram, &sender), 1);
  EXPECT_EQ(sender, Ip("127.0.0.9"));
  EXPECT_EQ(datagram[0], 0x81);
  // One request, one reply: the next wait passes W.
  EXPECT_EQ(sdsc_WaitUdpReply(set, &datagram, &sender), -11);
  sdsc_CloseUdpSockets(&set);
  EXPECT_TRUE(set.sockets.empty());
}

// A device that answers api-info only after a chain of slow redirects on its
// own host: each hop fits the request limit, the chain does not.
TEST_F(SecureDiscovery, RedirectsDoNotStretchTheProbeLimit) {
  auto config = Device("127.0.0.7", "00:90:E8:00:00:07");
  config.udp_probe = false;
  auto sim = Start(config);
  const char* chain[] = {"/api/v1/sdsci/api-info", "/r1", "/r2", "/r3"};
  for (int i = 0; i < 3; ++i) {
    sim->SetReply("GET", chain[i], {302, "", std::string("https://127.0.0.7") + chain[i + 1], 250});
  }
  sim->SetReply("GET", "/r3",
                {200,
                 R"({"data":{"apiInfo":{"currentVersion":"/api/v2"},"deviceInfo":{"configProtocol":"sdsci",)"
                 R"("modelName":"M","ipv4Address_Lan1":"127.0.0.7","macAddress_Lan1":"00:90:E8:00:00:07"}}})",
                 "", 250});
  sdsc_api_info info{};
  ASSERT_EQ(sdsc_ProbeApiInfo("127.0.0.7", &info), 1);  // the chain works within 5 s
  HttpSettings saved = sdsc_HttpSettings();
  HttpSettings quick = saved;
  quick.request_timeout_ms = 600;
  sdsc_HttpSetSettings(quick);
  EXPECT_EQ(sdsc_ProbeApiInfo("127.0.0.7", &info), -4);
  std::uint32_t list[] = {Ip("127.0.0.7")};
  EXPECT_EQ(sdsc_EnumSearch_list(list, Collect, 1), -1);
  EXPECT_TRUE(seen.devices.empty());
  sdsc_HttpSetSettings(saved);
}

TEST_F(SecureDiscovery, NoExchangeStartsAfterTheThreadsDeadline) {
  auto sim = Start(Device("127.0.0.7", "00:90:E8:00:00:07"));
  sdsc_api_info info{};
  sdsc_HttpSetThreadDeadline(std::chrono::steady_clock::now() - std::chrono::milliseconds(1));
  EXPECT_EQ(sdsc_ProbeApiInfo("127.0.0.7", &info), -4);
  EXPECT_TRUE(sim->Requests().empty());
  sdsc_HttpSetThreadDeadline({});
  EXPECT_EQ(sdsc_ProbeApiInfo("127.0.0.7", &info), 1);
}

// A hostile device on port 29168: once probed it answers the prober with
// the same matching reply every 2 ms (and with cut ones in between; only
// cut ones when `cut_only`) until destroyed.
class ProbeFlood {
 public:
  explicit ProbeFlood(const char* address, bool cut_only = false) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(kProbePort);
    where.sin_addr.s_addr = Ip(address);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
    thread_ = std::jthread([this, cut_only](std::stop_token stop) {
      std::uint8_t in[4200];
      sockaddr_in from{};
      socklen_t length = sizeof from;
      pollfd p{fd_, POLLIN, 0};
      while (!stop.stop_requested() && ::poll(&p, 1, 20) <= 0) {
      }
      if (stop.stop_requested()) return;
      ::recvfrom(fd_, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &length);
      std::string json = R"({"model":"F","ip1":"127.0.0.11","mac1":"00:90:E8:00:00:11"})";
      std::vector<std::uint8_t> reply(20, 0);
      reply[0] = 0x81;
      reply[14] = 0x00, reply[15] = 0x90, reply[16] = 0xE8, reply[19] = 0x11;
      reply.insert(reply.end(), json.begin(), json.end());
      const std::vector<std::uint8_t> cut = {0x81, 0, 0, 8, 0, 0, 0, 0};
      for (int i = 0; !stop.stop_requested(); ++i) {
        const auto& d = i % 2 == 0 && !cut_only ? reply : cut;
        ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  ~ProbeFlood() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }
  bool bound() const { return bound_; }

 private:
  int fd_ = -1;
  bool bound_ = false;
  std::jthread thread_;
};

TEST_F(SecureDiscovery, AFloodOfRepeatedRepliesEndsTheRounds) {
  ProbeFlood flood("127.0.0.11");
  ASSERT_TRUE(flood.bound());
  std::uint32_t list[] = {Ip("127.0.0.11")};
  EXPECT_EQ(sdsc_EnumSearch_list(list, Collect, 1), 1);
  ASSERT_EQ(seen.devices.size(), 1u);
  EXPECT_STREQ(seen.devices[0].model, "F");
  EXPECT_EQ(seen.rounds, 2);
}

// Api-info texts that would put another host, a query or a line break into
// the URLs of later calls make no device and resolve no path.
TEST_F(SecureDiscovery, ApiPathsThatWouldSteerUrlsAreRefused) {
  auto witness = Start(Device("127.0.0.2", "00:90:E8:00:00:02"));
  struct Case {
    const char* version;
    bool usable;
  };
  const Case cases[] = {{"/api/v2", true},          {"@127.0.0.2/api", false},  {"/api/v2?x=", false},
                        {"/api/v2#f", false},        {"/api/../v2", false},      {"/api/v2\r\nX-Evil: 1", false},
                        {"api/v2", false},           {"/api v2", false}};
  for (const auto& c : cases) {
    auto config = Device("127.0.0.12", "00:90:E8:00:00:12");
    config.udp_probe = false;
    config.current_version = c.version;
    auto sim = Start(config);
    seen = Seen{};
    std::uint32_t list[] = {Ip("127.0.0.12")};
    EXPECT_EQ(sdsc_EnumSearch_list(list, Collect, 1), c.usable ? 1 : -1) << c.version;
    sdsc_device d{};
    d.lan1 = Ip("127.0.0.12");
    d.flags = kDirectlyReachable;
    std::strcpy(d.api_path, "mdns");
    EXPECT_EQ(sdsc_ResolveApiPath(&d), c.usable ? 1 : -1) << c.version;
    EXPECT_STREQ(d.api_path, c.usable ? "/api/v2/sdsci" : "mdns") << c.version;
  }
  EXPECT_TRUE(witness->Requests().empty());
}

// Replies that are too long, too deep or with over-long fields fill no more
// than the record's fields.
TEST_F(SecureDiscovery, HostileApiInfoRepliesStayInTheirFields) {
  auto config = Device("127.0.0.13", "00:90:E8:00:00:13");
  config.udp_probe = false;
  auto sim = Start(config);
  std::string versions;
  for (int i = 0; i < 100; ++i) versions += std::string(i ? "," : "") + "\"/v\"";
  struct Case {
    std::string body;
    int result;
  };
  const Case cases[] = {
      {R"({"data":{"x":")" + std::string(5000, 'A') + R"("}})", -4},  // longer than the reply buffer
      {R"({"data":)" + std::string(3000, '['), 1},                    // too deep to read: no fields
      {R"({"data":{"apiInfo":{"currentVersion":")" + std::string(300, 'V') +
           R"(","availableVersion":[)" + versions + R"(]},"deviceInfo":{"modelName":")" + std::string(60, 'M') +
           R"(","macAddress_Lan1":")" + std::string(1000, 'C') + R"("}}})",
       1},
  };
  for (const auto& c : cases) {
    sim->SetReply("GET", "/api/v1/sdsci/api-info", {200, c.body});
    auto info = std::make_unique<sdsc_api_info>();
    std::memset(info.get(), 0, sizeof *info);
    EXPECT_EQ(sdsc_ProbeApiInfo("127.0.0.13", info.get()), c.result);
    EXPECT_STREQ(info->current_version, "");
    EXPECT_STREQ(info->model_name, "");
    EXPECT_STREQ(info->lan1_mac, "");
    EXPECT_STREQ(info->deprecated_versions[0], "");  // the 64 available ones end before
  }
  auto info = std::make_unique<sdsc_api_info>();
  sdsc_ProbeApiInfo("127.0.0.13", info.get());
  EXPECT_STREQ(info->available_versions[63], "/v");
}

// Takes TLS connections on port 443 of every address of the namespace and
// never answers; once no new one has come for a while it hangs up on all.
// Notes the most connections open at once and the addresses asked.
class SilentPeers {
 public:
  SilentPeers() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(443);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0 && ::listen(fd_, 512) == 0;
    thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }
  ~SilentPeers() {
    Stop();
    for (int c : open_) ::close(c);
    ::close(fd_);
  }
  bool bound() const { return bound_; }
  void Stop() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
  }
  // Read after Stop.
  std::size_t most_open() const { return most_open_; }
  const std::vector<std::string>& asked() const { return asked_; }

 private:
  void Serve(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      std::vector<pollfd> polled{{fd_, POLLIN, 0}};
      for (int c : open_) polled.push_back({c, POLLIN, 0});
      int ready = ::poll(polled.data(), polled.size(), 100);
      if (ready == 0) {  // quiet: the prober waits for all of these
        for (int c : open_) ::close(c);
        open_.clear();
        continue;
      }
      // Hang-ups first: a batch's connections are gone before the next one's come.
      for (std::size_t i = 1; i < polled.size(); ++i) {
        char byte[512];
        if ((polled[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0 &&
            ::recv(polled[i].fd, byte, sizeof byte, MSG_DONTWAIT) == 0) {
          ::close(polled[i].fd);
          std::erase(open_, polled[i].fd);
        }
      }
      if ((polled[0].revents & POLLIN) == 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      sockaddr_in local{};
      socklen_t length = sizeof local;
      ::getsockname(c, reinterpret_cast<sockaddr*>(&local), &length);
      char text[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
      asked_.emplace_back(text);
      open_.push_back(c);
      most_open_ = std::max(most_open_, open_.size());
    }
  }

  int fd_ = -1;
  bool bound_ = false;
  std::vector<int> open_;
  std::vector<std::string> asked_;
  std::size_t most_open_ = 0;
  std::jthread thread_;
};

// 130 addresses with entries of 0 among them: every other one is asked
// once, never more than 64 at a time, and 0 is never asked (it would reach
// this host).
TEST_F(SecureDiscovery, ProbesRunAtMost64AtATimeAndSkipZeros) {
  auto peers = std::make_unique<SilentPeers>();
  ASSERT_TRUE(peers->bound());
  std::vector<std::uint32_t> list;
  std::vector<std::string> expected;
  for (int i = 0; i < 130; ++i) {
    if (i % 40 == 5) {
      list.push_back(0);
      continue;
    }
    std::string address = "127.5." + std::to_string(i / 100) + "." + std::to_string(i % 100 + 1);
    list.push_back(Ip(address.c_str()));
    expected.push_back(address);
  }
  EXPECT_EQ(sdsc_EnumSearch_list(list.data(), Collect, static_cast<int>(list.size())), -1);
  peers->Stop();
  std::size_t most_open = peers->most_open();
  auto asked = peers->asked();
  std::sort(asked.begin(), asked.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(asked, expected);
  EXPECT_LE(most_open, 64u);
  EXPECT_GT(most_open, 1u);  // they do run side by side
}

TEST(SecureProbeReply, OnlyMatchingRepliesAreRead) {
  std::vector<std::uint8_t> reply(20, 0);
  reply[0] = 0x81;
  std::string json =
      R"({"model":"M","ip1":"10.0.0.1","ip2":"10.0.1.1","mac1":"00:00:00:00:00:01","mac2":"00:00:00:00:00:02"})";
  reply.insert(reply.end(), json.begin(), json.end());
  struct Case {
    std::size_t offset;
    std::uint8_t value;
    int result;
  };
  const Case cases[] = {{0, 0x81, 1}, {0, 0x01, 0}, {1, 6, 0}, {7, 1, 0}};
  for (const auto& c : cases) {
    auto bytes = reply;
    bytes[c.offset] = c.value;
    sdsc_device d;
    bool mac2 = false;
    EXPECT_EQ(sdsc_ParseProbeReply(bytes, Ip("10.0.1.1"), &d, &mac2), c.result) << c.offset;
    if (c.result == 1) {
      EXPECT_TRUE(mac2);
      EXPECT_EQ(d.lan_selector, 2);
      EXPECT_STREQ(d.model, "M");
    }
  }
  sdsc_device d;
  bool mac2 = false;
  EXPECT_EQ(sdsc_ParseProbeReply(std::span(reply).first(19), 0, &d, &mac2), 0);
}


// The gateway plug-in's search: one address by api-info and the UDP probe to
// one address or broadcast.
class GatewaySearch : public SecureDiscovery {
 protected:
  void SetUp() override {
    SecureDiscovery::SetUp();
    // Broadcasts leave through kd0 and come back to this host's sockets.
    ASSERT_EQ(common::testing::Shell("ip route add default dev kd0"), 0);
  }
};

TEST_F(GatewaySearch, OneAddressByApiInfo) {
  auto config = Device("127.0.0.2", "00:90:E8:00:00:02");
  config.lan2 = "127.0.0.5";
  config.mac2 = "00:90:E8:00:00:05";
  auto sim = Start(config);
  const sdsc_search_timing timing = sdsc_CurrentSearchTiming();
  ASSERT_EQ(sdsc_SearchApiInfo("127.0.0.2", Collect, timing), 1);
  ASSERT_EQ(seen.devices.size(), 1u);
  const sdsc_device& d = seen.devices[0];
  EXPECT_STREQ(d.api_path, "/api/v2/sdsci");
  EXPECT_STREQ(d.model, "TS-2150");
  EXPECT_STREQ(d.config_protocol, "sdsci");
  EXPECT_STREQ(d.product_type, "serial");
  EXPECT_EQ(d.apid, 0xffffffffu);
  EXPECT_EQ(d.hwid, 0xffff);
  EXPECT_EQ(d.flags & kDirectlyReachable, kDirectlyReachable);
  EXPECT_EQ(d.lan1, Ip("127.0.0.2"));
  EXPECT_EQ(d.lan1_reported, Ip("127.0.0.2"));
  EXPECT_EQ(d.lan2, Ip("127.0.0.5"));
  EXPECT_EQ(d.lan_selector, 1);
  const std::uint8_t mac1[6] = {0x00, 0x90, 0xE8, 0, 0, 2}, mac2[6] = {0x00, 0x90, 0xE8, 0, 0, 5};
  EXPECT_EQ(std::memcmp(d.lan1_mac, mac1, 6), 0);
  EXPECT_EQ(std::memcmp(d.lan2_mac, mac2, 6), 0);

  struct Case {
    const char* text;
    int stop_after;
    int result;
    std::size_t devices;
  };
  const Case cases[] = {
      {"", -1, -11, 0},           // nothing to ask: no request
      {"127.0.0.2", 0, -13, 1},   // refused by the callback
      {"127.0.0.9", -1, -4, 0},   // nobody there
  };
  for (const auto& c : cases) {
    seen = Seen{};
    seen.stop_after = c.stop_after;
    sim->ClearRequests();
    EXPECT_EQ(sdsc_SearchApiInfo(c.text, Collect, timing), c.result) << c.text;
    EXPECT_EQ(seen.devices.size(), c.devices) << c.text;
    if (c.text[0] == '\0') {
      EXPECT_TRUE(sim->Requests().empty());
    }
  }
}

TEST_F(GatewaySearch, ApiInfoPathsThatWouldSteerUrlsMakeNoDevice) {
  auto config = Device("127.0.0.12", "00:90:E8:00:00:12");
  config.current_version = "@127.0.0.2/api";
  auto sim = Start(config);
  EXPECT_EQ(sdsc_SearchApiInfo("127.0.0.12", Collect, sdsc_CurrentSearchTiming()), -11);
  EXPECT_TRUE(seen.devices.empty());
}

TEST_F(GatewaySearch, UdpProbeOfOneAddress) {
  auto sim = Start(Device("127.0.0.2", "00:90:E8:00:00:02"));
  struct Case {
    const char* text;
    int family;
    int result;
    std::size_t devices;
    std::size_t probes;  // datagrams the device received
  };
  const Case cases[] = {
      {"127.0.0.2", kFamilyIPv4, 1, 1, 1},
      {"127.0.0.2", kFamilyIPv6, -14, 0, 0},
      {"127.0.0.9", kFamilyIPv4, -11, 0, 0},
  };
  for (const auto& c : cases) {
    seen = Seen{};
    sim->ClearRequests();
    EXPECT_EQ(sdsc_SearchUdpProbe(c.text, Collect, {150, 2}, c.family, kProbePort), c.result) << c.text;
    ASSERT_EQ(seen.devices.size(), c.devices) << c.text;
    EXPECT_EQ(sim->Requests().size(), c.probes) << c.text;
  }
  seen = Seen{};
  ASSERT_EQ(sdsc_SearchUdpProbe("127.0.0.2", Collect, {150, 2}, kFamilyIPv4, kProbePort), 1);
  const sdsc_device& d = seen.devices.at(0);
  EXPECT_EQ(d.apid, 0x80000001u);
  EXPECT_EQ(d.hwid, 0x1234);
  EXPECT_EQ(d.lan1, Ip("127.0.0.2"));
  EXPECT_EQ(d.flags & kDirectlyReachable, kDirectlyReachable);  // one address: reached directly
  EXPECT_STREQ(d.api_path, "");
  EXPECT_EQ(d.local, Ip("127.0.0.1"));
  // The request names no device yet: 8 bytes, command 1, length 8.
  auto requests = sim->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, std::string("\x01\x00\x00\x08\x00\x00\x00\x00", 8));
}

TEST(GatewayProbe, RequestNamesRecordedDevices) {
  EXPECT_EQ(sdsc_ProbeRequest({}), (std::vector<std::uint8_t>{1, 0, 0, 8, 0, 0, 0, 0}));
  std::vector<sdsc_device> two(2);
  two[0].apid = 0x80001234;
  two[0].hwid = 0xABCD;
  const std::uint8_t mac[6] = {0x00, 0x90, 0xE8, 1, 2, 3};
  std::memcpy(two[0].lan1_mac, mac, 6);
  auto request = sdsc_ProbeRequest(two);
  ASSERT_EQ(request.size(), 32u);
  EXPECT_EQ(request[3], 32);
  EXPECT_EQ(std::vector<std::uint8_t>(request.begin() + 8, request.begin() + 20),
            (std::vector<std::uint8_t>{0x34, 0x12, 0x00, 0x80, 0xCD, 0xAB, 0x00, 0x90, 0xE8, 1, 2, 3}));
  std::vector<sdsc_device> many(600);
  request = sdsc_ProbeRequest(many);
  EXPECT_EQ(request.size(), 8u + 12 * 512);
  EXPECT_EQ(request[2], static_cast<std::uint8_t>((8 + 12 * 512) >> 8));
  EXPECT_TRUE(sdsc_IsIPv6Text("fe80::1"));
  EXPECT_FALSE(sdsc_IsIPv6Text("10.0.0.1"));
  EXPECT_FALSE(sdsc_IsIPv6Text(nullptr));
}

// A device on the broadcast: it answers the first `answers` requests from
// this host's own address, with both MACs when `two_lans`.
class BroadcastAnswerer {
 public:
  explicit BroadcastAnswerer(bool two_lans = true, std::uint32_t apid = 0x80000001u, int answers = 100) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(kProbePort);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
    thread_ = std::jthread([this, two_lans, apid, answers](std::stop_token stop) {
      while (!stop.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        std::uint8_t in[8000];
        sockaddr_in from{};
        socklen_t length = sizeof from;
        ssize_t n = ::recvfrom(fd_, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 8 || in[0] != 1) continue;
        if (++requests_ > answers) continue;
        std::string json = R"({"model":"R)" + std::to_string(requests_.load()) + R"(","ip1":"10.90.0.1")";
        if (two_lans) json += R"(,"ip2":"10.90.1.1","mac1":"00:90:E8:00:00:21","mac2":"00:90:E8:00:00:22")";
        json += "}";
        std::vector<std::uint8_t> reply(20, 0);
        reply[0] = 0x81;
        std::memcpy(&reply[8], &apid, 4);
        reply[14] = 0x00, reply[15] = 0x90, reply[16] = 0xE8, reply[19] = 0x21;
        reply.insert(reply.end(), json.begin(), json.end());
        ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
      }
    });
  }
  ~BroadcastAnswerer() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }
  bool bound() const { return bound_; }
  int requests() const { return requests_; }

 private:
  int fd_ = -1;
  bool bound_ = false;
  std::atomic<int> requests_{0};
  std::jthread thread_;
};

TEST_F(GatewaySearch, BroadcastProbeHandsATwoLanDeviceOnce) {
  // Nobody answers: as many rounds as the timing says, no device.
  EXPECT_EQ(sdsc_SearchUdpProbe("", Collect, {150, 2}, kFamilyIPv4, kProbePort), 0);
  EXPECT_EQ(seen.rounds, 2);
  EXPECT_TRUE(seen.devices.empty());

  BroadcastAnswerer device;
  ASSERT_TRUE(device.bound());
  seen = Seen{};
  EXPECT_EQ(sdsc_SearchUdpProbe("not an address", Collect, {150, 2}, kFamilyIPv4, kProbePort), 1);
  ASSERT_EQ(seen.devices.size(), 1u);
  const sdsc_device& d = seen.devices[0];
  EXPECT_STREQ(d.model, "R1");
  EXPECT_EQ(d.flags & kDirectlyReachable, 0);  // broadcast: through the temporary path
  EXPECT_EQ(d.lan1, Ip("10.90.0.1"));
  EXPECT_EQ(d.lan2, Ip("10.90.1.1"));
  EXPECT_EQ(d.lan_selector, 1);  // the reply came from ip1
  EXPECT_EQ(d.local, Ip("10.90.0.1"));  // the interface the reply came in on
  const std::uint8_t mac2[6] = {0x00, 0x90, 0xE8, 0, 0, 0x22};
  EXPECT_EQ(std::memcmp(d.lan2_mac, mac2, 6), 0);
  // The round that found it starts the count again: two quiet rounds follow,
  // and the device answers each of them without being handed out again.
  EXPECT_EQ(seen.rounds, 3);
  EXPECT_EQ(device.requests(), 3);
}

// A one-LAN device answering two rounds is handed out once, unless its
// apid is the one whose repeated answers are new records each.
TEST_F(GatewaySearch, RepeatedAnswersMakeNewRecordsForOneApidOnly) {
  struct Case {
    std::uint32_t apid;
    std::size_t handed;
  };
  for (const Case& c : {Case{0x80000001u, 1}, Case{kRepeatedRecordApid, 2}}) {
    BroadcastAnswerer device(false, c.apid, 2);
    ASSERT_TRUE(device.bound());
    seen = Seen{};
    EXPECT_EQ(sdsc_SearchUdpProbe("", Collect, {150, 2}, kFamilyIPv4, kProbePort), static_cast<int>(c.handed));
    ASSERT_EQ(seen.devices.size(), c.handed) << std::hex << c.apid;
    for (const auto& d : seen.devices) {
      EXPECT_EQ(d.apid, c.apid);
      EXPECT_EQ(d.lan1, Ip("10.90.0.1"));
      EXPECT_EQ(d.local, Ip("10.90.0.1"));
    }
  }
}

// Replies that match the wait but parse as no device, sent without pause:
// the round still ends after its wait.
TEST_F(GatewaySearch, AFloodOfCutRepliesEndsTheProbe) {
  ProbeFlood flood("127.0.0.11", true);
  ASSERT_TRUE(flood.bound());
  EXPECT_EQ(sdsc_SearchUdpProbe("127.0.0.11", Collect, {150, 2}, kFamilyIPv4, kProbePort), -11);
  EXPECT_TRUE(seen.devices.empty());
  EXPECT_EQ(seen.rounds, 2);
}

TEST_F(GatewaySearch, EnumSearchIpRunsBothSearches) {
  auto sim = Start(Device("127.0.0.2", "00:90:E8:00:00:02"));
  {
    // Without a callback it returns at once, without the lock.
    std::lock_guard held(sdsc_SearchLock());
    EXPECT_EQ(sdsc_EnumSearch_ip(kFamilyIPv4, "127.0.0.2", nullptr), -6);
  }
  sdsc_SetSearchTimeout(150, 2);
  struct Case {
    int family;
    const char* text;
    int result;
    std::vector<std::uint32_t> apids;  // of the devices handed out, in order
    bool https;                        // whether api-info was asked
  };
  const Case cases[] = {
      {kFamilyIPv4, "127.0.0.2", 1, {0xffffffffu, 0x80000001u}, true},
      {0, "127.0.0.2", 1, {0x80000001u}, false},
      {kFamilyIPv4, "127.0.0.9", -1, {}, false},
      {kFamilyIPv6, "127.0.0.2", 1, {0xffffffffu}, true},  // the probe refuses the family
  };
  for (const auto& c : cases) {
    seen = Seen{};
    sim->ClearRequests();
    EXPECT_EQ(sdsc_EnumSearch_ip(c.family, c.text, Collect), c.result) << c.family << c.text;
    std::vector<std::uint32_t> apids;
    for (const auto& d : seen.devices) apids.push_back(d.apid);
    EXPECT_EQ(apids, c.apids) << c.family << c.text;
    bool asked = false;
    for (const auto& r : sim->Requests()) asked = asked || r.method == "GET";
    EXPECT_EQ(asked, c.https) << c.family << c.text;
  }
  std::unique_lock free(sdsc_SearchLock(), std::try_to_lock);
  EXPECT_TRUE(free.owns_lock());
}

// The plug-in's search, the address-list search and the mDNS search started
// together: all finish, one after the other, each with its devices.
std::mutex order_lock;
std::string order;
template <char Search>
int CollectInTurn(sdsc_device* device) {
  std::lock_guard lock(order_lock);
  order += device != nullptr ? Search : static_cast<char>(Search - 'a' + 'A');
  return 1;
}

TEST_F(GatewaySearch, ItAndTheOtherSearchesTakeTurns) {
  auto first = Start(Device("127.0.0.2", "00:90:E8:00:00:02"));
  auto second = Start(Device("127.0.0.3", "00:90:E8:00:00:03"));
  order.clear();
  int by_ip = 0, by_list = 0, by_mdns = 0;
  {
    std::jthread ip([&] { by_ip = sdsc_EnumSearch_ip(kFamilyIPv4, "127.0.0.2", CollectInTurn<'i'>); });
    std::jthread list([&] {
      std::uint32_t addresses[] = {Ip("127.0.0.3")};
      by_list = sdsc_EnumSearch_list(addresses, CollectInTurn<'l'>, 1);
    });
    std::jthread mdns([&] { by_mdns = sdsc_EnumSearch("_zorv._tcp", CollectInTurn<'m'>); });
  }
  EXPECT_EQ(by_ip, 1);
  EXPECT_EQ(by_list, 1);
  EXPECT_NE(by_mdns, -13);
  EXPECT_EQ(std::count(order.begin(), order.end(), 'i'), 2) << order;
  EXPECT_EQ(std::count(order.begin(), order.end(), 'l'), 2) << order;
  // Never interleaved: each search's calls (devices and ends of rounds) form
  // one block.
  std::string turns;
  std::set<char> searches;
  for (char c : order) {
    char search = static_cast<char>(std::tolower(c));
    searches.insert(search);
    if (turns.empty() || turns.back() != search) turns += search;
  }
  EXPECT_EQ(turns.size(), searches.size()) << order;
}

}  // namespace
}  // namespace plugins::secure
