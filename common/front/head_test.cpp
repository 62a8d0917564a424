/*
 * Checks the request head helpers one by one, mostly with tables of inputs and expected results,
 * without any network. The first tests cover finding the end of a head, reducing a target to a
 * path, choosing a route and cutting the port from a host. The later ones fill Beast field
 * containers with what a client might send, including forged copies of the proxy's own fields, and
 * check what is left after the rewriting.
 */
#include "common/front/head.hpp"

#include <gtest/gtest.h>

namespace common::front {
namespace {

namespace http = boost::beast::http;

// The lengths count through the empty line: 16 bytes of request line, 9 of Host and 2 for the
// empty line give 27, with "body" left out. An unfinished head gives 0.
TEST(FrontHeadTest, AHeadEndsAtItsEmptyLineAndAFoldedLineIsSeen) {
  struct Case {
    std::string_view data;
    std::size_t length;
    bool folded;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\nbody", 27, false},
      {"GET / HTTP/1.1\r\nHost: x\r\n", 0, false},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-A: a\r\n b\r\n\r\n", 39, true},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-A: a\r\n\tb\r\n\r\n", 39, true},
      {"GET / HTTP/1.1\r\n Host: x\r\n\r\n", 28, true},
      {"GET / HTTP/1.1\r\nX-A: a b\t c\r\n\r\n", 31, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HeadLength(c.data), c.length) << c.data;
    // An unfinished head has no length to cut at, so the fold check then gets all of the data.
    std::string_view head = c.length == 0 ? c.data : c.data.substr(0, c.length);
    EXPECT_EQ(HasFoldedLine(head), c.folded) << c.data;
  }
  // Found as well when the data grows in pieces that split the empty line.
  std::string_view whole = cases[0].data;
  // The first 25 bytes end with the Host line's own break, which is also the first half of the end
  // mark. A search from 25 on would miss it.
  EXPECT_EQ(HeadLength(whole, 25), 27u);
}

// Escapes are decoded before dots are resolved: "/auth%2F..%2Fusers" becomes "/auth/../users" and
// then "/users". Parent steps above the root are dropped.
TEST(FrontHeadTest, RoutePathDecodesAndResolvesDotSegments) {
  struct Case {
    std::string_view target;
    std::optional<std::string> path;
  } cases[] = {
      {"/", "/"},
      {"/users?x=1", "/users"},
      {"/a/b/", "/a/b/"},
      {"/a//b", "/a/b"},
      {"/a/./b/../c", "/a/c"},
      {"/../../etc/passwd", "/etc/passwd"},
      {"/ui/%2e%2e/%2E%2E/secret", "/secret"},
      {"/auth%2F..%2Fusers", "/users"},
      {"/%61uth", "/auth"},
      {"/a%20b", "/a b"},
      {"/a/..", "/"},
      {"/bad%2", std::nullopt},
      {"/bad%zz", std::nullopt},
      {"/nul%00", std::nullopt},
      {"http://host/x", std::nullopt},
      {"*", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(RoutePath(c.target), c.path) << c.target;
}

TEST(FrontHeadTest, TheMostSpecificRouteWins) {
  std::vector<Route> routes;
  // The catch-all comes first on purpose of the check: a first-match search would send every path
  // to it.
  for (std::string pattern : {"/*", "/auth", "/api/*", "/api/v1/*", "/ui*"}) routes.push_back(Route{pattern});
  struct Case {
    std::string_view path;
    const char* pattern;
  } cases[] = {
      {"/auth", "/auth"},        {"/auth/refresh", "/*"}, {"/authx", "/*"},        {"/", "/*"},
      {"/api/x", "/api/*"},      {"/api/v1/x", "/api/v1/*"}, {"/api", "/*"},      {"/uix/y", "/ui*"},
  };
  for (const auto& c : cases) {
    const Route* r = MatchRoute(routes, c.path);
    ASSERT_NE(r, nullptr) << c.path;
    EXPECT_EQ(r->pattern, c.pattern) << c.path;
  }
  std::vector<Route> exactOnly{Route{"/a"}};
  EXPECT_EQ(MatchRoute(exactOnly, "/b"), nullptr);
  // RoutePath keeps a trailing slash, so "/a/" is another path than "/a" for an exact pattern.
  EXPECT_EQ(MatchRoute(exactOnly, "/a/"), nullptr);
}

// Brackets go together with the port, and are removed even when no port follows.
TEST(FrontHeadTest, HostWithoutPort) {
  EXPECT_EQ(HostWithoutPort("example.com:443"), "example.com");
  EXPECT_EQ(HostWithoutPort("example.com"), "example.com");
  EXPECT_EQ(HostWithoutPort("127.0.0.1:8443"), "127.0.0.1");
  EXPECT_EQ(HostWithoutPort("[::1]:443"), "::1");
  EXPECT_EQ(HostWithoutPort("[::1]"), "::1");
  EXPECT_EQ(HostWithoutPort(""), "");
}

TEST(FrontHeadTest, TheCheckCarriesTheClientFieldsWithTheProxysOwnReplacingTheClients) {
  http::fields client;
  client.insert("Authorization", "Bearer t");
  client.insert("Cookie", "a=b");
  client.insert("Sec-WebSocket-Version", "13");
  client.insert("X-Real-IP", "6.6.6.6");
  client.insert("X-Forwarded-For", "6.6.6.6");
  client.insert("X-Real-Method", "OPTIONS");
  client.insert("Content-Length", "5");
  // Names X-Drop, which no fixed list holds; only reading this value can remove that field.
  client.insert("Connection", "keep-alive, X-Drop");
  client.insert("X-Drop", "1");
  client.insert("Keep-Alive", "timeout=5");
  client.insert("Upgrade", "websocket");
  std::vector<SetHeader> set{{"X-Real-IP", {{Source::ClientIP, {}}}},
                             {"X-Real-Method", {{Source::Method, {}}}},
                             {"X-Original-URI", {{Source::URI, {}}}},
                             {"X-Host", {{Source::Host, {}}}},
                             {"X-Scheme", {{Source::Text, "https"}}}};
  // The host is given without its port, as RequestInfo expects, and the views refer to literals
  // that outlive the call.
  RequestInfo info{"10.1.2.3", "POST", "/users?x=1", "example.com", "https"};
  http::fields out = CheckFields(client, info, set);
  EXPECT_EQ(out["Authorization"], "Bearer t");
  EXPECT_EQ(out["Cookie"], "a=b");
  EXPECT_EQ(out["Sec-WebSocket-Version"], "13");
  // Reading a field by name yields its first copy only, so the count is needed to show that the
  // forged one is gone.
  EXPECT_EQ(out.count("X-Real-IP"), 1u);
  EXPECT_EQ(out["X-Real-IP"], "10.1.2.3");
  EXPECT_EQ(out.count("X-Forwarded-For"), 1u);
  EXPECT_EQ(out["X-Forwarded-For"], "10.1.2.3");
  EXPECT_EQ(out["X-Real-Method"], "POST");
  EXPECT_EQ(out["X-Original-URI"], "/users?x=1");
  EXPECT_EQ(out["X-Host"], "example.com");
  EXPECT_EQ(out["X-Scheme"], "https");
  // Content-Length goes because the check has no body, X-Drop because Connection named it, and the
  // others as connection-specific fields.
  for (auto name : {"Content-Length", "Connection", "X-Drop", "Keep-Alive", "Upgrade"}) {
    EXPECT_EQ(out.count(name), 0u) << name;
  }
}

TEST(FrontHeadTest, AClientCertificateFieldFromTheClientNeverGoesOn) {
  // Every spelling and copy; forwarded requests and checks alike.
  http::fields client;
  client.insert("X-KVQ-mtls", "-----BEGIN%20CERTIFICATE-----");
  client.insert("x-kvq-mtls", "second copy");
  client.insert("X-KVQ-MTLS", "third copy");
  // Differs only by a suffix, to show that the whole name is compared and not its beginning.
  client.insert("X-KVQ-mtls-other", "kept");
  RequestInfo info{"10.1.2.3", "POST", "/dps-api/v1/devices/register", "example.com", "https"};
  http::fields check = CheckFields(client, info, {});
  // A copy of the client's fields, as the forwarded request is rewritten in place while
  // CheckFields builds a new set.
  http::fields forwarded = client;
  SetForwardedFields(forwarded, info, {});
  for (const auto* out : {&check, &forwarded}) {
    EXPECT_EQ(out->count("X-KVQ-mtls"), 0u);
    // at() throws when the field is absent, so losing it fails the test as well.
    EXPECT_EQ(out->at("X-KVQ-mtls-other"), "kept");
  }
  // A route may still set the field itself.
  SetForwardedFields(forwarded, info, {{"X-KVQ-mtls", {{Source::Text, "from the route"}}}});
  // The client's copies are erased before the route's fields are set, so this value survives the
  // same call.
  EXPECT_EQ(forwarded["X-KVQ-mtls"], "from the route");
}

TEST(Head, TheProofReplacesEveryCopyAndIsNothingWithoutAName) {
  http::fields f;
  f.insert("X-Proof", "forged");
  f.insert("x-proof", "forged too");
  f.insert("Authorization", "Bearer t");
  // Field names compare without regard to case, so both spellings are replaced by one field.
  SetProof(f, "X-Proof", "secret");
  EXPECT_EQ(f.count("X-Proof"), 1u);
  EXPECT_EQ(f["X-Proof"], "secret");
  EXPECT_EQ(f["Authorization"], "Bearer t");
  http::fields g;
  g.insert("X-Proof", "the client's");
  SetProof(g, "", "secret");
  EXPECT_EQ(g["X-Proof"], "the client's");
  // Counts the fields, to show that the empty name added none beside the client's.
  EXPECT_EQ(std::distance(g.begin(), g.end()), 1);
}

}  // namespace
}  // namespace common::front
