#pragma once

// The request head of an HTTP/3 stream, from the fields QPACK decoded, in
// the form the rest of the front server takes: the pseudo-header fields
// checked and set apart, connection-specific fields refused, cookies joined.
// Pure and light: the fuzz target builds it alone.

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace common::front {

struct H3Field {
  std::string_view name;
  std::string_view value;
};

struct H3Head {
  std::string method;
  std::string scheme;
  // :authority, else the Host field; never empty.
  std::string authority;
  // In origin form ("/a/b?q"), as the client sent it.
  std::string path;
  // The ordinary fields in their order, names in lower case, without Host;
  // several Cookie fields become one.
  std::vector<std::pair<std::string, std::string>> fields;
};

enum class H3HeadError {
  // Not a request this server takes (the stream is reset with H3_MESSAGE_ERROR).
  Malformed,
  // More than the limit (answered 431).
  TooLarge,
};

// `limit` bounds the field section as HTTP/3 counts it: each field's name
// and value plus 32.
std::expected<H3Head, H3HeadError> MapRequestHead(std::span<const H3Field> fields, std::size_t limit);

}  // namespace common::front
