// The hub's time service as devices meet it: the real prax in a network
// namespace of its own, asked by Debian's sntp and by raw datagrams.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/ip6.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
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

sockaddr_storage Loopback(int family, std::uint16_t port, socklen_t& length) {
  sockaddr_storage to{};
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&to);
    *a = sockaddr_in{.sin_family = AF_INET, .sin_port = htons(port), .sin_addr = {htonl(INADDR_LOOPBACK)}};
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&to);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    a->sin6_addr = in6addr_loopback;
    length = sizeof *a;
  }
  return to;
}

// One datagram to UDP 123 of a loopback address and the answer, if any
// came within `waitMs`.
std::optional<std::vector<std::uint8_t>> Ask(int family, const std::vector<std::uint8_t>& request,
                                             int waitMs = 2000) {
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  socklen_t length = 0;
  sockaddr_storage to = Loopback(family, 123, length);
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

// Sends every datagram of `requests` from one socket, then gathers what
// comes back within `waitMs`: answer length by the request's tag, which the
// request carries in its transmit time stamp (bytes 40-47) and the answer
// echoes as its originate time stamp.
std::map<std::uint32_t, std::size_t> AskAll(int family,
                                            const std::vector<std::vector<std::uint8_t>>& requests,
                                            int waitMs = 1000) {
  std::map<std::uint32_t, std::size_t> answers;
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return answers;
  int buffer = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  socklen_t length = 0;
  auto to = Loopback(family, 123, length);
  std::size_t sent = 0;
  for (const auto& r : requests) {
    ::sendto(fd, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&to), length);
    // Small pauses keep the server's receive queue from overflowing: this
    // asks what is answered, not how much is lost.
    if (++sent % 16 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  std::vector<std::uint8_t> bytes(70000);
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    auto n = ::recv(fd, bytes.data(), bytes.size(), 0);
    if (n < 32) continue;
    std::uint32_t tag = std::uint32_t{bytes[28]} << 24 | std::uint32_t{bytes[29]} << 16 |
                        std::uint32_t{bytes[30]} << 8 | bytes[31];
    answers[tag] = static_cast<std::size_t>(n);
  }
  ::close(fd);
  return answers;
}

// A request of `size` bytes whose transmit time stamp carries `tag`.
std::vector<std::uint8_t> Tagged(std::uint8_t first, std::size_t size, std::uint32_t tag) {
  std::vector<std::uint8_t> r(size, 0xA5);
  if (size > 0) r[0] = first;
  const std::uint8_t t[8] = {0x5A,
                             0x5A,
                             0x5A,
                             0x5A,
                             std::uint8_t(tag >> 24),
                             std::uint8_t(tag >> 16),
                             std::uint8_t(tag >> 8),
                             std::uint8_t(tag)};
  for (std::size_t i = 40; i < 48 && i < size; ++i) r[i] = t[i - 40];
  return r;
}

// One UDP datagram with a forged source port (and, for IPv4, any source
// address), sent through a raw socket: what an attacker on the path can send.
bool SendForged(int family, std::uint16_t sourcePort, const std::vector<std::uint8_t>& payload) {
  int fd = ::socket(family, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return false;
  if (family == AF_INET6) {
    int offset = 6;  // the kernel fills in the checksum IPv6 requires
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_CHECKSUM, &offset, sizeof offset);
  }
  std::vector<std::uint8_t> datagram(8 + payload.size());
  const auto length = static_cast<std::uint16_t>(datagram.size());
  datagram[0] = std::uint8_t(sourcePort >> 8);
  datagram[1] = std::uint8_t(sourcePort);
  datagram[2] = 0;
  datagram[3] = 123;
  datagram[4] = std::uint8_t(length >> 8);
  datagram[5] = std::uint8_t(length);
  std::copy(payload.begin(), payload.end(), datagram.begin() + 8);
  socklen_t addressLength = 0;
  auto to = Loopback(family, 0, addressLength);
  bool ok = ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to),
                     addressLength) == static_cast<ssize_t>(datagram.size());
  ::close(fd);
  return ok;
}

// User and system CPU seconds the process has used.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoul(field);
    if (i == 15) stime = std::stoul(field);
  }
  return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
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
      {"version 4", Request(0x23), 0x24},        {"version 3", Request(0x1B), 0x1C},
      {"leap indicator 3", Request(0xE3), 0x24}, {"mode 1", Request(0x21), -1},
      {"version 0", Request(0x03), -1},          {"leap indicator 1", Request(0x63), -1},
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
      EXPECT_TRUE(
          std::equal(answer->begin() + 20, answer->begin() + 24, std::vector<std::uint8_t>(4, 0).begin()))
          << c.name << ": reference time in whole seconds";
    }
  }
}

