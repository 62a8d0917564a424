#pragma once

// One NETCONF request to a device over SSH.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "hub/zorv/device/sdk/plugin/local/network/trust.hpp"

namespace hub::device::tsn::netconf {

// The NETCONF port of RFC 6242, used when a device's credentials name none.
inline constexpr uint16_t kDefaultPort = 830;

struct Options {
  // The SHA-256 digest of the only host key accepted; none accepts no key.
  std::optional<network::Sha256> hostKey;
  // The whole exchange, from connecting to the reply.
  std::chrono::milliseconds timeLimit = std::chrono::seconds(60);
  // Largest message read from the device (the hello and the reply).
  size_t maxMessage = 4 << 20;
};

// Connects to `address`:`port` (830 when 0), checks the device's host key,
// logs in as `user` with `password` (password authentication only), opens
// the netconf subsystem, exchanges hellos and sends `request` as one rpc.
// Gives the inner XML of the rpc-reply (for example <ok/>), or
// "netconf rpc [error] '<message>'" when the device rejects the request, or
// what else failed. Without a user name nothing is sent and the result is
// an error.
std::expected<std::string, std::string> ConfigDevice(const std::string& address, const std::string& user,
                                                     const std::string& password, uint16_t port,
                                                     const std::string& request, const Options& options = {});

}  // namespace hub::device::tsn::netconf
