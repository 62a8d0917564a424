#pragma once
// A spoofing neighbour for the clients' UDP tests: in the far namespace of a
// NetLab, the device at 10.77.0.10 answers each request with `real`, and a
// neighbour at 10.77.0.2 sends `forged` to the asker just before it. A client
// that takes any answer for the one it asked for is fooled.
#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <thread>
#include <vector>

#include "common/testing/netlab.hpp"

namespace plugins::testing {

class Impostor {
 public:
  // Fits both answers to one request (say, copies its id into them); false
  // leaves the request unanswered. Unset: every request gets the answers as
  // they are.
  using Shape = std::function<bool(std::span<const std::uint8_t> request, std::vector<std::uint8_t>& forged,
                                   std::vector<std::uint8_t>& real)>;

  // The device listens on `port`; returns once both sockets are bound or
  // failed (see bound()).
  Impostor(const common::testing::NetLab& lab, std::uint16_t port, std::vector<std::uint8_t> forged,
           std::vector<std::uint8_t> real, Shape shape = {});
  bool bound() const { return bound_; }

 private:
  void Run(std::stop_token stop, const common::testing::NetLab& lab, std::uint16_t port);

  std::vector<std::uint8_t> forged_, real_;
  Shape shape_;
  std::atomic<bool> ready_{false}, bound_{false};
  std::jthread thread_;
};

}  // namespace plugins::testing
