/*
 * Answers a UDP request twice, first with the forged bytes from one address, then with the real
 * ones from another. The constructor starts a thread and waits until Run has tried both binds; Run
 * then serves until a stop is requested.
 */
#include "plugins/testing/impostor.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <utility>

namespace plugins::testing {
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

}  // namespace

Impostor::Impostor(const common::testing::NetLab& lab, std::uint16_t port, std::vector<std::uint8_t> forged,
                   std::vector<std::uint8_t> real, Shape shape)
    : forged_(std::move(forged)),
      real_(std::move(real)),
      shape_(std::move(shape)),
      thread_([this, &lab, port](std::stop_token stop) { Run(stop, lab, port); }) {
  while (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void Impostor::Run(std::stop_token stop, const common::testing::NetLab& lab, std::uint16_t port) {
  int device = -1, neighbour = -1;
  if (lab.EnterFar()) {
    device = BoundSocket("10.77.0.10", port);
    neighbour = BoundSocket("10.77.0.2", 0);
  }
  // bound_ is stored before ready_, so once the constructor sees ready_, bound() already has its
  // final value.
  bound_ = device >= 0 && neighbour >= 0;
  ready_ = true;
  while (bound_ && !stop.stop_requested()) {
    pollfd p{device, POLLIN, 0};
    // The 20 ms timeout limits how long a stop request goes unnoticed while nothing arrives.
    if (::poll(&p, 1, 20) <= 0) continue;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    std::uint8_t request[2048];
    ssize_t got = ::recvfrom(device, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&peer), &len);
    if (got <= 0) continue;
    // The shape edits the stored answers in place, so what it writes for one request is still
    // there at the next.
    if (shape_ && !shape_({request, static_cast<std::size_t>(got)}, forged_, real_)) continue;
    ::sendto(neighbour, forged_.data(), forged_.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
    ::sendto(device, real_.data(), real_.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
  }
  if (device >= 0) ::close(device);
  if (neighbour >= 0) ::close(neighbour);
}

}  // namespace plugins::testing
