/*
 * Turns a client's request head into what the proxy acts on. HeadLength and HasFoldedLine work on
 * the raw bytes before parsing; RoutePath then reduces the target to the path that MatchRoute
 * compares with the patterns. The remaining functions rewrite header fields, where order matters:
 * the client's connection fields go first, then the proxy's own values are set, so that nothing
 * the client sent can remove or outlive them.
 */
#include "common/front/head.hpp"

#include "common/http/url.hpp"

namespace common::front {

namespace http = boost::beast::http;
using common::http::CleanPath;
using common::http::PercentDecode;

std::size_t HeadLength(std::string_view data, std::size_t from) {
  // Steps back three bytes, as the empty line may have begun in data already looked at. With 25
  // bytes seen the search starts at 22 and finds an end mark that begins at 23.
  auto found = data.find("\r\n\r\n", from < 3 ? 0 : from - 3);
  return found == std::string_view::npos ? 0 : found + 4;
}

bool HasFoldedLine(std::string_view head) {
  // The bound skips a line feed that is the last byte, which has no next line to look at.
  for (std::size_t at = head.find('\n'); at != std::string_view::npos && at + 1 < head.size();
       at = head.find('\n', at + 1)) {
    if (head[at + 1] == ' ' || head[at + 1] == '\t') return true;
  }
  return false;
}

std::optional<std::string> RoutePath(std::string_view target) {
  if (target.empty() || target.front() != '/') return std::nullopt;
  // The query is cut off before decoding, so an escaped question mark (%3F) stays part of the
  // path.
  auto decoded = PercentDecode(target.substr(0, target.find('?')), false);
  if (!decoded || decoded->find('\0') != std::string::npos) return std::nullopt;
  // Decoding has to come first, or "%2e%2e" would pass as an ordinary name instead of a parent
  // step.
  std::string out = CleanPath(*decoded);
  // The decoded path has at least its leading slash, so back() has a character to read. "/a/b/"
  // gets its slash back, while the root is not doubled.
  if (decoded->back() == '/' && out != "/") out.push_back('/');
  return out;
}

// The result points into `routes` and is valid only while that vector is unchanged.
const Route* MatchRoute(const std::vector<Route>& routes, std::string_view path) {
  const Route* best = nullptr;
  std::size_t bestLength = 0;
  for (const auto& route : routes) {
    std::string_view pattern = route.pattern;
    if (pattern.ends_with('*')) {
      std::string_view prefix = pattern.substr(0, pattern.size() - 1);
      // The null test lets an empty prefix (pattern "*") match too. Of two equal prefixes the
      // earlier route stays.
      if (path.starts_with(prefix) && (best == nullptr || prefix.size() > bestLength)) {
        best = &route;
        bestLength = prefix.size();
      }
    } else if (path == pattern) {
      return &route;
    }
  }
  return best;
}

std::string_view HostWithoutPort(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    std::size_t close = host.find(']');
    // For "[::1]:443" the bracket closes at 4, so three characters from 1 on give "::1".
    if (close != std::string_view::npos) return host.substr(1, close - 1);
    return host;
  }
  std::size_t colon = host.rfind(':');
  // Cuts only at a sole colon; a bare IPv6 address such as "::1" has several and is returned
  // whole.
  if (colon != std::string_view::npos && host.find(':') == colon) return host.substr(0, colon);
  return host;
}

std::string ExpandValue(const std::vector<ValuePart>& value, const RequestInfo& info) {
  std::string out;
  for (const auto& part : value) {
    switch (part.source) {
      case Source::Text: out.append(part.text); break;
      case Source::ClientIP: out.append(info.clientIP); break;
      case Source::Method: out.append(info.method); break;
      case Source::URI: out.append(info.uri); break;
      case Source::Host: out.append(info.host); break;
      case Source::Scheme: out.append(info.scheme); break;
    }
  }
  return out;
}

void StripHopByHop(http::fields& fields) {
  // Fields named by Connection are this hop's too.
  std::vector<std::string> named;
  // Beast keeps fields of one name next to each other, so the loop sees each Connection field and
  // ends at the first other name.
  for (auto it = fields.find(http::field::connection); it != fields.end() && it->name() == http::field::connection;
       ++it) {
    std::string_view list = it->value();
    while (!list.empty()) {
      std::size_t comma = list.find(',');
      std::string_view item = list.substr(0, comma);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (!item.empty()) named.emplace_back(item);
    }
  }
  // Erased only after the lists are read, from copied names: Connection may name itself, and
  // erasing it would free the text being parsed.
  for (const auto& name : named) fields.erase(name);
  for (auto f : {http::field::connection, http::field::keep_alive, http::field::proxy_connection, http::field::te,
                 http::field::trailer, http::field::transfer_encoding, http::field::upgrade}) {
    fields.erase(f);
  }
}

void SetForwardedFields(http::fields& fields, const RequestInfo& info, const std::vector<SetHeader>& set) {
  fields.set("X-Forwarded-For", info.clientIP);
  fields.set("X-Real-IP", info.clientIP);
  // Dropped before the route's fields are applied, so a route can still set this field itself.
  fields.erase(kClientCertificateField);
  for (const auto& s : set) fields.set(s.name, ExpandValue(s.value, info));
}

void SetProof(http::fields& fields, std::string_view name, std::string_view value) {
  if (!name.empty()) fields.set(name, value);
}

http::fields CheckFields(const http::fields& client, const RequestInfo& info, const std::vector<SetHeader>& set) {
  http::fields out;
  // insert, unlike set, keeps repeated fields of one name.
  for (const auto& f : client) out.insert(f.name_string(), f.value());
  // Must precede SetForwardedFields, or a client sending "Connection: X-Real-IP" would have the
  // proxy's own value removed.
  StripHopByHop(out);
  out.erase(http::field::content_length);
  out.erase(http::field::expect);
  SetForwardedFields(out, info, set);
  return out;
}

}  // namespace common::front
