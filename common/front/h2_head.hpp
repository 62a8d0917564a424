#pragma once

// An HTTP/2 request's header block (as the HPACK decoder gives it, field by
// field) mapped onto the request head the serving logic takes: the
// pseudo-header fields :method, :scheme, :authority and :path become the
// method, the target and Host; connection-specific fields are malformed,
// Cookie fields are joined. A pure function, so that it can be fuzzed.

#include <boost/beast/http/message.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

namespace common::front {

struct H2Field {
  std::string_view name;
  std::string_view value;
};

struct H2Request {
  // Method, target (":path" as the client sent it), version 20, and the
  // fields with Host set from ":authority".
  boost::beast::http::request_header<> head;
  std::optional<std::uint64_t> contentLength;
};

enum class H2HeadError {
  Malformed,  // the stream is reset (PROTOCOL_ERROR)
  TooLarge,   // answered 431
};

// What the HTTP/2 header list counts for one field (RFC 9113, 6.5.2).
inline constexpr std::size_t kH2FieldOverhead = 32;

// A header list up to this many times the limit is answered 431. Past it
// the request is reset at once: one byte of a block can stand for a whole
// entry of the decoder's table, and the protocol libraries check every
// field they decode, so a block that goes on costs far more than it weighs.
inline constexpr std::size_t kHeaderListOverrun = 4;

// The head of a request's header block, whose header list (names and
// values plus kH2FieldOverhead per field) must stay within `limit`.
std::expected<H2Request, H2HeadError> MapH2Head(std::span<const H2Field> fields, std::size_t limit);

}  // namespace common::front
