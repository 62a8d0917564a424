/*
 * Sends requests through a Router in memory and checks what comes back: status, body, redirect
 * target and content type, or the order in which handlers ran. The handler factories either write
 * the path parameters into the body or append a name to a trace vector owned by the test. Each
 * request gets its own Context, so the requests of one test share only the router and what its
 * handlers capture by reference. Registration order matters throughout, because a route keeps the
 * middleware its group had when the route was added.
 */
#include "common/http/router.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace common::http {
namespace {

// Holds owned strings, since the Context that the values come from is gone once Send returns.
struct Result {
  int status = 0;
  std::string body;
  std::string location;
  std::string contentType;
};

// Takes the method as text so that names without a route, such as "PROPFIND" or lower-case "get",
// can be sent too. A target that SetTarget refuses is reported as a failure, but the dispatch
// still runs.
Result Send(const Router& router, std::string_view method, std::string_view target) {
  Context c;
  c.request().SetMethod(method);
  EXPECT_TRUE(c.request().SetTarget(target)) << target;
  router.Dispatch(c);
  return {c.ResponseStatus(), c.response().body, std::string(c.response().headers.Get("Location")),
          std::string(c.response().headers.Get("Content-Type"))};
}

// Answers "<name>|key=value,key=value" with the path parameters.
HandlerFunc Echo(std::string name) {
  // The name is captured by value because the handler outlives the call that made it.
  return [name](Context& c) {
    std::string text = name + "|";
    for (std::size_t i = 0; i < c.Params().size(); ++i) {
      // The comma goes before every pair but the first: two parameters give "post|id=42,post=7",
      // and a route without parameters gives just "users|".
      if (i > 0) text += ",";
      text += std::string(c.Params()[i].key) + "=" + std::string(c.Params()[i].value);
    }
    c.String(200, text);
  };
}

// gtest builds a new fixture for each test, so every test starts with a fresh router and this same
// table. Several routes overlap, which leaves the choice to the matching rules rather than to the
// table.
class RouterMatch : public ::testing::Test {
 protected:
  void SetUp() override {
    r.GET("/", Echo("root"));
    r.GET("/users", Echo("users"));
    r.POST("/users", Echo("create"));
    r.GET("/users/new", Echo("new"));
    r.GET("/users/:id", Echo("user"));
    r.GET("/users/:id/posts/:post", Echo("post"));
    // The value keeps its leading slash, so "/files/" matches with path=/ while "/files" does not
    // match and is redirected.
    r.GET("/files/*path", Echo("files"));
    r.GET("/a/b/c", Echo("abc"));
    // Shares the prefix "/a/b" with the static route above. For "/a/b/d" the matcher enters the
    // static "b", finds no "d" below it, and has to come back and try ":x".
    r.GET("/a/:x/d", Echo("ad"));
    r.GET("/mixed/:id/x", Echo("mixedx"));
    // Added after the ":id" route, yet "/mixed/new/y" must still prefer the static "new":
    // precedence comes from the kind of segment, not from registration order.
    r.GET("/mixed/new/y", Echo("mixedy"));
    r.GET("/trailing/", Echo("trailing"));
    r.DELETE("/users/:id", Echo("delete"));
    r.Any("/any", Echo("any"));
  }
  Router r;
};

TEST_F(RouterMatch, FindsRoutesAndParameters) {
  struct Case {
    std::string_view method, target, body;
  };
  // Also pins how targets are read: the query takes no part in matching, "%C3%A9" reaches the
  // handler as two decoded bytes, and a catch-all keeps doubled and trailing slashes as they were
  // sent.
  const Case cases[] = {
      {"GET", "/", "root|"},
      {"GET", "/users", "users|"},
      {"POST", "/users", "create|"},
      {"GET", "/users/new", "new|"},
      {"GET", "/users/42", "user|id=42"},
      {"DELETE", "/users/42", "delete|id=42"},
      {"GET", "/users/42?x=1", "user|id=42"},
      {"GET", "/users/caf%C3%A9", "user|id=caf\xc3\xa9"},
      {"GET", "/users/42/posts/7", "post|id=42,post=7"},
      {"GET", "/files/css/site.css", "files|path=/css/site.css"},
      {"GET", "/files/", "files|path=/"},
      {"GET", "/files/a//b/", "files|path=/a//b/"},
      {"GET", "/a/b/c", "abc|"},
      {"GET", "/a/b/d", "ad|x=b"},  // the static "b" branch fails, the parameter takes over
      {"GET", "/mixed/new/x", "mixedx|id=new"},
      {"GET", "/mixed/new/y", "mixedy|"},
      {"GET", "/trailing/", "trailing|"},
      {"GET", "/any", "any|"},
      {"PATCH", "/any", "any|"},
      {"TRACE", "/any", "any|"},
  };
  for (const auto& c : cases) {
    Result got = Send(r, c.method, c.target);
    EXPECT_EQ(got.status, 200) << c.method << " " << c.target;
    EXPECT_EQ(got.body, c.body) << c.method << " " << c.target;
  }
}

TEST_F(RouterMatch, UnknownPathsAndMethodsAnswer404) {
  struct Case {
    std::string_view method, target;
  };
  // None of these may turn into a redirect either. For "/users//", the empty segment cannot fill
  // ":id", and dropping one slash leaves "/users/", which is no route. "/users/a%2Fb" shows that
  // an encoded slash does not let ":id" take "a/b" as one value. HEAD is not answered by the GET
  // route.
  const Case cases[] = {
      {"GET", "/nowhere"},           {"PUT", "/users"},   {"HEAD", "/users"},
      {"GET", "/users/1/posts"},     {"GET", "/users//"}, {"GET", "/users/a%2Fb"},
      {"PROPFIND", "/users"},        {"get", "/users"},   {"GET", "//users"},
      {"GET", "/users/1/posts/2/x"},
  };
  for (const auto& c : cases) {
    Result got = Send(r, c.method, c.target);
    EXPECT_EQ(got.status, 404) << c.method << " " << c.target;
    EXPECT_EQ(got.body, "404 page not found") << c.method << " " << c.target;
    EXPECT_EQ(got.contentType, "text/plain") << c.method << " " << c.target;
  }
}

TEST_F(RouterMatch, RedirectsToTheOtherTrailingSlash) {
  struct Case {
    std::string_view method, target;
    int status;
    std::string_view location;
  };
  // A 307 makes the client repeat the same method and body, which matters for POST and DELETE. The
  // Location keeps the query and the percent-encoding as sent: "%20" and "%C3%A9" come back
  // unchanged, not decoded.
  const Case cases[] = {
      {"GET", "/users/", 301, "/users"},
      {"POST", "/users/", 307, "/users"},
      {"GET", "/users/42/", 301, "/users/42"},
      {"DELETE", "/users/42/", 307, "/users/42"},
      {"GET", "/trailing", 301, "/trailing/"},
      {"GET", "/files", 301, "/files/"},
      {"GET", "/users/?q=1&r=%20", 301, "/users?q=1&r=%20"},
      {"GET", "/users/caf%C3%A9/", 301, "/users/caf%C3%A9"},
  };
  for (const auto& c : cases) {
    Result got = Send(r, c.method, c.target);
    EXPECT_EQ(got.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(got.location, c.location) << c.method << " " << c.target;
    EXPECT_EQ(got.body, "") << c.method << " " << c.target;
  }
  // Only a route of the same method counts.
  EXPECT_EQ(Send(r, "PUT", "/users/").status, 404);
}

// Dropping the trailing slash makes this target match "/:name", so a redirect is due. Browsers
// read a backslash in a URL as a slash, so a Location starting with slash and backslash would name
// another host. The expected Location therefore has a single leading slash and no backslash.
TEST(Router, RedirectNeverLeavesTheHost) {
  Router r;
  r.GET("/:name", Echo("name"));
  Result got = Send(r, "GET", "/\\evil.example/");
  EXPECT_EQ(got.status, 301);
  EXPECT_EQ(got.location, "/evil.example");
}

TEST(Router, CatchAllAtTheRootTakesEverythingElse) {
  Router r;
  r.GET("/ping", Echo("ping"));
  // Also matches "/" itself, with any=/, while the static "/ping" still wins over it.
  r.GET("/*any", Echo("any"));
  EXPECT_EQ(Send(r, "GET", "/ping").body, "ping|");
  EXPECT_EQ(Send(r, "GET", "/").body, "any|any=/");
  EXPECT_EQ(Send(r, "GET", "/x/y").body, "any|any=/x/y");
}

// Records "<name" before and "name>" after Next.
HandlerFunc Around(std::vector<std::string>& trace, std::string name) {
  // `trace` is held by reference, so the vector must live as long as requests are dispatched.
  // Whatever follows Next runs only after the rest of the chain has returned.
  return [&trace, name](Context& c) {
    trace.push_back("<" + name);
    c.Next();
    trace.push_back(name + ">");
  };
}

// Neither calls Next nor writes an answer. The chain still moves on to the following handler when
// this one returns, and a matched route ends with status 200.
HandlerFunc Mark(std::vector<std::string>& trace, std::string name) {
  return [&trace, name](Context&) { trace.push_back(name); };
}

TEST(RouterMiddleware, RunsInOrderAroundTheHandler) {
  std::vector<std::string> trace;
  Router r;
  r.Use(Around(trace, "a"), Around(trace, "b"));
  // The group starts with copies of "a" and "b", so its own "g" comes third and wraps only the
  // handler.
  auto api = r.Group("/api", Around(trace, "g"));
  api.GET("/x", Mark(trace, "h"));
  EXPECT_EQ(Send(r, "GET", "/api/x").status, 200);
  EXPECT_EQ(trace, (std::vector<std::string>{"<a", "<b", "<g", "h", "g>", "b>", "a>"}));
}

TEST(RouterMiddleware, AbortStopsTheRestOfTheChain) {
  std::vector<std::string> trace;
  Router r;
  r.Use(Around(trace, "outer"));
  // Abort skips the handlers still to come, but those already entered finish: "outer>" is recorded
  // after "deny".
  r.Use([&trace](Context& c) {
    trace.push_back("deny");
    c.String(401, "no");
    c.Abort();
  });
  r.Use(Mark(trace, "never"));
  r.GET("/x", Mark(trace, "handler"));
  Result got = Send(r, "GET", "/x");
  EXPECT_EQ(got.status, 401);
  EXPECT_EQ(got.body, "no");
  EXPECT_EQ(trace, (std::vector<std::string>{"<outer", "deny", "outer>"}));

  // Unmatched requests pass the same chain, so the middleware's answer stands.
  trace.clear();
  got = Send(r, "GET", "/unknown");
  EXPECT_EQ(got.status, 401);
  EXPECT_EQ(got.body, "no");
}

// Next after Abort must return without running the route's handler, and the aborted state must
// still be set afterwards.
TEST(RouterMiddleware, NextInsideAbortedChainRunsNothing) {
  std::vector<std::string> trace;
  Router r;
  r.Use([&trace](Context& c) {
    c.Abort();
    c.Next();
    trace.push_back(c.IsAborted() ? "aborted" : "running");
  });
  r.GET("/x", Mark(trace, "handler"));
  Send(r, "GET", "/x");
  EXPECT_EQ(trace, (std::vector<std::string>{"aborted"}));
}

TEST(RouterMiddleware, AppliesToLaterRoutesAndAllUnmatchedRequests) {
  std::vector<std::string> trace;
  Router r;
  r.GET("/before", Mark(trace, "before"));
  auto earlyGroup = r.Group("/early");
  r.Use(Mark(trace, "mw"));
  r.GET("/after", Mark(trace, "after"));
  // Registered after Use, but through a group made before it. The group holds its own copy of the
  // middleware list, so "early" appears in the trace without "mw" in front.
  earlyGroup.GET("/x", Mark(trace, "early"));

  Send(r, "GET", "/before");
  Send(r, "GET", "/after");
  Send(r, "GET", "/early/x");
  Result missing = Send(r, "GET", "/missing");
  EXPECT_EQ(trace, (std::vector<std::string>{"before", "mw", "after", "early", "mw"}));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found");
}

TEST(RouterMiddleware, UseWithNothingChangesNothing) {
  Router r;
  // An empty argument pack is valid here: the fold over the comma operator then does nothing,
  // though the no-route chain is still rebuilt.
  r.Use();
  r.GET("/x", Echo("x"));
  EXPECT_EQ(Send(r, "GET", "/x").body, "x|");
}

TEST(RouterMiddleware, UnmatchedStatusFromMiddlewareWithoutBody) {
  Router r;
  // Setting a status counts as an answer even without a body, so the default 404 text must not be
  // added.
  r.Use([](Context& c) { c.Status(403); });
  Result got = Send(r, "GET", "/missing");
  EXPECT_EQ(got.status, 403);
  EXPECT_EQ(got.body, "");
}

TEST(RouterGroups, JoinPrefixesAndKeepTheirOwnMiddleware) {
  std::vector<std::string> trace;
  Router r;
  auto v1 = r.Group("/api/v1", Mark(trace, "v1"));
  // A missing leading slash is supplied when joining: "/api/v1" and "devices" give
  // "/api/v1/devices". The empty path below registers the group's base path itself.
  auto devices = v1.Group("devices", Mark(trace, "devices"));
  v1.Use(Mark(trace, "v1-late"));  // after `devices` was made: not inherited
  devices.GET("", Mark(trace, "list"));
  devices.GET("/:deviceId", Mark(trace, "one"));
  v1.GET("/status", Mark(trace, "status"));
  auto other = r.Group("/other");
  other.GET("/x", Mark(trace, "other"));
  // The base already ends in a slash, so joining "enroll" must not produce a doubled one.
  auto enroll = r.Group("/dps-api/v1/devices/");
  enroll.POST("enroll", Mark(trace, "enroll"));

  EXPECT_EQ(devices.BasePath(), "/api/v1/devices");
  EXPECT_EQ(Send(r, "GET", "/api/v1/devices").status, 200);
  EXPECT_EQ(Send(r, "GET", "/api/v1/devices/7").status, 200);
  EXPECT_EQ(Send(r, "GET", "/api/v1/status").status, 200);
  EXPECT_EQ(Send(r, "GET", "/other/x").status, 200);
  EXPECT_EQ(Send(r, "POST", "/dps-api/v1/devices/enroll").status, 200);
  EXPECT_EQ(trace, (std::vector<std::string>{"v1", "devices", "list", "v1", "devices", "one", "v1", "v1-late",
                                             "status", "other", "enroll"}));
}

TEST(RouterRegistration, RefusesBrokenRoutes) {
  Router r;
  r.GET("/a", Echo("a"));
  r.GET("/u/:id", Echo("u"));
  r.GET("/f/*path", Echo("f"));
  struct Case {
    std::string_view path, message;
  };
  // The messages are compared word for word. A position in the tree takes one wildcard name only,
  // so ":name" is refused where ":id" stands, even though the longer path is new.
  const Case cases[] = {
      {"/a", "handlers are already registered for path '/a'"},
      {"/u/:name/x", "':name' conflicts with the wildcard ':id' in path '/u/:name/x'"},
      {"/f/*rest", "'*rest' conflicts with the catch-all '*path' in path '/f/*rest'"},
      {"/g/*p/x", "catch-all routes are only allowed at the end of the path in path '/g/*p/x'"},
      {"/g/:", "wildcards must be named with a non-empty name in path '/g/:'"},
      {"/g/*", "wildcards must be named with a non-empty name in path '/g/*'"},
      {"/g/:a:b", "only one wildcard per segment in path '/g/:a:b'"},
  };
  for (const auto& c : cases) {
    // Caught by hand because the message is checked as well as the type. An exception of another
    // type escapes the loop and fails the test.
    try {
      r.GET(c.path, Echo("x"));
      ADD_FAILURE() << "accepted " << c.path;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  EXPECT_THROW(r.Handle(Method::Unknown, "/z", Echo("z")), std::invalid_argument);
  // A refused route leaves nothing behind.
  EXPECT_EQ(Send(r, "GET", "/u/1/x").status, 404);
  EXPECT_EQ(Send(r, "GET", "/g/x").status, 404);
  // Only the three valid routes at the top are listed.
  EXPECT_EQ(r.Routes().size(), 3u);
}

TEST(RouterRegistration, RefusesTooLongChains) {
  Router r;
  auto g = r.Group("/g");
  // Adds kMaxHandlers - 1 middleware, so the route's own handler fills the chain exactly. If the
  // limit were 4, this would add 3. One more middleware exceeds it, and the error comes when the
  // route is registered, not from Use.
  for (std::size_t i = 0; i + 1 < kMaxHandlers; ++i) g.Use([](Context&) {});
  EXPECT_NO_THROW(g.GET("/ok", Echo("ok")));
  g.Use([](Context&) {});
  EXPECT_THROW(g.GET("/too-many", Echo("x")), std::length_error);
}

TEST(Router, ListsRoutesInRegistrationOrder) {
  Router r;
  r.GET("_/ping", Echo("ping"));
  r.Group("/api").POST("/items/:id", Echo("x"));
  r.Any("/all", Echo("all"));
  auto routes = r.Routes();
  // Any adds one entry per method. This is an ASSERT because the indexing below needs the entries
  // to exist.
  ASSERT_EQ(routes.size(), 2u + kMethodCount);
  EXPECT_EQ(routes[0].method, "GET");
  EXPECT_EQ(routes[0].path, "/_/ping");
  EXPECT_EQ(routes[1].method, "POST");
  EXPECT_EQ(routes[1].path, "/api/items/:id");
  std::vector<std::string> anyMethods;
  for (std::size_t i = 2; i < routes.size(); ++i) {
    EXPECT_EQ(routes[i].path, "/all");
    anyMethods.push_back(routes[i].method);
  }
  EXPECT_EQ(anyMethods, (std::vector<std::string>{"GET", "POST", "PUT", "PATCH", "HEAD", "OPTIONS", "DELETE",
                                                  "CONNECT", "TRACE"}));
}

TEST(Router, DispatchingAgainRunsTheNewRouteAndStopsTheOldChain) {
  std::vector<std::string> trace;
  Router r;
  r.Use([&trace](Context& c) {
    trace.push_back("mw keys=" + std::to_string(c.Keys().size()));
    c.Set("seen", 1);
    c.Next();
  });
  r.GET("/old/:id", [&](Context& c) {
    // ASSERT_TRUE is allowed because the lambda returns void; a failure leaves only this handler,
    // not the test.
    ASSERT_TRUE(c.request().SetTarget("/new/" + std::string(c.Param("id"))));
    // The inner dispatch starts with empty keys, so the middleware runs a second time and records
    // "keys=0" again although it had set "seen".
    r.Dispatch(c);
    c.Abort();
    // The parameters now come from the new route; its id is 5 too, since the target was built from
    // the old one.
    trace.push_back("old after, id=" + std::string(c.Param("id")));
  });
  r.GET("/new/:id", [&trace](Context& c) {
    trace.push_back("new " + std::string(c.Param("id")));
    c.String(200, "moved");
  });
  Result got = Send(r, "GET", "/old/5");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "moved");
  EXPECT_EQ(trace, (std::vector<std::string>{"mw keys=0", "mw keys=0", "new 5", "old after, id=5"}));
}

}  // namespace
}  // namespace common::http
