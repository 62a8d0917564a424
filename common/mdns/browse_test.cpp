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
#include "common/testing/daemon.hpp"

namespace common::mdns {
namespace {

using namespace std::chrono_literals;

void EnableLoopbackMulticast() {
  auto on =
      testing::RunProgram({.program = "/usr/sbin/ip", .args = {"link", "set", "lo", "multicast", "on"}});
  ASSERT_EQ(on.status, 0) << on.output;
}

// Answers every PTR question for the service with the given records.
class Responder {
 public:
  explicit Responder(std::vector<Record> records) : records_(std::move(records)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(5353);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0);
    ip_mreq req{};
    ::inet_pton(AF_INET, "224.0.0.251", &req.imr_multiaddr);
    ::inet_pton(AF_INET, "127.0.0.1", &req.imr_interface);
    EXPECT_EQ(::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof(req)), 0);
    ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &req.imr_interface, sizeof(req.imr_interface));
    thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  }
  ~Responder() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }
  int Questions() const { return questions_; }

 private:
  void Run(std::stop_token stop) {
    std::vector<uint8_t> buf(9000);
    while (!stop.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n <= 0) continue;
      auto m = Parse(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
      if (!m || (m->flags & 0x8000) != 0) continue;
      ++questions_;
      auto answer = BuildResponse(records_);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(5353);
      ::inet_pton(AF_INET, "224.0.0.251", &to.sin_addr);
      ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    }
  }
  std::vector<Record> records_;
  int fd_ = -1;
  std::atomic<int> questions_{0};
  std::jthread thread_;
};

std::vector<Record> Device(const std::string& instance, const std::string& host, std::array<uint8_t, 4> ip) {
  Name name = {instance, "_zorv", "_tcp", "local"};
  Record ptr{.name = {"_zorv", "_tcp", "local"}, .type = kTypePTR, .rrclass = kClassIN, .ttl = 120};
  ptr.target = name;
  Record srv{.name = name, .type = kTypeSRV, .rrclass = kClassIN, .ttl = 120};
  srv.port = 443;
  srv.target = {host, "local"};
  Record txt{.name = name, .type = kTypeTXT, .rrclass = kClassIN, .ttl = 120};
  txt.txt = {"mac=00:11:22:aa:bb:cc", "location=a=b", "serial"};
  Record a{.name = {host, "local"}, .type = kTypeA, .rrclass = kClassIN, .ttl = 120};
  a.address = ip;
  return {ptr, srv, txt, a};
}

TEST(Browse, FindsEachInstanceOnceWithinItsTime) {
  EnableLoopbackMulticast();
  auto records = Device("ABC 1234_00A1B2", "dev1", {127, 0, 0, 1});
  auto other = Device("XYZ", "dev2", {127, 0, 0, 2});
  records.insert(records.end(), other.begin(), other.end());
  Responder responder(records);
  std::vector<ServiceEntry> found;
  auto start = std::chrono::steady_clock::now();
  auto done = Browse({.duration = 1500ms, .queryInterval = 500ms}, {},
                     [&](const ServiceEntry& e) { found.push_back(e); });
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(done) << done.error();
  EXPECT_LT(took, 3s);
  EXPECT_GE(took, 1400ms);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].instance, "ABC\\ 1234_00A1B2");
  EXPECT_EQ(found[0].ipv4, "127.0.0.1");
  EXPECT_EQ(found[0].port, 443);
  EXPECT_EQ(found[0].host, "dev1.local");
  EXPECT_EQ(found[0].txt, (std::vector<std::string>{"mac=00:11:22:aa:bb:cc", "location=a=b", "serial"}));
  EXPECT_EQ(found[1].instance, "XYZ");
  EXPECT_EQ(found[1].ipv4, "127.0.0.2");
  EXPECT_GE(responder.Questions(), 2);
}

TEST(Browse, StopsWhenAskedAndReportsNothingWithoutAnswers) {
  EnableLoopbackMulticast();
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  int count = 0;
  auto start = std::chrono::steady_clock::now();
  auto done = Browse({.duration = 10s}, stop.get_token(), [&](const ServiceEntry&) { ++count; });
  ASSERT_TRUE(done) << done.error();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(count, 0);
}

TEST(Browse, WithoutAMulticastInterfaceItFails) {
  // The namespace's loopback cannot multicast until it is switched on.
  auto done = Browse({.duration = 100ms}, {}, [](const ServiceEntry&) {});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "no interface can join the mDNS group");
}

}  // namespace
}  // namespace common::mdns
