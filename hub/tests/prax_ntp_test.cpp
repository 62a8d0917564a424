// The hub's time service as devices meet it: the real prax in a network
// namespace of its own, asked by Debian's sntp and by raw datagrams.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <vector>

#include "common/testing/daemon.hpp"
#include "common/testing/tempdir.hpp"
#include "hub/tests/support/install_root.hpp"

namespace {

using common::testing::BuildPath;
using common::testing::Process;
using common::testing::ProcessOptions;
using common::testing::RunProgram;
using ::testing::ContainsRegex;
using namespace std::chrono_literals;

// One datagram to UDP 123 of a loopback address and the answer, if any
// came within `waitMs`.
std::optional<std::vector<std::uint8_t>> Ask(int family, const std::vector<std::uint8_t>& request,
                                             int waitMs = 2000) {
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_storage to{};
  socklen_t length = 0;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&to);
    *a = sockaddr_in{.sin_family = AF_INET, .sin_port = htons(123), .sin_addr = {htonl(INADDR_LOOPBACK)}};
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&to);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(123);
    a->sin6_addr = in6addr_loopback;
    length = sizeof *a;
  }
  std::optional<std::vector<std::uint8_t>> answer;
  if (::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), length) >= 0) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, waitMs) > 0) {
      std::vector<std::uint8_t> bytes(1024);
      auto n = ::recv(fd, bytes.data(), bytes.size(), 0);
      if (n >= 0) {
        bytes.resize(static_cast<std::size_t>(n));
        answer = std::move(bytes);
      }
    }
  }
  ::close(fd);
  return answer;
}

std::vector<std::uint8_t> Request(std::uint8_t first, std::size_t size = 48) {
  std::vector<std::uint8_t> r(size, 0);
  r[0] = first;
  r[2] = 7;
  for (std::size_t i = 40; i < 48 && i < size; ++i) r[i] = static_cast<std::uint8_t>(0x90 + i);
  return r;
}

class PraxNtpTest : public ::testing::Test {
 protected:
  void SetUp() override { hub::testing::PrepareInstallRoot(root_.path()); }
  void Start() {
    daemon_ = std::make_unique<Process>(ProcessOptions{
        .program = BuildPath("hub/prax"), .args = {"daemon"}, .env = {{"KELDPATH", root_.path().string()}}});
    ASSERT_TRUE(daemon_->WaitForOutput(">>  prax is Ready ", 60s)) << daemon_->Output();
  }
  void TearDown() override {
    if (daemon_ && daemon_->Running()) {
      daemon_->Signal(SIGTERM);
      EXPECT_EQ(daemon_->Wait(30s), 0) << daemon_->Output();
    }
  }

  common::testing::TempDir root_;
  std::unique_ptr<Process> daemon_;
};

TEST_F(PraxNtpTest, SntpSetsItsClockFromTheHubAtStratum1) {
  Start();
  EXPECT_THAT(daemon_->Output(), ::testing::HasSubstr("listening on 123"));
  for (const char* host : {"127.0.0.1", "::1"}) {
    auto r = RunProgram({.program = "/usr/bin/sntp", .args = {"-t", "3", host}}, 20s);
    EXPECT_EQ(r.status, 0) << host << ": " << r.output;
    // e.g. "2026-12-17 15:02:11.407 (+0000) +0.000012 +/- 0.000027 127.0.0.1 s1 no-leap"
    EXPECT_THAT(r.output, ContainsRegex("[+-][0-9]+\\.[0-9]+ \\+/- [0-9.]+ .* s1 ")) << host;
  }
}

TEST_F(PraxNtpTest, RawRequestsGetTheServersAnswerOrNone) {
  Start();
  struct Case {
    const char* name;
    std::vector<std::uint8_t> request;
    int first;  // of the answer; -1: no answer
  };
  const Case cases[] = {
      {"version 4", Request(0x23), 0x24},
      {"version 3", Request(0x1B), 0x1C},
      {"leap indicator 3", Request(0xE3), 0x24},
      {"mode 1", Request(0x21), -1},
      {"version 0", Request(0x03), -1},
      {"leap indicator 1", Request(0x63), -1},
      {"47 bytes", Request(0x23, 47), -1},
  };
  for (int family : {AF_INET, AF_INET6}) {
    for (const auto& c : cases) {
      auto answer = Ask(family, c.request, c.first < 0 ? 300 : 2000);
      ASSERT_EQ(answer.has_value(), c.first >= 0) << c.name << ", family " << family;
      if (!answer) continue;
      ASSERT_EQ(answer->size(), 48U) << c.name;
      EXPECT_EQ((*answer)[0], c.first) << c.name;
      EXPECT_EQ((*answer)[1], 1) << c.name;
      EXPECT_EQ((*answer)[2], 7) << c.name;
      EXPECT_EQ((*answer)[3], 0xEC) << c.name;
      EXPECT_EQ(std::string(answer->begin() + 12, answer->begin() + 16), "NICT") << c.name;
      EXPECT_TRUE(std::equal(answer->begin() + 24, answer->begin() + 32, c.request.begin() + 40)) << c.name;
      EXPECT_TRUE(std::equal(answer->begin() + 32, answer->begin() + 40, answer->begin() + 40)) << c.name;
      EXPECT_TRUE(std::equal(answer->begin() + 20, answer->begin() + 24, std::vector<std::uint8_t>(4, 0).begin()))
          << c.name << ": reference time in whole seconds";
    }
  }
}

}  // namespace

// Another time server holds the port: the hub boots without its own and
// says why, rather than counting a service that serves nothing as started.
TEST_F(PraxNtpTest, APortHeldByAnotherTimeServerFailsTheServiceNotTheHub) {
  int holder = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in any{.sin_family = AF_INET, .sin_port = htons(123), .sin_addr = {htonl(INADDR_ANY)}};
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  Start();
  EXPECT_THAT(daemon_->Output(),
              ::testing::HasSubstr("failed to start service:ntp-server, err:listen udp :123: Address already in use"));
  EXPECT_THAT(daemon_->Output(), ::testing::Not(::testing::HasSubstr("listening on 123")));
  ::close(holder);
}
