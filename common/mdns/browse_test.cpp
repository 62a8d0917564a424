// The browser against a responder of our own, over multicast on the loopback
// interface of the test's own network namespace.
#include "common/mdns/browse.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "common/mdns/message.hpp"
#include "common/mdns/responder.hpp"
#include "common/testing/daemon.hpp"

namespace common::mdns {
namespace {

using namespace std::chrono_literals;

void EnableLoopbackMulticast() {
  // Multicast is off on loopback by default, and MulticastInterfaces skips interfaces without that
  // flag.
  auto on =
      testing::RunProgram({.program = "/usr/sbin/ip", .args = {"link", "set", "lo", "multicast", "on"}});
  ASSERT_EQ(on.status, 0) << on.output;
}

// The TXT strings include one with a second equals sign and one with none, to show that they
// arrive whole and are not split into keys and values.
std::vector<Record> Device(const std::string& instance, const std::string& host, std::array<uint8_t, 4> ip) {
  return Instance(instance, host, ip, {"mac=00:11:22:aa:bb:cc", "location=a=b", "serial"});
}

TEST(Browse, FindsEachInstanceOnceWithinItsTime) {
  EnableLoopbackMulticast();
  auto records = Device("ABC 1234_00A1B2", "dev1", {127, 0, 0, 1});
  auto other = Device("XYZ", "dev2", {127, 0, 0, 2});
  records.insert(records.end(), other.begin(), other.end());
  Responder responder(records);
  std::vector<ServiceEntry> found;
  auto start = std::chrono::steady_clock::now();
  // An empty stop token can never request a stop, so only the duration ends this browse.
  auto done = Browse({.duration = 1500ms, .queryInterval = 500ms}, {},
                     [&](const ServiceEntry& e) { found.push_back(e); });
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(done) << done.error();
  EXPECT_LT(took, 3s);
  // Browse must use its full time even though both devices may answer the first question, because
  // it cannot know that no more will come.
  EXPECT_GE(took, 1400ms);
  ASSERT_EQ(found.size(), 2u);
  // The space in the label comes back escaped with a backslash, as FormatLabel writes it.
  EXPECT_EQ(found[0].instance, "ABC\\ 1234_00A1B2");
  EXPECT_EQ(found[0].ipv4, "127.0.0.1");
  EXPECT_EQ(found[0].port, 443);
  EXPECT_EQ(found[0].host, "dev1.local");
  EXPECT_EQ(found[0].txt, (std::vector<std::string>{"mac=00:11:22:aa:bb:cc", "location=a=b", "serial"}));
  EXPECT_EQ(found[1].instance, "XYZ");
  EXPECT_EQ(found[1].ipv4, "127.0.0.2");
  // With 1500 ms and a question every 500 ms, more than one round must go out.
  EXPECT_GE(responder.Questions(), 2);
}

TEST(Browse, StopsWhenAskedAndReportsNothingWithoutAnswers) {
  EnableLoopbackMulticast();
  std::stop_source stop;
  // The stop arrives after 200 ms of a 10 s browse. The receive loop wakes about every 100 ms, so
  // the 2 s bound below leaves ample room while still proving that the browse was cut short.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  int count = 0;
  auto start = std::chrono::steady_clock::now();
  auto done = Browse({.duration = 10s}, stop.get_token(), [&](const ServiceEntry&) { ++count; });
  // Being stopped and finding nothing both count as success, so the result holds no error.
  ASSERT_TRUE(done) << done.error();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(count, 0);
}

TEST(Browse, WithoutAMulticastInterfaceItFails) {
  // The namespace's loopback cannot multicast until it is switched on.
  auto done = Browse({.duration = 100ms}, {}, [](const ServiceEntry&) {});
  // The browse fails while joining the group, before any question is sent, so its duration plays
  // no part.
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "no interface can join the mDNS group");
}

}  // namespace
}  // namespace common::mdns