// Every first byte and lengths from empty to the largest UDP datagram: only
// client requests of at least a header get an answer, and an answer is never
// longer than its request.
TEST_F(PraxNtpTest, AnyDatagramGetsAtMostAHeaderBackAndOnlyClientRequestsAreAnswered) {
  Start();
  for (int family : {AF_INET, AF_INET6}) {
    std::vector<std::vector<std::uint8_t>> requests;
    std::set<std::uint32_t> expected;
    for (unsigned first = 0; first < 256; ++first) {
      requests.push_back(Tagged(std::uint8_t(first), 48, first));
      const unsigned leap = first >> 6, version = (first >> 3) & 7, mode = first & 7;
      if ((leap == 0 || leap == 3) && version >= 1 && version <= 4 && mode == 3) expected.insert(first);
    }
    for (std::size_t size : {0, 1, 40, 47, 48, 49, 511, 512, 513, 1472, 1473, 9000, 65507}) {
      requests.push_back(Tagged(0x23, size, 0x10000 + std::uint32_t(size)));
      if (size >= 48) expected.insert(0x10000 + std::uint32_t(size));
    }
    auto answers = AskAll(family, requests);
    std::set<std::uint32_t> answered;
    for (auto [tag, size] : answers) {
      answered.insert(tag);
      EXPECT_EQ(size, 48U) << "tag " << tag << ", family " << family;
    }
    EXPECT_EQ(answered, expected) << "family " << family;
  }
}

// Requests forged to come from where no answer can go, or from the server
// itself: the server neither loops on its own answers nor writes a log line
// per datagram, and keeps serving the honest client.
TEST_F(PraxNtpTest, ForgedSourcesNeitherLoopNorFloodTheLog) {
  Start();
  for (int family : {AF_INET, AF_INET6}) {
    const auto before = CpuSeconds(daemon_->pid());
    // From the server's own address and port: its answer comes back to it.
    for (int i = 0; i < 20; ++i)
      ASSERT_TRUE(SendForged(family, 123, Tagged(0x23, 48, 1))) << std::strerror(errno);
    std::this_thread::sleep_for(1s);
    EXPECT_LT(CpuSeconds(daemon_->pid()) - before, 0.5) << "family " << family;
    EXPECT_TRUE(Ask(family, Request(0x23))) << "family " << family;
  }
  // From port 0, where nothing can be sent: every answer fails.
  const auto from = daemon_->Output().size();
  for (int family : {AF_INET, AF_INET6}) {
    for (int i = 0; i < 2000; ++i) ASSERT_TRUE(SendForged(family, 0, Tagged(0x23, 48, 2)));
  }
  EXPECT_TRUE(Ask(AF_INET, Request(0x23)));
  auto output = daemon_->Output().substr(from);
  EXPECT_THAT(output, ::testing::HasSubstr("sntp: answer: Invalid argument"));
  EXPECT_LE(Count(output, "sntp: answer:"), 4U) << output.substr(0, 2000);
  // A failure after a quiet second is printed with the count of those
  // left out.
  std::this_thread::sleep_for(1100ms);
  bool counted = false;
  for (int i = 0; i < 10 && !counted; ++i) {
    ASSERT_TRUE(SendForged(AF_INET, 0, Tagged(0x23, 48, 3)));
    counted = daemon_->WaitForOutput("failed answers before it not printed)", 300ms, from);
  }
  EXPECT_TRUE(counted) << daemon_->Output().substr(from, 3000);
}

// Clients that close their port before the answer arrives bring ICMP port
// unreachable errors back to the server: they neither stop it nor reach
// the log.
TEST_F(PraxNtpTest, AnswersToClosedPortsAreNeitherFatalNorLogged) {
  Start();
  const auto from = daemon_->Output().size();
  for (int family : {AF_INET, AF_INET6}) {
    for (int i = 0; i < 200; ++i) {
      int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      socklen_t length = 0;
      auto to = Loopback(family, 123, length);
      auto r = Request(0x23);
      ::sendto(fd, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&to), length);
      ::close(fd);
    }
  }
  std::this_thread::sleep_for(200ms);
  for (int family : {AF_INET, AF_INET6}) EXPECT_TRUE(Ask(family, Request(0x23))) << "family " << family;
  EXPECT_THAT(daemon_->Output().substr(from), ::testing::Not(::testing::HasSubstr("sntp: answer")));
}

// SIGTERM while many clients flood the port: the hub still ends cleanly.
TEST_F(PraxNtpTest, TermDuringAFloodEndsCleanly) {
  Start();
  std::atomic<bool> flooding{true};
  std::vector<std::jthread> flooders;
  for (int t = 0; t < 4; ++t) {
    flooders.emplace_back([&, t] {
      const int family = t % 2 ? AF_INET6 : AF_INET;
      int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      socklen_t length = 0;
      auto to = Loopback(family, 123, length);
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), length);
      auto r = Request(0x23);
      while (flooding) ::send(fd, r.data(), r.size(), 0);
      ::close(fd);
    });
  }
  std::this_thread::sleep_for(500ms);
  daemon_->Signal(SIGTERM);
  auto status = daemon_->Wait(15s);
  flooding = false;
  flooders.clear();
  EXPECT_EQ(status, 0) << daemon_->Output().substr(
      daemon_->Output().size() > 3000 ? daemon_->Output().size() - 3000 : 0);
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
              ::testing::HasSubstr(
                  "failed to start service:ntp-server, err:listen udp :123: Address already in use"));
  EXPECT_THAT(daemon_->Output(), ::testing::Not(::testing::HasSubstr("listening on 123")));
  ::close(holder);
}
