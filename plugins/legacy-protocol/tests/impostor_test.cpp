// A neighbour on the devices' link that answers a request sent to another
// device before that device does.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "plugins/legacy-protocol/codes.hpp"
#include "plugins/legacy-protocol/search.hpp"
#include "plugins/legacy-protocol/socket_set.hpp"
#include "plugins/legacy-protocol/tests/lab.hpp"
#include "plugins/legacy-protocol/transport.hpp"

namespace plugins::legacy {
namespace {

int BoundSocket(const char* address, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = inet_addr(address);
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// In the far namespace: the device at 10.77.0.10 answers each request with
// `real`, and the neighbour at 10.77.0.2 sends `forged` to the asker just
// before.
class Impostor {
 public:
  Impostor(const common::testing::NetLab& lab, std::vector<std::uint8_t> forged,
           std::vector<std::uint8_t> real)
      : thread_([this, &lab, forged = std::move(forged), real = std::move(real)](std::stop_token stop) {
          Run(stop, lab, forged, real);
        }) {
    while (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  bool bound() const { return bound_; }

 private:
  void Run(std::stop_token stop, const common::testing::NetLab& lab, const std::vector<std::uint8_t>& forged,
           const std::vector<std::uint8_t>& real) {
    int device = -1, neighbour = -1;
    if (lab.EnterFar()) {
      device = BoundSocket("10.77.0.10", kMainUdpPort);
      neighbour = BoundSocket("10.77.0.2", 0);
    }
    bound_ = device >= 0 && neighbour >= 0;
    ready_ = true;
    while (bound_ && !stop.stop_requested()) {
      pollfd p{device, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      std::uint8_t request[2048];
      if (::recvfrom(device, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&peer), &len) <= 0)
        continue;
      ::sendto(neighbour, forged.data(), forged.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
      ::sendto(device, real.data(), real.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
    }
    if (device >= 0) ::close(device);
    if (neighbour >= 0) ::close(neighbour);
  }

  std::atomic<bool> ready_{false}, bound_{false};
  std::jthread thread_;
};

class LegacyImpostor : public LegacyLab {
 protected:
  void SetUp() override {
    LegacyLab::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(dsc_Init(), 1);
    ASSERT_EQ(lab.Far("ip addr add 10.77.0.10/24 dev kf0"), 0);
  }
};

// The replies carry no request id, so a forged one from another address
// would otherwise be taken for the device's.
TEST_F(LegacyImpostor, AnswersFromAnotherAddressThanTheOneAskedAreIgnored) {
  std::vector<std::uint8_t> forged(24, 0xee), real(24, 0x11);
  forged[0] = real[0] = 29 | 0x80;
  forged[1] = real[1] = 0;
  forged[4] = forged[5] = forged[6] = forged[7] = 0;
  real[4] = real[5] = real[6] = real[7] = 0;
  Impostor impostor(lab, forged, real);
  ASSERT_TRUE(impostor.bound());
  dsc_socket_set set;
  const std::uint32_t locals[] = {Ip("10.77.0.1")};
  ASSERT_EQ(set.Open(locals, true), kTransportOk);
  std::vector<std::uint8_t> request(24, 0);
  request[0] = 29;
  dsc_timing timing{2000, 1, nullptr, nullptr, 60000};
  std::uint8_t reply[28] = {};
  std::size_t received = 0;
  ASSERT_EQ(UdpExchange(kKindMain, set, Ip("10.77.0.10"), request, reply, timing, &received), kTransportOk);
  EXPECT_EQ(received, 24u);
  EXPECT_EQ(reply[8], 0x11);
}

}  // namespace
}  // namespace plugins::legacy
