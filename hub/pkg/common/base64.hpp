#pragma once

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

namespace hub::common {

// Standard base64 (RFC 4648 alphabet with "=" padding). CR and LF are skipped,
// as line-wrapped encodings are common; any other character outside the
// alphabet, missing padding or data after padding is an error naming the
// offending input byte.
std::expected<std::vector<std::uint8_t>, std::string> DecodeBase64Std(std::string_view text);

}  // namespace hub::common
