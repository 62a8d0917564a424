#include "plugins/legacy-protocol/socket_set.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "plugins/legacy-protocol/codes.hpp"

namespace plugins::legacy {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A peer on loopback that answers the set's main socket.
class LegacyReplyWait : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::uint32_t loopback = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(set.Open({&loopback, 1}, false), kTransportOk);
    ASSERT_FALSE(set.entries().empty());
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    // A set entry holds the bound address but no port, so the peer can learn where to send only
    // from the kernel.
    ASSERT_EQ(getsockname(static_cast<int>(set.entries()[0].socket), reinterpret_cast<sockaddr*>(&bound), &length),
              0);
    target = bound;
    peer = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(peer, 0);
  }
  void TearDown() override { close(peer); }

  void Answer(const Bytes& reply) const {
    ASSERT_EQ(sendto(peer, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&target), sizeof target),
              static_cast<ssize_t>(reply.size()));
  }

  dsc_socket_set set;
  sockaddr_in target{};
  int peer = -1;
};

// Reply to command 9: command with bit 7, status 0, length, identifier 0.
const Bytes kReply = {0x89, 0, 0, 12, 0, 0, 0, 0, 0xaa, 0xbb, 0xcc, 0xdd};

void Ignore(int) {}

TEST_F(LegacyReplyWait, ReplyArrivingDuringTheWaitIsTakenAndSignalsDoNotEndIt) {
  // A handler without restart makes a blocking wait return early with EINTR,
  // as the signals of a host process (a JVM) would.
  struct sigaction action {};
  action.sa_handler = Ignore;
  struct sigaction saved {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &saved), 0);
  // Taken before the helper starts, so that the signals hit the thread inside WaitReply and not
  // the helper itself.
  pthread_t waiting = pthread_self();
  std::thread answering([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pthread_kill(waiting, SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pthread_kill(waiting, SIGUSR1);
    Answer({0x89, 1, 0, 8, 0, 0, 0, 0});  // a refusal is passed over
    Answer(kReply);
  });
  // Shorter than the 12-byte reply, so a length of 8 shows that the copy stops at the buffer's
  // size.
  Bytes out(8);
  dsc_reply got;
  dsc_timing timing{60000, 1, nullptr, nullptr, 0};
  int rc = WaitReply(set, 9, 0, out, timing, &got);
  // Join before the old handler returns: a SIGUSR1 sent after that could meet the default action,
  // which ends the process.
  answering.join();
  sigaction(SIGUSR1, &saved, nullptr);
  ASSERT_EQ(rc, kTransportOk);
  EXPECT_EQ(got.length, 8u);
  EXPECT_EQ(out, Bytes(kReply.begin(), kReply.begin() + 8));
  EXPECT_EQ(got.sender, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(got.local, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(got.kind, kKindMain);
}

// Returns 1 to go on and 0 to stop. The phase sits above bit 16, so a recorded plain 9 means
// command 9 in phase 0.
int StopOnThirdCall(std::uint32_t code, std::int32_t phase, std::int32_t, void* user) {
  auto* calls = static_cast<std::vector<std::uint32_t>*>(user);
  calls->push_back(code | static_cast<std::uint32_t>(phase) << 16);
  return calls->size() < 3 ? 1 : 0;
}

TEST_F(LegacyReplyWait, ProgressCallbackIsStillAskedWhileNothingComes) {
  std::vector<std::uint32_t> calls;
  Bytes out(16);
  dsc_timing timing{60000, 1, StopOnThirdCall, &calls, 0};
  EXPECT_EQ(WaitReply(set, 9, 0, out, timing, nullptr), kTransportUserBreak);
  EXPECT_EQ(calls, (std::vector<std::uint32_t>{9, 9, 9}));
}

TEST_F(LegacyReplyWait, WaitEndsWithTheTimeOutAndLeavesLaterRepliesForTheNext) {
  Bytes out(16);
  for (int wait : {-1, 0, 30}) {
    dsc_timing timing{wait, 1, nullptr, nullptr, 0};
    EXPECT_EQ(WaitReply(set, 9, 0, out, timing, nullptr), kTransportTimeout) << wait;
  }
  // Sent before the wait begins; the datagram stays in the socket's kernel buffer until the next
  // WaitReply reads it.
  Answer(kReply);
  dsc_reply got;
  dsc_timing timing{60000, 1, nullptr, nullptr, 0};
  EXPECT_EQ(WaitReply(set, 9, 0, out, timing, &got), kTransportOk);
  EXPECT_EQ(got.length, kReply.size());
}

TEST(LegacyReplyWaitEmpty, EmptySetWaitsOutItsTime) {
  dsc_socket_set empty;
  Bytes out(16);
  dsc_timing timing{20, 1, nullptr, nullptr, 0};
  EXPECT_EQ(WaitReply(empty, 9, 0, out, timing, nullptr), kTransportTimeout);
}

}  // namespace
}  // namespace plugins::legacy
