#pragma once

// The hub's SNTP server: one UDP socket on every local address (IPv6 with
// IPv4-mapped addresses, or IPv4 alone where the host has no IPv6) and one
// receive loop on a thread of its own that answers each request in place.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace hub::ntp {

class Server {
 public:
  // Binds `port` (0: a port the system picks) and starts the loop, or says
  // why the port could not be bound.
  static std::expected<std::unique_ptr<Server>, std::string> Listen(std::uint16_t port);

  ~Server();  // Stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t Port() const;
  // Closes the socket and waits for the loop to end; later calls do nothing.
  void Stop();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace hub::ntp
