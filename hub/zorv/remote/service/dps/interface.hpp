#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace hub::remote::dps {

// What the provisioning service offers the hub's other services once it has
// started. The broker's TLS-PSK listener calls GetPSK on its connection tasks,
// several at a time, once per full handshake.
class DPSInterface {
 public:
  virtual ~DPSInterface() = default;

  // The key of the enrolment named by a PSK identity: empty when the enrolment
  // has no "psk" link, an error when it is unknown or its link is switched off.
  virtual std::expected<std::vector<std::uint8_t>, std::string> GetPSK(std::string_view identity) = 0;
};

}  // namespace hub::remote::dps
