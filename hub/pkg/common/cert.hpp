#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "hub/pkg/common/openssl_handles.hpp"

namespace hub::common {

// Turns CR LF and the two characters backslash and "n" into LF, so texts that
// were stored with escaped or Windows line ends read as plain PEM.
std::string UnescapeLineEnds(std::string_view text);

// The certificate in the first PEM block of `pem`. Any failure gives
// "failed to parse PEM block".
std::expected<X509Ptr, std::string> ParseCertFromPEM(std::string_view pem);

}  // namespace hub::common
