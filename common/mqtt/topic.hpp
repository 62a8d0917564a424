#pragma once

#include <expected>
#include <string_view>

#include "common/mqtt/packet.hpp"

namespace common::mqtt {

// Well-formed UTF-8 (RFC 3629: no overlong forms, no surrogates, nothing above
// U+10FFFF) without U+0000, as MQTT requires of every string it carries.
std::expected<void, Error> ValidateUtf8(std::string_view text);

// A topic name that a PUBLISH may carry: valid UTF-8, 1 to 65535 bytes, no
// wildcard characters.
std::expected<void, Error> ValidateTopicName(std::string_view topic);

// A topic filter: valid UTF-8, 1 to 65535 bytes, `+` only as a whole level,
// `#` only as the whole last level.
std::expected<void, Error> ValidateTopicFilter(std::string_view filter);

// Whether a valid topic name matches a valid topic filter. Wildcards at the
// first level do not match topics that begin with `$`.
bool TopicMatches(std::string_view filter, std::string_view topic);

}  // namespace common::mqtt
