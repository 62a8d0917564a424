#pragma once

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace hub::common {

// One address range of a device search; JSON keys "startIp" and "endIp".
struct IPRange {
  std::string StartIP;
  std::string EndIP;
};

// The product families a device search asks for; JSON keys in this order:
// "switch", "wireless", "camera", "protocolGateway", "serial", "io", "ipc".
struct ProductLine {
  bool Switch = false;
  bool Wireless = false;
  bool Camera = false;
  bool ProtocolGateway = false;
  bool Serial = false;
  bool IO = false;
  bool IPC = false;
};

// Rewrites device-search arguments (a JSON object) into the form the native
// device library reads: a "productLine" list of names becomes a ProductLine
// object, an "ipList" of addresses becomes an "ipRange" list of one-address
// IPRanges. Returns compact JSON with sorted keys (records in declared order)
// and "<", ">", "&" written as \u003c, \u003e, \u0026.
std::expected<std::string, std::string> FormatForDll(const nlohmann::json& value);

}  // namespace hub::common
