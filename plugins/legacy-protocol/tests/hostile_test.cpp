// Hostile peers on the devices' link: answers that never stop coming.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "plugins/legacy-protocol/codes.hpp"
#include "plugins/legacy-protocol/search.hpp"
#include "plugins/legacy-protocol/tests/lab.hpp"

namespace plugins::legacy {
namespace {

using Clock = std::chrono::steady_clock;

// Listens on a UDP port in the far namespace; once a request arrives, it
// sends `reply` back to the request's source every `interval` until stopped,
// or until `limit` has passed. The limit only keeps a
// broken client from hanging the test.
class Flooder {
 public:
  Flooder(const common::testing::NetLab& lab, std::uint16_t port, std::vector<std::uint8_t> reply,
          std::chrono::milliseconds interval, std::chrono::seconds limit = std::chrono::seconds(30))
      : thread_([this, &lab, port, reply = std::move(reply), interval, limit](std::stop_token stop) {
          Run(stop, lab, port, reply, interval, limit);
        }) {
    while (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~Flooder() { Stop(); }
  // True when the flood was still going on when it was stopped.
  bool Stop() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    return !expired_;
  }
  bool started() const { return started_; }

 private:
  void Run(std::stop_token stop, const common::testing::NetLab& lab, std::uint16_t port,
           const std::vector<std::uint8_t>& reply, std::chrono::milliseconds interval,
           std::chrono::seconds limit) {
    int fd = -1;
    if (lab.EnterFar()) fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    int on = 1;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(port);
    if (fd >= 0) {
      ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
      ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any);
    }
    ready_ = true;
    sockaddr_in peer{};
    while (fd >= 0 && !stop.stop_requested()) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      socklen_t len = sizeof peer;
      std::uint8_t buf[2048];
      if (::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&peer), &len) > 0) break;
    }
    started_ = true;
    const auto start = Clock::now();
    while (fd >= 0 && !stop.stop_requested()) {
      if (Clock::now() - start > limit) {
        expired_ = true;
        break;
      }
      ::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
      std::this_thread::sleep_for(interval);
    }
    if (fd >= 0) ::close(fd);
  }

  std::atomic<bool> ready_{false}, started_{false}, expired_{false};
  std::jthread thread_;
};

// A 24-byte main-set search reply of one device at 10.77.0.2.
std::vector<std::uint8_t> OneLanReply() {
  std::vector<std::uint8_t> r(24, 0);
  r[0] = 0x81;
  r[3] = 24;
  r[8] = 0x01, r[9] = 0x02, r[10] = 0x03, r[11] = 0x04;
  r[12] = 7;
  const std::uint8_t mac[6] = {0x00, 0x90, 0xe8, 0x00, 0x00, 7};
  std::memcpy(r.data() + 14, mac, 6);
  std::uint32_t address = Ip("10.77.0.2");
  std::memcpy(r.data() + 20, &address, 4);
  return r;
}

class LegacyHostile : public LegacyLab {
 protected:
  void SetUp() override {
    LegacyLab::SetUp();
    ASSERT_EQ(dsc_Init(), 1);
  }
};

// A device that repeats its answer more often than the reply wait must not
// keep a pass open for as long as it likes: the search still ends after its
// passes, with the device found once.
TEST_F(LegacyHostile, RepeatedAnswersDoNotKeepTheSearchOpen) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> reply;
    std::size_t devices;
  } cases[] = {
      {"known device", OneLanReply(), 1},
      // Passes the reply wait's checks but names no device.
      {"no device", {0x81, 0, 0, 8, 0, 0, 0, 0}, 0},
  };
  for (const auto& c : cases) {
    seen = Seen{};
    dsc_SetSearchTimeout(1000, 1);
    Flooder flood(lab, 4800, c.reply, std::chrono::milliseconds(300));
    EXPECT_EQ(dsc_EnumSearch(2, "255.255.255.255", Collect), kOk) << c.name;
    EXPECT_TRUE(flood.started()) << c.name;
    EXPECT_TRUE(flood.Stop()) << c.name << ": the search lasted as long as the flood";
    EXPECT_EQ(seen.devices.size(), c.devices) << c.name;
    EXPECT_EQ(seen.nulls, 1) << c.name;
  }
}

// The list search collects like the broadcast search.
TEST_F(LegacyHostile, RepeatedAnswersDoNotKeepTheListSearchOpen) {
  dsc_SetSearchTimeout(1000, 1);
  Flooder flood(lab, 4800, OneLanReply(), std::chrono::milliseconds(300));
  std::int32_t list[1] = {static_cast<std::int32_t>(Ip("10.77.0.2"))};
  EXPECT_EQ(dsc_EnumSearch_list(list, Collect, 1), kOk);
  EXPECT_TRUE(flood.Stop()) << "the search lasted as long as the flood";
  EXPECT_EQ(list[0], 0);
}

}  // namespace
}  // namespace plugins::legacy
