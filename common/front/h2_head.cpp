#include "common/front/h2_head.hpp"

#include <boost/beast/core/string.hpp>
#include <string>

namespace common::front {

namespace http = boost::beast::http;

namespace {

bool IsTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A field name of HTTP/2: a token in lower case.
bool ValidName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!IsTokenChar(c) || (c >= 'A' && c <= 'Z')) return false;
  }
  return true;
}

// No NUL, CR or LF (which would split the forwarded HTTP/1.1 head), no
// other control but tab, and no white space at either end.
bool ValidValue(std::string_view value) {
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) return false;
  }
  if (!value.empty()) {
    char first = value.front();
    char last = value.back();
    if (first == ' ' || first == '\t' || last == ' ' || last == '\t') return false;
  }
  return true;
}

bool ValidMethod(std::string_view method) {
  if (method.empty()) return false;
  for (char c : method) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// Visible characters only: the target goes into an HTTP/1.1 request line.
bool ValidPath(std::string_view path) {
  if (path.empty()) return false;
  for (char c : path) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return false;
  }
  return true;
}

// host [":" port], a bracketed IPv6 address included; no user information.
bool ValidAuthority(std::string_view authority) {
  if (authority.empty()) return false;
  for (char c : authority) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || c == '@' || c == '/' || c == '?' || c == '#' || c == '\\') return false;
  }
  return true;
}

std::optional<std::uint64_t> ParseLength(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n;
}

bool IsConnectionSpecific(std::string_view name) {
  return name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
         name == "transfer-encoding" || name == "upgrade";
}

}  // namespace

std::expected<H2Request, H2HeadError> MapH2Head(std::span<const H2Field> fields, std::size_t limit) {
  std::size_t size = 0;
  for (const auto& f : fields) {
    size += f.name.size() + f.value.size() + kH2FieldOverhead;
    if (size > limit) return std::unexpected(H2HeadError::TooLarge);
  }
  std::optional<std::string_view> method, scheme, authority, path, host;
  std::string cookie;
  bool cookies = false;
  bool regular = false;
  H2Request out;
  for (const auto& f : fields) {
    if (!f.name.empty() && f.name.front() == ':') {
      // Pseudo-header fields come first, each once; no others exist in a request.
      if (regular) return std::unexpected(H2HeadError::Malformed);
      std::optional<std::string_view>* slot = nullptr;
      if (f.name == ":method") {
        slot = &method;
      } else if (f.name == ":scheme") {
        slot = &scheme;
      } else if (f.name == ":authority") {
        slot = &authority;
      } else if (f.name == ":path") {
        slot = &path;
      } else {
        return std::unexpected(H2HeadError::Malformed);
      }
      if (slot->has_value()) return std::unexpected(H2HeadError::Malformed);
      *slot = f.value;
      continue;
    }
    regular = true;
    if (!ValidName(f.name) || !ValidValue(f.value)) return std::unexpected(H2HeadError::Malformed);
    if (IsConnectionSpecific(f.name)) return std::unexpected(H2HeadError::Malformed);
    if (f.name == "te") {
      if (!boost::beast::iequals(f.value, "trailers")) return std::unexpected(H2HeadError::Malformed);
      continue;  // this hop's
    }
    if (f.name == "host") {
      if (host) return std::unexpected(H2HeadError::Malformed);
      host = f.value;
      continue;
    }
    if (f.name == "cookie") {
      // Split into several fields for better compression; one field again
      // for HTTP/1.1 (RFC 9113, 8.2.3).
      if (cookies) cookie += "; ";
      cookie += f.value;
      cookies = true;
      continue;
    }
    if (f.name == "content-length") {
      auto length = ParseLength(f.value);
      if (!length || (out.contentLength && *out.contentLength != *length)) {
        return std::unexpected(H2HeadError::Malformed);
      }
      out.contentLength = length;
      continue;
    }
    // Known fields by their usual spelling, for upstreams that compare names exactly.
    auto known = http::string_to_field(f.name);
    if (known != http::field::unknown) {
      out.head.insert(known, f.value);
    } else {
      out.head.insert(f.name, f.value);
    }
  }
  // No CONNECT: neither tunnels nor the extended CONNECT of WebSocket over
  // HTTP/2 are offered.
  if (!method || !ValidMethod(*method) || *method == "CONNECT") return std::unexpected(H2HeadError::Malformed);
  if (!scheme || *scheme != "https") return std::unexpected(H2HeadError::Malformed);
  if (!path || !ValidPath(*path)) return std::unexpected(H2HeadError::Malformed);
  if (authority && !ValidAuthority(*authority)) return std::unexpected(H2HeadError::Malformed);
  if (host && !ValidAuthority(*host)) return std::unexpected(H2HeadError::Malformed);
  // Both name the one host the client addresses, or the request is not what
  // it seems to one of the two readers.
  if (authority && host && !boost::beast::iequals(*authority, *host)) return std::unexpected(H2HeadError::Malformed);
  out.head.method_string(*method);
  out.head.target(*path);
  out.head.version(20);
  if (authority) {
    out.head.set(http::field::host, *authority);
  } else if (host) {
    out.head.set(http::field::host, *host);
  }
  if (cookies) out.head.set(http::field::cookie, cookie);
  if (out.contentLength) out.head.set(http::field::content_length, std::to_string(*out.contentLength));
  return out;
}

}  // namespace common::front
