/*
 * Validates topic names and filters and decides whether a filter matches a name. Both validators
 * check emptiness, length and wildcards byte by byte and leave the encoding to ValidateUtf8 at the
 * end; this works because '/', '+' and '#' never occur inside a multi-byte UTF-8 sequence.
 * TopicMatches validates nothing and expects arguments that have passed these checks.
 */
#include "common/mqtt/topic.hpp"

#include <cstdint>
#include <limits>

namespace common::mqtt {

namespace {

// MQTT sends a string behind a 16-bit length, so nothing longer can be encoded.
constexpr std::size_t kMaxStringLength = std::numeric_limits<std::uint16_t>::max();

Error Utf8Error(std::string_view what) { return Error{ErrorCode::kInvalidUtf8, std::string(what)}; }

}  // namespace

std::expected<void, Error> ValidateUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      if (c == 0) return std::unexpected(Utf8Error("string contains U+0000"));
      ++p;
      continue;
    }
    std::size_t length;
    std::uint32_t min;
    std::uint32_t code;
    if ((c & 0xE0) == 0xC0) {
      length = 2;
      min = 0x80;
      code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3;
      min = 0x800;
      code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4;
      min = 0x10000;
      code = c & 0x07;
    } else {
      // Reached by a continuation byte without a lead byte, such as 0x80, and by 0xF8 and above.
      return std::unexpected(Utf8Error("string is not valid UTF-8"));
    }
    // Has to come before the loop, which reads up to p[length - 1].
    if (static_cast<std::size_t>(end - p) < length) {
      return std::unexpected(Utf8Error("string ends inside a UTF-8 sequence"));
    }
    for (std::size_t i = 1; i < length; ++i) {
      if ((p[i] & 0xC0) != 0x80) return std::unexpected(Utf8Error("string is not valid UTF-8"));
      // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
      code = (code << 6) | (p[i] & 0x3F);
    }
    // C0 80 decodes to 0, below the minimum of 0x80; without this test it would slip past the
    // check for U+0000.
    if (code < min) return std::unexpected(Utf8Error("string has an overlong UTF-8 sequence"));
    if (code >= 0xD800 && code <= 0xDFFF) {
      return std::unexpected(Utf8Error("string encodes a UTF-16 surrogate"));
    }
    // Four bytes can hold more than Unicode allows: F4 90 80 80 decodes to 0x110000.
    if (code > 0x10FFFF) return std::unexpected(Utf8Error("string encodes a code point above U+10FFFF"));
    p += length;
  }
  return {};
}

std::expected<void, Error> ValidateTopicName(std::string_view topic) {
  if (topic.empty()) return std::unexpected(Error{ErrorCode::kInvalidTopicName, "topic name is empty"});
  if (topic.size() > kMaxStringLength) {
    return std::unexpected(Error{ErrorCode::kInvalidTopicName, "topic name is longer than 65535 bytes"});
  }
  if (topic.find_first_of("+#") != std::string_view::npos) {
    return std::unexpected(Error{ErrorCode::kInvalidTopicName, "topic name contains a wildcard"});
  }
  return ValidateUtf8(topic);
}

std::expected<void, Error> ValidateTopicFilter(std::string_view filter) {
  if (filter.empty()) return std::unexpected(Error{ErrorCode::kInvalidTopicFilter, "topic filter is empty"});
  if (filter.size() > kMaxStringLength) {
    return std::unexpected(Error{ErrorCode::kInvalidTopicFilter, "topic filter is longer than 65535 bytes"});
  }
  for (std::size_t i = 0; i < filter.size(); ++i) {
    char c = filter[i];
    if (c != '+' && c != '#') continue;
    bool startsLevel = i == 0 || filter[i - 1] == '/';
    bool endsLevel = i + 1 == filter.size() || filter[i + 1] == '/';
    // "a+" fails startsLevel and "+a" fails endsLevel, while "+/a" passes.
    if (c == '+' && !(startsLevel && endsLevel)) {
      return std::unexpected(
          Error{ErrorCode::kInvalidTopicFilter, "'+' must occupy a whole level of the topic filter"});
    }
    // '#' must also end the filter, so "a/#/" is rejected although '#' fills its level.
    if (c == '#' && !(startsLevel && i + 1 == filter.size())) {
      return std::unexpected(
          Error{ErrorCode::kInvalidTopicFilter, "'#' must be the whole last level of the topic filter"});
    }
  }
  return ValidateUtf8(filter);
}

bool TopicMatches(std::string_view filter, std::string_view topic) {
  // Only the first level is restricted: "$SYS/+" still matches "$SYS/x".
  if (!topic.empty() && topic.front() == '$' && !filter.empty() &&
      (filter.front() == '+' || filter.front() == '#')) {
    return false;
  }
  constexpr auto npos = std::string_view::npos;
  std::size_t f = 0;
  std::size_t t = 0;
  for (;;) {
    std::size_t fEnd = filter.find('/', f);
    std::string_view fLevel = filter.substr(f, fEnd == npos ? npos : fEnd - f);
    // Tested before the topic's level is read, since "#" accepts whatever remains, including an
    // empty level.
    if (fLevel == "#") return true;
    std::size_t tEnd = topic.find('/', t);
    std::string_view tLevel = topic.substr(t, tEnd == npos ? npos : tEnd - t);
    // "+" accepts an empty level too, so "a/+" matches "a/" but not "a".
    if (fLevel != "+" && fLevel != tLevel) return false;
    bool fLast = fEnd == npos;
    bool tLast = tEnd == npos;
    if (fLast && tLast) return true;
    // The filter ended first, as with "a" against "a/b".
    if (fLast) return false;
    // "a/#" also matches its parent level "a".
    if (tLast) return filter.substr(fEnd + 1) == "#";
    f = fEnd + 1;
    t = tEnd + 1;
  }
}

}  // namespace common::mqtt
