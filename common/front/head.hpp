#pragma once

// What the front server does with a request head before it passes the
// request on: the path that routes see, the route that takes it, and the
// header fields of the forwarded request and of the authentication check.

#include <boost/beast/http/fields.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/front/config.hpp"

namespace common::front {

// What placeholders stand for in one request.
struct RequestInfo {
  std::string_view clientIP;
  std::string_view method;
  std::string_view uri;
  std::string_view host;  // without port
  std::string_view scheme;
};

// The length of the request head at the start of `data` up to and with its
// empty line; 0 while it has not ended. `from` bytes were looked at already.
std::size_t HeadLength(std::string_view data, std::size_t from = 0);

// Whether a head holds a line that begins with a space or a tab: obsolete
// line folding, which the parser would join silently while a peer behind
// the proxy might not.
bool HasFoldedLine(std::string_view head);

// The path of an origin-form target ("/a/b?q"), percent-decoded, with "." and
// ".." resolved (never above "/") and repeated slashes folded; a trailing
// slash is kept. Nothing for other targets, bad escapes and NUL.
std::optional<std::string> RoutePath(std::string_view target);

// The route for a path: an exact pattern equal to it, else the longest
// prefix pattern ("/a*") that starts it. Null when none.
const Route* MatchRoute(const std::vector<Route>& routes, std::string_view path);

// A Host field without its port ("[::1]:443" gives "::1").
std::string_view HostWithoutPort(std::string_view host);

std::string ExpandValue(const std::vector<ValuePart>& value, const RequestInfo& info);

// Removes the connection-specific fields (Connection, the fields it names,
// Keep-Alive, Proxy-Connection, TE, Trailer, Transfer-Encoding, Upgrade).
void StripHopByHop(boost::beast::http::fields& fields);

// The field in which a proxy that terminated the client's TLS states the
// client's certificate to its upstream. This server asks for no client
// certificate, so a copy a client sent is forged and never passed on.
inline constexpr std::string_view kClientCertificateField = "X-KVQ-mtls";

// The forwarded request's own fields: X-Forwarded-For and X-Real-IP from the
// TCP peer and the route's `set` fields, each replacing what the client sent;
// the client certificate field dropped.
void SetForwardedFields(boost::beast::http::fields& fields, const RequestInfo& info,
                        const std::vector<SetHeader>& set);

// Sets the proof field (ServerOptions::proofField) to its value, after every
// other field, so that neither the client nor a route's or check's fields
// supply it. Nothing when `name` is empty.
void SetProof(boost::beast::http::fields& fields, std::string_view name, std::string_view value);

// The fields of an authentication check for a client request: the client's
// fields without the connection-specific ones and without body framing (the
// check carries no body), plus the forwarded fields.
boost::beast::http::fields CheckFields(const boost::beast::http::fields& client, const RequestInfo& info,
                                       const std::vector<SetHeader>& set);

}  // namespace common::front
