// Checks follow the message rules of HTTP/3: a field the client could use to
// make the upstream's HTTP/1.1 parser read another request than the one
// checked here (a line break, a framing or connection field) never passes.
#include "common/front/h3head.hpp"

#include <algorithm>

namespace common::front {

namespace {

bool IsTokenChar(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(ch) != std::string_view::npos;
}

bool IsToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar); }

// A field name: a token in lower case (HTTP/3 forbids upper case).
bool IsFieldName(std::string_view s) {
  return IsToken(s) && std::none_of(s.begin(), s.end(), [](char ch) { return ch >= 'A' && ch <= 'Z'; });
}

// No NUL, CR or LF anywhere, and no white space at either end.
bool IsFieldValue(std::string_view s) {
  for (char ch : s) {
    if (ch == '\0' || ch == '\r' || ch == '\n') return false;
  }
  auto blank = [](char ch) { return ch == ' ' || ch == '\t'; };
  return s.empty() || (!blank(s.front()) && !blank(s.back()));
}

// Visible ASCII only: what a request target and a host may hold.
bool IsVisible(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) { return ch > 0x20 && ch < 0x7f; });
}

bool IsDigits(std::string_view s) {
  return !s.empty() && s.size() <= 19 && std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

bool IsConnectionSpecific(std::string_view name) {
  return name == "connection" || name == "keep-alive" || name == "proxy-connection" || name == "transfer-encoding" ||
         name == "upgrade";
}

}  // namespace

std::expected<H3Head, H3HeadError> MapRequestHead(std::span<const H3Field> fields, std::size_t limit) {
  std::size_t size = 0;
  for (const auto& f : fields) {
    size += f.name.size() + f.value.size() + 32;
    if (size > limit) return std::unexpected(H3HeadError::TooLarge);
  }
  H3Head head;
  bool method = false, scheme = false, authority = false, path = false, regular = false;
  std::string host;
  bool hasHost = false;
  std::string contentLength;
  std::string cookie;
  bool hasCookie = false;
  for (const auto& f : fields) {
    if (!IsFieldValue(f.value)) return std::unexpected(H3HeadError::Malformed);
    if (!f.name.empty() && f.name.front() == ':') {
      // Pseudo-header fields come first, each once.
      if (regular) return std::unexpected(H3HeadError::Malformed);
      auto take = [&](bool& seen, std::string& into) {
        if (seen) return false;
        seen = true;
        into = f.value;
        return true;
      };
      bool ok = false;
      if (f.name == ":method") {
        ok = take(method, head.method);
      } else if (f.name == ":scheme") {
        ok = take(scheme, head.scheme);
      } else if (f.name == ":authority") {
        ok = take(authority, head.authority);
      } else if (f.name == ":path") {
        ok = take(path, head.path);
      }
      if (!ok) return std::unexpected(H3HeadError::Malformed);
      continue;
    }
    regular = true;
    if (!IsFieldName(f.name) || IsConnectionSpecific(f.name)) return std::unexpected(H3HeadError::Malformed);
    if (f.name == "te") {
      if (f.value != "trailers") return std::unexpected(H3HeadError::Malformed);
      continue;
    }
    if (f.name == "host") {
      if (hasHost) return std::unexpected(H3HeadError::Malformed);
      hasHost = true;
      host = f.value;
      continue;
    }
    if (f.name == "content-length") {
      if (!IsDigits(f.value) || (!contentLength.empty() && contentLength != f.value)) {
        return std::unexpected(H3HeadError::Malformed);
      }
      if (!contentLength.empty()) continue;
      contentLength = f.value;
    }
    if (f.name == "cookie") {
      // HTTP/3 may split one cookie field into several; HTTP/1.1 wants one.
      if (hasCookie) cookie += "; ";
      cookie += f.value;
      hasCookie = true;
      continue;
    }
    head.fields.emplace_back(f.name, f.value);
  }
  // CONNECT (tunnels) is not served; every other request names all three.
  if (!method || !scheme || !path || !IsToken(head.method) || head.method == "CONNECT") {
    return std::unexpected(H3HeadError::Malformed);
  }
  if (head.scheme != "https") return std::unexpected(H3HeadError::Malformed);
  if (head.path.empty() || head.path.front() != '/' || !IsVisible(head.path)) {
    return std::unexpected(H3HeadError::Malformed);
  }
  if (authority && hasHost && head.authority != host) return std::unexpected(H3HeadError::Malformed);
  if (!authority) head.authority = host;
  if (head.authority.empty() || !IsVisible(head.authority) || head.authority.find('@') != std::string::npos) {
    return std::unexpected(H3HeadError::Malformed);
  }
  if (hasCookie) head.fields.emplace_back("cookie", std::move(cookie));
  return head;
}

}  // namespace common::front
