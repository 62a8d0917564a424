// Hostile peers on the gateways' link: answers to a request sent to one
// device that come from someone else.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "plugins/gateway-protocol/codes.hpp"
#include "plugins/gateway-protocol/tests/lab.hpp"
#include "plugins/gateway-protocol/transport.hpp"

namespace plugins::gateway {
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

// In the far namespace: the device at 10.77.0.10 answers the first request
// with `real`, but a neighbour at 10.77.0.2 answers it first with `forged`
// (both with the request's id copied).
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
  void Run(std::stop_token stop, const common::testing::NetLab& lab, std::vector<std::uint8_t> forged,
           std::vector<std::uint8_t> real) {
    int device = -1, neighbour = -1;
    if (lab.EnterFar()) {
      device = BoundSocket("10.77.0.10", kDeviceUdpPort);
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
      if (::recvfrom(device, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&peer), &len) < 8)
        continue;
      std::memcpy(forged.data() + 4, request + 4, 4);
      std::memcpy(real.data() + 4, request + 4, 4);
      ::sendto(neighbour, forged.data(), forged.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
      ::sendto(device, real.data(), real.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
    }
    if (device >= 0) ::close(device);
    if (neighbour >= 0) ::close(neighbour);
  }

  std::atomic<bool> ready_{false}, bound_{false};
  std::jthread thread_;
};

class GatewayHostile : public GatewayLab {};

// A forged answer (or a forged refusal) from another address than the one
// asked is not taken for the device's.
TEST_F(GatewayHostile, AnswersFromAnotherAddressThanTheOneAskedAreIgnored) {
  ASSERT_EQ(lab.Far("ip addr add 10.77.0.10/24 dev kf0"), 0);
  struct Case {
    const char* name;
    std::uint8_t forged_status;
  } cases[] = {{"forged answer", 0}, {"forged refusal", 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> forged(24, 0xee), real(24, 0x11);
    forged[0] = real[0] = 0x80 | 0x21;
    forged[1] = c.forged_status;
    real[1] = 0;
    Impostor impostor(lab, forged, real);
    ASSERT_TRUE(impostor.bound());
    dsc_socket_set set;
    ASSERT_EQ(set.Open({}), kTransportOk);
    std::vector<std::uint8_t> request(20, 0);
    request[0] = 0x21;
    request[4] = 7;
    std::uint8_t reply[64] = {};
    dsc_timing timing;
    timing.timeout = 2000;
    timing.retries = 1;
    dsc_reply info;
    ASSERT_EQ(dsc_UdpRequest(set, Ip("10.77.0.10"), request, reply, timing, &info), kTransportOk);
    EXPECT_EQ(info.sender, Ip("10.77.0.10"));
    EXPECT_EQ(info.length, 24u);
    EXPECT_EQ(reply[8], 0x11);
  }
}

}  // namespace
}  // namespace plugins::gateway
