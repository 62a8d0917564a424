/*
 * Runs the SNTP server on real loopback sockets and checks what a client sees. Each test first
 * lets Listen pick a free port, reads it back with Port, and sends hand-built datagrams through
 * Client::Ask or, for the flood, from threads with sockets of their own. An empty result from Ask
 * stands for no answer in time or a failed socket call. The tests cover both address families,
 * datagrams the server passes over, the release of the port by Stop, and a Stop under load.
 */
#include "hub/internal/ntp/server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace hub::ntp {
namespace {

// A UDP client socket of one family, closed with the object.
class Client {
 public:
  explicit Client(int family) : family_(family), fd_(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  // Sends `bytes` to the loopback address and waits up to `wait` for an answer.
  std::optional<std::vector<std::uint8_t>> Ask(std::uint16_t port, const std::vector<std::uint8_t>& bytes,
                                               int waitMs = 1000) {
    sockaddr_storage to{};
    socklen_t length = 0;
    if (family_ == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&to);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&to);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      a->sin6_addr = in6addr_loopback;
      length = sizeof *a;
    }
    if (::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), length) < 0) {
      return std::nullopt;
    }
    // recv would block for good when the server stays silent, so poll sets the limit; 0 is a
    // timeout and a negative result a failure, and both count as no answer.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, waitMs) <= 0) return std::nullopt;
    std::vector<std::uint8_t> answer(1024);
    auto n = ::recv(fd_, answer.data(), answer.size(), 0);
    if (n < 0) return std::nullopt;
    answer.resize(static_cast<std::size_t>(n));
    return answer;
  }

 private:
  int family_;
  int fd_;
};

// Builds a datagram of zeros with `first` as its leap, version and mode byte. Bytes 40-47, the
// client's transmit time stamp, hold their own index so that an echo can be recognised. Both
// writes respect `size`, so a request may be cut short or empty.
std::vector<std::uint8_t> Request(std::uint8_t first, std::size_t size = 48) {
  std::vector<std::uint8_t> r(size, 0);
  if (size > 0) r[0] = first;
  for (std::size_t i = 40; i < 48 && i < size; ++i) r[i] = static_cast<std::uint8_t>(i);
  return r;
}

TEST(SntpServer, AnswersOverIPv4AndIPv6) {
  auto server = Server::Listen(0);
  ASSERT_TRUE(server) << server.error();
  for (int family : {AF_INET, AF_INET6}) {
    Client client(family);
    ASSERT_TRUE(client.ok());
    auto answer = client.Ask((*server)->Port(), Request(0x23));
    ASSERT_TRUE(answer) << "family " << family;
    ASSERT_EQ(answer->size(), 48U);
    // 0x23 is leap 0, version 4, mode 3 (client); the answer keeps the version and turns the mode
    // to 4: 4 << 3 | 4 = 0x24.
    EXPECT_EQ((*answer)[0], 0x24);
    EXPECT_EQ((*answer)[1], 1);
    EXPECT_EQ(std::memcmp(answer->data() + 24, Request(0x23).data() + 40, 8), 0);
    // The answer's time is now, to within a few seconds.
    auto seconds = std::uint32_t{(*answer)[40]} << 24 | std::uint32_t{(*answer)[41]} << 16 |
                   std::uint32_t{(*answer)[42]} << 8 | (*answer)[43];
    auto unix = static_cast<std::int64_t>(seconds) - 2'208'988'800LL;
    auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    EXPECT_LE(std::abs(unix - now), 5);
  }
}

TEST(SntpServer, IgnoresWhatIsNoClientRequestAndKeepsServing) {
  auto server = Server::Listen(0);
  ASSERT_TRUE(server) << server.error();
  Client client(AF_INET);
  // In turn: one byte short of a header, a single byte, mode 1, version 0, and leap indicator 1.
  const std::vector<std::vector<std::uint8_t>> ignored = {Request(0x23, 47), Request(0x23, 1), Request(0x21),
                                                          Request(0x03), Request(0x63)};
  for (const auto& bytes : ignored) {
    EXPECT_FALSE(client.Ask((*server)->Port(), bytes, 200))
        << bytes.size() << " bytes, first " << int(bytes[0]);
  }
  EXPECT_TRUE(client.Ask((*server)->Port(), Request(0x1B)));
  // Extension fields and a MAC after the header, longer than the buffer:
  // the header is what is answered.
  auto longer = Request(0x23, 600);
  auto answer = client.Ask((*server)->Port(), longer);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->size(), 48U);
}

TEST(SntpServer, APortInUseIsAFailureAndStopReleasesIt) {
  auto first = Server::Listen(0);
  ASSERT_TRUE(first) << first.error();
  const auto port = (*first)->Port();
  auto second = Server::Listen(port);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().find("listen udp :" + std::to_string(port)), std::string::npos) << second.error();

  (*first)->Stop();
  (*first)->Stop();  // a second stop does nothing
  Client client(AF_INET);
  EXPECT_FALSE(client.Ask(port, Request(0x23), 200));
  auto again = Server::Listen(port);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(client.Ask(port, Request(0x23)));
}

// A flood that arrives faster than it is answered keeps the socket readable
// without pause; Stop must still end the loop promptly.
TEST(SntpServer, StopEndsTheLoopDuringAFlood) {
  auto server = Server::Listen(0);
  ASSERT_TRUE(server) << server.error();
  const auto port = (*server)->Port();
  std::atomic<bool> flooding{true};
  std::atomic<unsigned long> sent{0};
  // Declared after the port, the flag and the counter, which the threads hold by reference, so the
  // threads are joined before those go.
  std::vector<std::jthread> flooders;
  for (int t = 0; t < 4; ++t) {
    flooders.emplace_back([&] {
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in to{.sin_family = AF_INET, .sin_port = htons(port), .sin_addr = {htonl(INADDR_LOOPBACK)}};
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
      auto request = Request(0x23);
      std::array<iovec, 64> iov{};
      std::array<mmsghdr, 64> messages{};
      for (unsigned i = 0; i < 64; ++i) {
        iov[i] = {request.data(), request.size()};
        messages[i].msg_hdr.msg_iov = &iov[i];
        messages[i].msg_hdr.msg_iovlen = 1;
      }
      while (flooding) {
        int n = ::sendmmsg(fd, messages.data(), 64, 0);
        if (n > 0) sent += static_cast<unsigned long>(n);
      }
      ::close(fd);
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Stop runs on a thread of its own so that a slow one shows as a failed expectation after 3
  // seconds.
  auto stopped = std::async(std::launch::async, [&] { (*server)->Stop(); });
  const bool prompt = stopped.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
  // The flag must fall before clear(), which joins the threads; they loop until they see it. Only
  // then is Stop waited for without limit, so that it has returned before the server is destroyed.
  flooding = false;
  flooders.clear();
  stopped.wait();
  EXPECT_TRUE(prompt) << "Stop waited on the flood (" << sent << " datagrams sent)";
  // Guards against a flood that never got going, which would let the test pass without proving a
  // thing.
  EXPECT_GT(sent, 1000U);
}

}  // namespace
}  // namespace hub::ntp
