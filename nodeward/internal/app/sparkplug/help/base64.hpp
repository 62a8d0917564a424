#pragma once

#include <string>
#include <string_view>

namespace nodeward::help {

// Standard Base64 (RFC 4648) with padding.
void AppendBase64(std::string& out, std::string_view bytes);

}  // namespace nodeward::help
