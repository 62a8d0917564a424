// The echo probe through dlopen against a peer in the far namespace.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include "plugins/platform/icmp_echo.hpp"
#include "plugins/tessvo/ping.hpp"
#include "plugins/tessvo/tests/lab.hpp"

namespace plugins::tessvo {
namespace {

using Clock = std::chrono::steady_clock;

// Echo requests the far side received so far (its ICMP message counters).
int FarEchoRequests(const common::testing::NetLab& lab) {
  std::string out = lab.FarOutput("grep '^IcmpMsg:' /proc/net/snmp");
  std::istringstream in(out);
  std::string names, values;
  std::getline(in, names);
  std::getline(in, values);
  std::istringstream n(names), v(values);
  std::string name, value;
  while (n >> name && v >> value) {
    if (name == "InType8") return std::stoi(value);
  }
  return 0;
}

int OpenFileDescriptors() {
  return std::stoi(common::testing::ShellOutput("ls /proc/" + std::to_string(getpid()) + "/fd | wc -l"));
}

TEST_F(TessvoLab, PingAnsweringAndSilentPeers) {
  Start({});
  EXPECT_EQ(plugin().ping_multiple_times("10.77.0.2", 1000, 3), 1);
  EXPECT_EQ(FarEchoRequests(lab), 1);
  // Every probe closes its socket.
  int open = OpenFileDescriptors();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(plugin().ping_multiple_times("10.77.0.2", 500, 1), 1);
  EXPECT_EQ(OpenFileDescriptors(), open);

  ASSERT_EQ(lab.Far("sysctl -qw net.ipv4.icmp_echo_ignore_all=1"), 0);
  int before = FarEchoRequests(lab);
  auto start = Clock::now();
  EXPECT_EQ(plugin().ping_multiple_times("10.77.0.2", 1000, 3), 0);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  EXPECT_EQ(FarEchoRequests(lab) - before, 3);
  // Each silent try waits its interval and then pauses for it.
  EXPECT_GE(took, 5900);

  EXPECT_EQ(plugin().ping_multiple_times(nullptr, 1000, 3), 1);
  EXPECT_EQ(plugin().ping_multiple_times("", 1000, 3), 1);
  // No tries: nothing is sent.
  before = FarEchoRequests(lab);
  EXPECT_EQ(plugin().ping_multiple_times("10.77.0.2", 100, 0), 0);
  EXPECT_EQ(FarEchoRequests(lab), before);
}

// Echo replies carrying our identifier from another address (another probe's
// answer, or a forgery) do not end a try: the silent target still gets its
// whole interval, and an answering one is still found.
TEST_F(TessvoLab, RepliesFromOtherAddressesDoNotEndATry) {
  Start({});
  int raw = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  ASSERT_GE(raw, 0);
  std::uint8_t reply[12];
  platform::BuildEchoRequest(kPingIdentifier, reply);
  reply[0] = 0;  // echo reply
  reply[2] = reply[3] = 0;
  std::uint16_t sum = platform::IcmpChecksum(reply, sizeof reply);
  std::memcpy(reply + 2, &sum, 2);
  std::atomic<bool> stop{false};
  std::thread forger([&] {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    while (!stop) {
      sendto(raw, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  EXPECT_EQ(plugin().ping_multiple_times("10.77.0.2", 1000, 2), 1);
  ASSERT_EQ(lab.Far("sysctl -qw net.ipv4.icmp_echo_ignore_all=1"), 0);
  auto start = Clock::now();
  EXPECT_EQ(plugin().ping_multiple_times("10.77.0.2", 1000, 1), 0);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  stop = true;
  forger.join();
  close(raw);
  // The try waited out its interval, then paused for it.
  EXPECT_GE(took, 1900);
}

}  // namespace
}  // namespace plugins::tessvo
