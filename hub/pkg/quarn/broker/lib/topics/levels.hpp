#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace hub::quarn::topics {

// A topic filter a client may subscribe to: 1 to 65535 bytes of UTF-8 without
// U+0000, "+" only as a whole level and "#" only as the whole last level.
std::expected<void, std::string> CheckFilter(std::string_view filter);

// A topic name a message may be published or retained under: the same bounds,
// and no wildcard at all.
std::expected<void, std::string> CheckTopicName(std::string_view topic);

}  // namespace hub::quarn::topics
