#pragma once

#include <expected>
#include <string_view>

#include "hub/pkg/common/openssl_handles.hpp"

namespace hub::common {

// The RSA private key in the first PEM block of `pem`, in PKCS#1 or PKCS#8
// form. Escaped line ends ("\n" as two characters) are accepted. Errors:
// "failed to decode the key string" without a block, "failed to parse DER
// private key error: <reason>" when neither form parses, and a refusal of a
// PKCS#8 key of another algorithm.
std::expected<EvpPkeyPtr, std::string> ParseRSAPrivateKey(std::string_view pem);

}  // namespace hub::common
