#pragma once

// A small mDNS/DNS-SD browser (RFC 6762, RFC 6763): asks for the instances of
// a service type over IPv4 multicast and reports each instance once, with its
// address, port and TXT strings. It runs for a bounded time on the calling
// thread; no daemon is involved.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

namespace common::mdns {

struct ServiceEntry {
  std::string instance;  // the instance label in presentation form ("ABC\ 1234_00A1B2")
  std::string host;      // the SRV target
  std::string ipv4;      // dotted; empty when no address record came
  uint16_t port = 0;
  std::vector<std::string> txt;
};

struct BrowseOptions {
  std::string service = "_zorv._tcp";
  std::string domain = "local.";
  std::chrono::milliseconds duration{3000};       // the whole browse
  std::chrono::milliseconds queryInterval{1000};  // questions are repeated this often
  uint16_t port = 5353;
  std::string group = "224.0.0.251";
};

// Fails only when no socket can be set up (nothing was sent). An instance is
// reported as soon as its SRV and TXT records and its host's address have
// arrived, or at the end of the browse with what arrived for it.
std::expected<void, std::string> Browse(const BrowseOptions& options, std::stop_token stop,
                                        const std::function<void(const ServiceEntry&)>& onEntry);

}  // namespace common::mdns
