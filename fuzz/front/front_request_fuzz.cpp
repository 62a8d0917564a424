// A request head off the wire through what the proxy does with it before
// passing it on: parsing with its limits, the path routes see, route choice,
// the check's fields and the forwarded fields.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/front/head.hpp"

namespace {

namespace http = boost::beast::http;
using namespace common::front;

// Takes one request head through the proxy's steps in their order: find its end, refuse folded
// lines, parse, choose a route, build the check's fields, then rewrite the request's own fields.
// After each step it aborts if the result breaks a rule. Routes and Set supply the fixed
// configuration, and the client address is fixed too, so the expected field values are known
// whatever the input holds.
const std::vector<Route>& Routes() {
  static const std::vector<Route> routes = [] {
    std::vector<Route> out;
    for (const char* p : {"/*", "/auth", "/ui/*", "/api/v1/*", "/exact"}) out.push_back(Route{p});
    return out;
  }();
  return routes;
}

std::vector<SetHeader> Set() {
  return {{"X-Real-IP", {{Source::ClientIP, {}}}},
          {"X-Real-Method", {{Source::Method, {}}}},
          {"X-Original-URI", {{Source::URI, {}}}},
          {"X-Host", {{Source::Host, {}}}},
          {"X-Scheme", {{Source::Text, "https"}}}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The head is gathered whole and a folded one refused before parsing.
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t length = HeadLength(input);
  // Zero is exempt from the ending test. The bound is tested first, so substr only sees a length
  // inside the input.
  if (length > size || (length != 0 && input.substr(length - 4, 4) != "\r\n\r\n")) std::abort();
  if (length != 0 && HasFoldedLine(input.substr(0, length))) return 0;
  http::request_parser<http::empty_body> parser;
  parser.header_limit(8192);
  // Without eager parsing the parser stops after the header, so bytes behind the head are not read
  // as a body.
  parser.eager(false);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(data, size), ec);
  if (ec || !parser.is_header_done()) return 0;
  auto& req = parser.get();
  auto path = RoutePath(req.target());
  if (path) {
    if (path->empty() || path->front() != '/' || path->find("/../") != std::string::npos ||
        path->find("//") != std::string::npos) {
      std::abort();
    }
    if (const Route* r = MatchRoute(Routes(), *path)) {
      std::string_view pattern = r->pattern;
      if (pattern.ends_with('*') ? !path->starts_with(pattern.substr(0, pattern.size() - 1)) : *path != pattern) {
        std::abort();
      }
    }
  }
  // Copied out, because req's fields change below while info is still in use.
  std::string host(HostWithoutPort(req[http::field::host]));
  RequestInfo info{"192.0.2.1", req.method_string(), req.target(), host, "https"};
  auto set = Set();
  http::fields check = CheckFields(req, info, set);
  if (check["X-Real-IP"] != "192.0.2.1" || check.count("X-Forwarded-For") != 1 || check.count("Content-Length") != 0) {
    std::abort();
  }
  // Stripping goes first, so it cannot remove what SetForwardedFields adds.
  StripHopByHop(req);
  SetForwardedFields(req, info, set);
  if (req.count(http::field::connection) != 0 || req["X-Forwarded-For"] != "192.0.2.1") std::abort();
  return 0;
}
