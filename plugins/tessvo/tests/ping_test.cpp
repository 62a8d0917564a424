// The echo probe through dlopen against a peer in the far namespace.
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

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

}  // namespace
}  // namespace plugins::tessvo
