#pragma once

// For tests: a responder that answers every mDNS question it hears with the
// same records, over multicast on the loopback interface (switch the
// interface's multicast flag on first, in a network namespace of the test's
// own).

#include <atomic>
#include <thread>
#include <vector>

#include "common/mdns/message.hpp"

namespace common::mdns {

class Responder {
 public:
  // Listens and answers on the interface that owns `interface_address`: an
  // IPv4 address for 224.0.0.251, an IPv6 one (text with ":") for ff02::fb.
  explicit Responder(std::vector<Record> records, const char* interface_address = "127.0.0.1");
  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  int Questions() const { return questions_; }

 private:
  void Run(std::stop_token stop);
  std::vector<Record> records_;
  int fd_ = -1;
  bool ipv6_ = false;
  unsigned interface_index_ = 0;
  std::atomic<int> questions_{0};
  std::jthread thread_;
};

// The PTR, SRV, TXT and A records of one instance of _zorv._tcp.local.
std::vector<Record> Instance(const std::string& instance, const std::string& host, std::array<uint8_t, 4> ip,
                             std::vector<std::string> txt);

}  // namespace common::mdns
