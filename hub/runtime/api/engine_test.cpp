/*
 * Tests the HTTP engine mostly from the outside. A fixture test registers routes on a fresh
 * engine, sends real requests over a local socket and compares status, body, headers and captured
 * log lines. Path joining, registration faults and body planning are checked by direct calls, with
 * no socket. Registration and requests write to the same logger, so exact log checks depend on
 * when a test clears it.
 */
#include "hub/runtime/api/engine.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>

#include "common/http/test_client.hpp"
#include "common/testing/tempdir.hpp"
#include "hub/pkg/api/response/response.hpp"
#include "hub/pkg/server/errors.hpp"
#include "hub/runtime/api/context.hpp"
#include "hub/runtime/api/http_error.hpp"
#include "hub/runtime/api/test_support.hpp"

namespace hub::api {
namespace {

using common::http::testing::RequestText;
using common::http::testing::TestClient;
using common::http::testing::TestResponse;
using testing::CaptureLogger;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::MaskHTTPLine;
using ::testing::Not;

using Headers = std::vector<std::pair<std::string, std::string>>;

// Googletest builds a new fixture for each test, so routes and log entries do not carry over.
// Members are destroyed in reverse order: server_ is declared last and therefore goes before the
// engine and logger it works with.
class EngineTest : public ::testing::Test {
 protected:
  // server_ stays null here, which leaves a test free to register its routes before serving
  // begins.
  void SetUp() override {
    log_ = std::make_shared<CaptureLogger>();
    engine_ = NewEngine(log_);
  }

  // Do calls this on demand. A test calls it directly when it opens its own connections and needs
  // the port first.
  void Start() { server_ = testing::Serve(engine_); }

  // One request on a connection of its own.
  TestResponse Do(std::string_view method, std::string_view target, Headers headers = {},
                  std::string_view body = {}) {
    // The first request starts the server and later ones reuse it, so all requests of a test reach
    // the same engine.
    if (!server_) Start();
    TestClient client(server_->Port());
    EXPECT_TRUE(client.Send(RequestText(method, target, std::move(headers), body)));
    // An answer to HEAD may announce a length but carries no body. The reader has to know the
    // method, or it would wait for bytes that do not come.
    auto response = client.Read(std::chrono::seconds(5), method == "HEAD");
    EXPECT_TRUE(response) << method << " " << target;
    // A failed read is already recorded by the check above. The empty response lets the caller's
    // own comparisons run without touching a missing value.
    return response.value_or(TestResponse{});
  }

  // Time and latency differ on each run, so they are replaced by <time> and <latency>; the rest of
  // the line can then be compared exactly.
  std::vector<std::string> HTTPLines() const {
    std::vector<std::string> out;
    for (const auto& line : log_->With("[HTTP] ")) out.push_back(MaskHTTPLine(line));
    return out;
  }

  std::shared_ptr<CaptureLogger> log_;
  std::shared_ptr<Engine> engine_;
  std::unique_ptr<common::http::Server> server_;
};

// The closure owns its text, so the handler can run long after the argument of the registering
// call is gone.
HandlerFunc Answer(std::string text) {
  return [text = std::move(text)](Context& c) { c.String(200, text); };
}

// Checks one set of registrations twice: first by the lines they log, then by requests that must
// reach each handler.
TEST_F(EngineTest, RegistrationLinesAndRoutePaths) {
  common::testing::TempDir dir;
  common::testing::WriteFile(dir / "a.png", "PNG");
  auto fs = std::make_shared<DirFS>(dir.path());

  // Without a leading slash the line logged for this route shows the path as given, yet the route
  // answers at /_/ping.
  engine_->GET("_/ping", Answer("ping"));
  engine_->POST("/items", Answer("post items"));
  engine_->PUT("/items", Answer("put items"));
  engine_->PATCH("/items", Answer("patch items"));
  engine_->DELETE("/items", Answer("delete items"));
  engine_->HEAD("/items", Answer("head items"));
  engine_->Any("/any", Answer("any"));
  engine_->StaticFS("/_/device-images", fs);
  auto devices = engine_->Group("/dm-api/v1/devices");
  // An empty relative path registers the group's prefix itself, with no slash added at the end.
  devices->GET("", Answer("list"));
  devices->GET("/:deviceId", [](Context& c) { c.String(200, "device {}", c.Param("deviceId")); });
  // A group prefix may hold a parameter, and the handler of the nested route still reads it. The
  // join supplies the slash missing before "jobs".
  devices->Group("/:deviceId")->DELETE("jobs", [](Context& c) {
    c.String(200, "jobs of {}", c.Param("deviceId"));
  });
  // The folder lies on the same level as :deviceId. A GET for files/a.png must reach the folder,
  // while d-7 goes to the parameter route.
  devices->StaticFS("files", fs);
  // The prefix ends in a slash here; joining "enroll" to it must not double the slash.
  auto dps = engine_->Group("/dps-api/v1/devices/");
  dps->POST("enroll", Answer("enroll"));

  // Compared before the first request, because requests add [API] lines of their own. Paths are
  // padded to 25 characters: "/dm-api/v1/devices/files" has 24 and gets one space, while the 28 of
  // "/dm-api/v1/devices/:deviceId" run on without padding.
  EXPECT_THAT(log_->Messages(),
              ElementsAre("[API] GET    _/ping                   ",  //
                          "[API] POST   /items                   ",  //
                          "[API] PUT    /items                   ",  //
                          "[API] PATCH  /items                   ",  //
                          "[API] DELETE /items                   ",  //
                          "[API] HEAD   /items                   ",  //
                          "[API] ANY    /any                     ",  //
                          "[API] STATIC /_/device-images         ",  //
                          "[API] GET    /dm-api/v1/devices       ",  //
                          "[API] GET    /dm-api/v1/devices/:deviceId",
                          "[API] DELETE /dm-api/v1/devices/:deviceId/jobs",
                          "[API] STATIC /dm-api/v1/devices/files ",  //
                          "[API] POST   /dps-api/v1/devices/enroll"));

  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string body;
  };
  // HEAD reaches its own handler but shows an empty body. OPTIONS and TRACE show that Any covers
  // more than the methods with a registration function of their own.
  const Case cases[] = {
      {"GET", "/_/ping", 200, "ping"},
      {"POST", "/items", 200, "post items"},
      {"PUT", "/items", 200, "put items"},
      {"PATCH", "/items", 200, "patch items"},
      {"DELETE", "/items", 200, "delete items"},
      {"HEAD", "/items", 200, ""},
      {"GET", "/any", 200, "any"},
      {"OPTIONS", "/any", 200, "any"},
      {"TRACE", "/any", 200, "any"},
      {"GET", "/_/device-images/a.png", 200, "PNG"},
      {"GET", "/dm-api/v1/devices", 200, "list"},
      {"GET", "/dm-api/v1/devices/d-7", 200, "device d-7"},
      {"DELETE", "/dm-api/v1/devices/d-7/jobs", 200, "jobs of d-7"},
      {"GET", "/dm-api/v1/devices/files/a.png", 200, "PNG"},
      {"POST", "/dps-api/v1/devices/enroll", 200, "enroll"},
  };
  for (const auto& tc : cases) {
    auto r = Do(tc.method, tc.target);
    EXPECT_EQ(r.status, tc.status) << tc.method << " " << tc.target;
    EXPECT_EQ(r.body, tc.body) << tc.method << " " << tc.target;
  }
}

// Bad registrations fail at once with an exception instead of replacing a route or waiting for a
// request to show the problem.
TEST_F(EngineTest, RegistrationFaultsThrow) {
  engine_->GET("/a", Answer("a"));
  EXPECT_THROW(engine_->GET("/a", Answer("again")), std::invalid_argument);
  // A static prefix has to be literal. A named parameter is refused here, and a wildcard given
  // through a group is refused below.
  EXPECT_THROW(engine_->StaticFS("/files/:name", std::make_shared<DirFS>("/nonexistent")),
               std::invalid_argument);
  EXPECT_THROW(engine_->Group("/g")->StaticFS("*rest", std::make_shared<DirFS>("/nonexistent")),
               std::invalid_argument);
}

// An empty relative path leaves "/a" as it is. Otherwise dot segments and doubled slashes are
// resolved and a slash ending the relative part is kept: "/a" with "./b//c/" gives "/a/b/c/", and
// "/a" with "../b" climbs to "/b".
TEST(JoinPaths, JoinsCleansAndKeepsATrailingSlash) {
  struct Case {
    std::string absolute, relative, want;
  };
  const Case cases[] = {
      {"/a", "b/", "/a/b/"},        {"/a", "", "/a"},
      {"/", "_/ping", "/_/ping"},   {"/dps-api/v1/devices/", "enroll", "/dps-api/v1/devices/enroll"},
      {"/a/", "/b", "/a/b"},        {"/a", "../b", "/b"},
      {"/a", "./b//c/", "/a/b/c/"}, {"/dm-api/v1/devices", "/:deviceId", "/dm-api/v1/devices/:deviceId"},
  };
  for (const auto& tc : cases) EXPECT_EQ(joinPaths(tc.absolute, tc.relative), tc.want) << tc.relative;
}

TEST_F(EngineTest, PingThroughTheMiddlewareWithExactLogLines) {
  engine_->GET("_/ping", [](Context& c) { c.JSON(200, H{{"message", "pong"}}); });
  // Drops the line logged by the registration, so that only entries caused by requests are counted
  // below.
  log_->Clear();

  auto r = Do("GET", "/_/ping");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"message":"pong"})");
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  r = Do("GET", "/x?a=1");
  EXPECT_EQ(r.status, 404);

  // Two entries for each of the two requests: one [API] line and one [HTTP] line, for the 404 as
  // well. The [API] line leaves the query out, so "/x?a=1" appears there as "/x", while the [HTTP]
  // line keeps it.
  EXPECT_THAT(log_->Messages(), ::testing::SizeIs(4));
  EXPECT_THAT(log_->With("[API] "), ElementsAre("[API] GET    /_/ping                  ",
                                                "[API] GET    /x                       "));
  EXPECT_THAT(HTTPLines(),
              ElementsAre("[HTTP] <time> | 200 | <latency> |       127.0.0.1 | GET      \"/_/ping\"\n",
                          "[HTTP] <time> | 404 | <latency> |       127.0.0.1 | GET      \"/x?a=1\"\n"));
  // An unknown path is ordinary traffic: even the 404 stays at Info.
  for (const auto& e : log_->Entries()) EXPECT_EQ(e.level, logging::Level::Info) << e.message;
}

TEST_F(EngineTest, RequestLinesEscapeWhatTheClientChose) {
  log_->Clear();
  // %0A decodes to a line break in the path: it must not start a line.
  auto r = Do("GET", "/a%0A[INFO]%20forged%22");
  EXPECT_EQ(r.status, 404);
  // Only control characters are escaped in this line, so the quote stays bare. Padding is counted
  // after escaping: the line break has become two characters, the path has 18 in all, and 7 spaces
  // fill it to 25. In the [HTTP] line the path is quoted, so there the quote is escaped too.
  EXPECT_THAT(log_->With("[API] "), ElementsAre("[API] GET    /a\\n[INFO] forged\"       "));
  EXPECT_THAT(
      HTTPLines(),
      ElementsAre(
          "[HTTP] <time> | 404 | <latency> |       127.0.0.1 | GET      \"/a\\n[INFO] forged\\\"\"\n"));
}

TEST_F(EngineTest, UnknownPathsAndTrailingSlashRedirects) {
  engine_->GET("/_/ping", Answer("pong"));
  engine_->POST("/items", Answer("posted"));
  // Registered with the slash, to test the redirect in the other direction, from /dir to /dir/.
  engine_->GET("/dir/", Answer("dir"));
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string body;
    std::string location;
    bool logged;  // by the request logger
  };
  // A path that differs from a route only by its last slash is redirected, with the query carried
  // over. GET gets 301; POST gets 307, which obliges the client to repeat the same method and
  // body.
  const Case cases[] = {
      {"GET", "/nope", 404, "404 page not found", "", true},
      {"POST", "/_/ping", 404, "404 page not found", "", true},  // no 405
      {"GET", "/_/ping/", 301, "", "/_/ping", false},
      {"GET", "/_/ping/?a=1", 301, "", "/_/ping?a=1", false},
      {"POST", "/items/", 307, "", "/items", false},
      {"GET", "/dir", 301, "", "/dir/", false},
  };
  for (const auto& tc : cases) {
    // Each case counts request lines from zero.
    log_->Clear();
    auto r = Do(tc.method, tc.target);
    EXPECT_EQ(r.status, tc.status) << tc.target;
    EXPECT_EQ(r.body, tc.body) << tc.target;
    EXPECT_EQ(r.Header("Location"), tc.location) << tc.target;
    if (tc.status == 404) {
      EXPECT_EQ(r.Header("Content-Type"), "text/plain") << tc.target;
    }
    // Redirects leave no request line, unlike the 404 answers, which leave exactly one.
    EXPECT_EQ(log_->With("[HTTP] ").size(), tc.logged ? 1u : 0u) << tc.target;
  }
}

// Each case raises a different kind of value in a handler. The test then checks the rendered
// answer, what was logged, that credentials stay out of the log, and that the connection survives.
TEST_F(EngineTest, EveryKindOfRaisedValue) {
  struct Case {
    std::string name;
    std::function<void(Context&)> raise;
    int status;
    std::string body;
    std::string logged;  // the raised value's text in the fault's log entry; empty: no entry
  };
  const Case cases[] = {
      {"text", [](Context&) { throw TextError("device busy"); }, 417,
       R"({"error":{"code":500,"message":"device busy"}})", ""},
      {"string", [](Context&) { throw std::string("plain <text>"); }, 417,
       R"({"error":{"code":500,"message":"plain \u003ctext\u003e"}})", ""},
      {"cstring", [](Context&) { throw "literal"; }, 417, R"({"error":{"code":500,"message":"literal"}})",
       ""},
      {"obj",
       [](Context&) {
         // Works on a copy, so the data added for this answer does not go into the predefined
         // object that other code shares.
         response::Obj r = response::InvalidInput;
         throw r.WithData({{"field", "name"}});
       },
       400, R"({"code":100000001,"message":"Invalid input.","data":{"field":"name"}})", ""},
      {"predefined", [](Context&) { throw response::DeviceNotFound; }, 500,
       R"({"code":213000001,"message":""})", ""},
      {"httperror", [](Context&) { server::HTTPErrorItemNotFound("device {} not found", "d-1"); }, 404,
       R"({"error":{"code":404,"message":"device d-1 not found"}})", ""},
      {"unauthorized", [](Context&) { server::HTTPErrorUnauthorized("invalid token"); }, 401,
       R"({"error":{"code":401,"message":"invalid token"}})", ""},
      {"bind",
       [](Context& c) {
         // The request carries only q=1, so the required field "name" is missing and Bind returns
         // false.
         struct In {
           std::string name;
           static auto Binding() {
             using namespace common::http::binding;
             return Record(Field("name", &In::name, Required));
           }
         } in;
         if (!c.Bind(in)) server::HTTPErrorBadRequest("invalid input, err: name");
       },
       400, R"({"error":{"code":400,"message":"invalid input, err: name"}})", ""},
      {"committed",
       [](Context& c) {
         // This sends the head with 202 before the raise. The status can no longer change, so the
         // error JSON is appended to "partial" and the client sees both in one body.
         c.String(202, "partial");
         server::HTTPErrorForbidden("forbidden");
       },
       202, R"(partial{"error":{"code":403,"message":"forbidden"}})", ""},
      {"runtime", [](Context&) { throw std::runtime_error("db gone"); }, 500,
       R"({"message":"internal error"})", "db gone"},
      {"panic", [](Context&) { throw logging::PanicError("panicked here"); }, 500,
       R"({"message":"internal error"})", "panicked here"},
      {"index",
       [](Context&) {
         // at(3) on an empty vector throws std::out_of_range. The text expected for the log is the
         // wording of libstdc++, so this case is tied to that library.
         std::vector<int> none;
         (void)none.at(3);
       },
       500, R"({"message":"internal error"})", "vector::_M_range_check"},
      {"int", [](Context&) { throw 42; }, 500, R"({"message":"internal error"})", "exception of type int"},
  };
  // The case name doubles as the last path segment, so it must be unique: a second route with the
  // same path would throw.
  for (const auto& tc : cases) engine_->GET("/raise/" + tc.name, tc.raise);
  engine_->GET("/ok", Answer("still serving"));
  Start();

  for (const auto& tc : cases) {
    log_->Clear();
    // Do would open a new connection for each request. This client is kept so that a second
    // request can follow the raise on the same one.
    TestClient client(server_->Port());
    // Both values contain "secret", which the check further down searches for in the logged
    // request.
    Headers headers = {{"Authorization", "Bearer secret-token"},
                       {"Cookie", "authorization-http=Bearer%20secret"}};
    ASSERT_TRUE(client.Send(RequestText("GET", "/raise/" + tc.name + "?q=1", headers)));
    auto r = client.Read();
    ASSERT_TRUE(r) << tc.name;
    EXPECT_EQ(r->status, tc.status) << tc.name;
    EXPECT_EQ(r->body, tc.body) << tc.name;
    // After the head went out (a failed Bind fixes it at 400) the type stays as it was.
    std::string type = tc.name == "committed" ? "text/plain; charset=utf-8"
                       : tc.name == "bind"    ? ""
                                              : "application/json; charset=utf-8";
    EXPECT_EQ(r->Header("Content-Type"), type) << tc.name;
    EXPECT_TRUE(log_->With("[HTTP] ").empty()) << tc.name << ": a raise leaves no request line";
    // The [API] line is present although the handler raised, so a failed request can still be
    // traced by its path.
    EXPECT_EQ(log_->With("[API] GET    /raise/").size(), 1u) << tc.name;

    // Raised values with an answer of their own leave no Error entry. Only the kinds answered with
    // "internal error" are logged, and exactly once.
    auto errors = log_->AtLevel(logging::Level::Error);
    if (tc.logged.empty()) {
      EXPECT_TRUE(errors.empty()) << tc.name;
    } else {
      // Has to be an ASSERT, since the next line reads errors[0].
      ASSERT_EQ(errors.size(), 1u) << tc.name;
      const std::string& m = errors[0].message;
      // The entry opens with the request head, query included, with both credential values
      // replaced by an asterisk. It ends with the terminal sequence that resets colours, so later
      // output is not tinted.
      EXPECT_TRUE(m.starts_with("panic recovered:\n\nGET /raise/" + tc.name +
                                "?q=1 HTTP/1.1\r\nHost: localhost\r\nAuthorization: *\r\nCookie: *\r\n\r\n"))
          << m;
      EXPECT_THAT(m, HasSubstr(tc.logged));
      EXPECT_THAT(m, Not(HasSubstr("secret")));
      EXPECT_TRUE(m.ends_with("\x1b[0m")) << m;
    }

    // The same connection goes on serving.
    ASSERT_TRUE(client.Send(RequestText("GET", "/ok")));
    auto next = client.Read();
    ASSERT_TRUE(next) << tc.name;
    EXPECT_EQ(next->body, "still serving");
  }
}

// Each layer notes its name on the way in and again on the way out, so the trace shows both which
// middleware ran and how the layers nest.
TEST_F(EngineTest, MiddlewareRunsInsideRecoveryAndLoggerInOrderAdded) {
  std::mutex mutex;
  std::vector<std::string> trace;
  // Handlers run while serving and the test body reads the trace, so both sides take the mutex.
  auto note = [&](std::string what) {
    std::lock_guard lock(mutex);
    trace.push_back(std::move(what));
  };
  auto step = [&](std::string name) {
    // name is a parameter of step and is gone once step returns, so it is captured by value. The
    // references to note and the trace stay valid because they live in the test body.
    return [&, name](Context& c) {
      note(name);
      // Raising before Next skips the handler and this layer's "after" note. The exception also
      // passes through the Next call of m1, which is why the denied case traces only m1 and m2.
      if (c.GetHeader("X-Deny") == name) server::HTTPErrorForbidden("denied by {}", name);
      c.Next();
      note(name + " after");
    };
  };
  auto handler = [&](std::string name) {
    return [&, name](Context& c) {
      note(name);
      c.String(200, name);
    };
  };
  engine_->GET("/before", handler("before"));
  // Created before Use, so this group keeps the chain without middleware, even for the route added
  // to it later.
  auto early = engine_->Group("/early");
  engine_->Use({step("m1"), step("m2")});
  // An empty list is accepted and changes nothing.
  engine_->Use({});
  engine_->GET("/after", handler("after"));
  early->GET("/x", handler("early"));
  engine_->Group("/late")->GET("/x", handler("late"));

  struct Case {
    std::string target;
    Headers headers;
    int status;
    std::vector<std::string> trace;
  };
  // What counts is the chain at the time a route or its group was created. An unknown path has no
  // route but still passes both middlewares, since Use applies to the 404 answer too.
  const Case cases[] = {
      {"/before", {}, 200, {"before"}},
      {"/early/x", {}, 200, {"early"}},
      {"/after", {}, 200, {"m1", "m2", "after", "m2 after", "m1 after"}},
      {"/late/x", {}, 200, {"m1", "m2", "late", "m2 after", "m1 after"}},
      {"/unknown", {}, 404, {"m1", "m2", "m2 after", "m1 after"}},
      // A raise in a middleware is rendered by the recovery layer around it.
      {"/after", {{"X-Deny", "m2"}}, 403, {"m1", "m2"}},
  };
  for (const auto& tc : cases) {
    {
      // The lock has its own block because it must be released before Do. Otherwise the handler
      // would wait for the mutex while the test waits for the answer.
      std::lock_guard lock(mutex);
      trace.clear();
    }
    log_->Clear();
    auto r = Do("GET", tc.target, tc.headers);
    EXPECT_EQ(r.status, tc.status) << tc.target;
    std::lock_guard lock(mutex);
    EXPECT_EQ(trace, tc.trace) << tc.target;
    // The raise with 403 leaves no request line; each of the other cases leaves one.
    EXPECT_EQ(log_->With("[HTTP] ").size(), tc.status == 403 ? 0u : 1u) << tc.target;
  }
}

TEST_F(EngineTest, ProxyDispatchesTheRewrittenRequestAgain) {
  // Counts runs of the route that first matched. It must stay at zero, which shows that the second
  // dispatch takes the place of the original handler.
  std::atomic<int> oldHandlerRuns{0};
  engine_->GET("/new/:id", [](Context& c) {
    c.JSON(200, H{{"id", c.Param("id")}, {"key", c.GetString("k")}, {"path", c.Request().path()}});
  });
  // Added after /new/:id and before /old/:id, so only the old route carries this middleware.
  engine_->Use({[this](Context& c) {
    std::string_view path = c.Request().path();
    if (!path.starts_with("/old/")) return;
    c.Set("k", std::string("set before"));
    // For "/old/7", substr(5) leaves "7" and the target becomes "/new/7". The new target is a
    // string of its own, complete before SetTarget changes the request.
    ASSERT_TRUE(c.Request().SetTarget("/new/" + std::string(path.substr(5))));
    engine_->Proxy(c);
  }});
  engine_->GET("/old/:id", [&](Context& c) {
    ++oldHandlerRuns;
    c.String(200, "old");
  });

  // One request yields two request lines. The inner dispatch ends first and is logged first as
  // /new/7; the outer line still names /old/7 although the target was rewritten.
  auto r = Do("GET", "/old/7");
  EXPECT_EQ(r.status, 200);
  // Path parameters and stored keys start afresh for the second dispatch.
  EXPECT_EQ(r.body, R"({"id":"7","key":"","path":"/new/7"})");
  EXPECT_EQ(oldHandlerRuns, 0);
  // The second dispatch passes the logger too.
  EXPECT_THAT(HTTPLines(),
              ElementsAre("[HTTP] <time> | 200 | <latency> |       127.0.0.1 | GET      \"/new/7\"\n",
                          "[HTTP] <time> | 200 | <latency> |       127.0.0.1 | GET      \"/old/7\"\n"));
}

TEST_F(EngineTest, StaticFilesNeverLeaveTheirFolder) {
  common::testing::TempDir dir;
  std::filesystem::create_directories(dir / "img");
  common::testing::WriteFile(dir / "img/a.png", "PNG");
  // Placed beside the served folder, one level up. The file exists, so a 404 for it shows that the
  // path was refused and not merely that nothing was there.
  common::testing::WriteFile(dir / "secret", "SECRET");
  engine_->StaticFS("/_/device-images", std::make_shared<DirFS>(dir / "img"));

  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string body;
    std::string type;
  };
  // The climbing paths differ in where the dots or the slash are percent-encoded, so refusal must
  // hold after decoding too. The bare folder gives 404 instead of a listing, and a missing file
  // gets an empty body, unlike the text sent for an unknown route.
  const Case cases[] = {
      {"GET", "/_/device-images/a.png", 200, "PNG", "image/png"},
      {"HEAD", "/_/device-images/a.png", 200, "", "image/png"},
      {"GET", "/_/device-images/missing.png", 404, "", ""},
      {"GET", "/_/device-images/", 404, "", ""},
      {"GET", "/_/device-images/../secret", 404, "", ""},
      {"GET", "/_/device-images/%2e%2e/secret", 404, "", ""},
      {"GET", "/_/device-images/..%2fsecret", 404, "", ""},
  };
  for (const auto& tc : cases) {
    auto r = Do(tc.method, tc.target);
    EXPECT_EQ(r.status, tc.status) << tc.target;
    EXPECT_EQ(r.body, tc.body) << tc.target;
    EXPECT_EQ(r.Header("Content-Type"), tc.type) << tc.target;
  }
}

// Serves the files of a folder for request paths under a prefix.
class FolderSite final : public ServeFileSystem {
 public:
  // Members are initialised in the order they are declared: files_ copies root first, then root_
  // takes it by move. With the two declarations swapped, files_ would be built from a moved-from
  // path.
  explicit FolderSite(std::filesystem::path root) : files_(root), root_(std::move(root)) {}
  std::expected<File, std::string> Open(std::string_view name) const override { return files_.Open(name); }
  bool Exists(std::string_view prefix, std::string_view path) const override {
    if (!path.starts_with(prefix)) return false;
    std::string rest(path.substr(prefix.size()));
    // A folder request stands for its index page: with prefix "/ui", the path "/ui/" leaves "/"
    // and becomes "/index.html", and "/ui" alone becomes "index.html".
    if (rest.empty() || rest.back() == '/') rest += "index.html";
    // Opening the file is the test itself; the opened file is dropped again at once.
    return files_.Open(rest).has_value();
  }

 private:
  DirFS files_;
  std::filesystem::path root_;
};

TEST_F(EngineTest, WebFSServesBeforeRoutesAndLetsOtherRequestsThrough) {
  common::testing::TempDir dir;
  common::testing::WriteFile(dir / "index.html", "<html>");
  common::testing::WriteFile(dir / "app.js", "js");
  engine_->WebFS("/ui", std::make_shared<FolderSite>(dir.path()));
  // Competes with the file of the same name. The answer "js" instead of "route" shows that the
  // site is asked before the routes.
  engine_->GET("/ui/app.js", Answer("route"));
  engine_->GET("/api", Answer("api"));
  EXPECT_EQ(log_->Messages()[0], "[API] STATIC /ui                      ");

  struct Case {
    std::string target;
    int status;
    std::string body;
    std::string type;
  };
  // The index page answers both under its own name and for the folder, without a redirect. A file
  // the site lacks falls through to routing, hence the usual 404 text.
  const Case cases[] = {
      {"/ui/app.js", 200, "js", "text/javascript; charset=utf-8"},
      {"/ui/", 200, "<html>", "text/html; charset=utf-8"},
      {"/ui/index.html", 200, "<html>", "text/html; charset=utf-8"},
      {"/api", 200, "api", "text/plain; charset=utf-8"},
      {"/ui/missing.js", 404, "404 page not found", "text/plain"},
  };
  for (const auto& tc : cases) {
    log_->Clear();
    auto r = Do("GET", tc.target);
    EXPECT_EQ(r.status, tc.status) << tc.target;
    EXPECT_EQ(r.body, tc.body) << tc.target;
    EXPECT_EQ(r.Header("Content-Type"), tc.type) << tc.target;
    // Answers from the site pass the request logger just as routed ones do.
    EXPECT_EQ(log_->With("[HTTP] ").size(), 1u) << tc.target;
  }
}

TEST_F(EngineTest, ClientAddressFromALoopbackProxy) {
  engine_->GET("/ip", [](Context& c) { c.String(200, c.ClientIP()); });
  struct Case {
    Headers headers;
    std::string want;
  };
  const Case cases[] = {
      {{}, "127.0.0.1"},
      {{{"X-Forwarded-For", "203.0.113.9"}}, "203.0.113.9"},
      {{{"X-Real-IP", "198.51.100.4"}}, "198.51.100.4"},
      {{{"X-Forwarded-For", "not an address"}, {"X-Real-IP", "198.51.100.4"}}, "198.51.100.4"},
  };
  for (const auto& tc : cases) {
    log_->Clear();
    auto r = Do("GET", "/ip", tc.headers);
    EXPECT_EQ(r.body, tc.want);
    // The request line names the same address.
    auto lines = log_->With("[HTTP] ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr(" | " + std::string(15 - std::min<std::size_t>(15, tc.want.size()), ' ') +
                                    tc.want + " | GET "));
  }
}

}  // namespace
}  // namespace hub::api

namespace hub::api {
namespace {

// Asks the engine for its body plan directly, without a server. The large limit needs three things
// together: the method, the path and a multipart content type.
TEST(EnginePlanBody, OnlyMultipartUploadsToUploadRoutesAreLargeAndSpooled) {
  auto engine = NewEngine(std::make_shared<testing::CaptureLogger>());
  auto noop = [](Context&) {};
  engine->PUT("/databases/restore", noop);
  engine->POST("/devices/:id/firmware", noop);
  engine->POST("/roles", noop);
  // Uploads are allowed for a method and route pattern together, so a POST to this path stays at
  // the small limit.
  engine->AcceptUploads("PUT", "/databases/restore", "/srv/tmp/runtime");
  engine->AcceptUploads("POST", "/devices/:id/firmware", "/srv/tmp/devices");
  struct Case {
    std::string method, target, type;
    std::uint64_t limit;
    std::string spool;
  };
  // The media type is matched without regard to case or to the space after the semicolon.
  // "/devices/7f3a/firmware" fits the pattern with :id, while "/devices/firmware" lacks a segment
  // and does not.
  const Case cases[] = {
      {"PUT", "/databases/restore", "multipart/form-data; boundary=x", kUploadBodyLimit, "/srv/tmp/runtime"},
      {"PUT", "/databases/restore", "Multipart/Form-Data;boundary=x", kUploadBodyLimit, "/srv/tmp/runtime"},
      {"POST", "/devices/7f3a/firmware", "multipart/form-data; boundary=x", kUploadBodyLimit,
       "/srv/tmp/devices"},
      {"PUT", "/databases/restore", "application/json", kJSONBodyLimit, ""},
      {"PUT", "/databases/restore", "", kJSONBodyLimit, ""},
      {"PUT", "/databases/restore", "text/plain", kJSONBodyLimit, ""},
      {"POST", "/databases/restore", "multipart/form-data; boundary=x", kJSONBodyLimit, ""},
      {"POST", "/roles", "multipart/form-data; boundary=x", kJSONBodyLimit, ""},
      {"POST", "/roles", "application/json", kJSONBodyLimit, ""},
      {"POST", "/devices/firmware", "multipart/form-data; boundary=x", kJSONBodyLimit, ""},
      {"POST", "/auth", "application/json", kJSONBodyLimit, ""},
  };
  for (const auto& tc : cases) {
    // A fresh request for each case, so a content type added earlier cannot linger.
    common::http::Request request;
    request.SetMethod(tc.method);
    ASSERT_TRUE(request.SetTarget(tc.target));
    // An empty type stands for a request without the header, not for a header with an empty value.
    if (!tc.type.empty()) request.headers().Add("Content-Type", tc.type);
    auto plan = engine->PlanBody(request);
    EXPECT_EQ(plan.limit, tc.limit) << tc.method << " " << tc.target << " " << tc.type;
    EXPECT_EQ(plan.spoolDir.string(), tc.spool) << tc.method << " " << tc.target << " " << tc.type;
  }
  // Pins the small limit at 1,048,576 bytes, so a change to the constant has to be made here as
  // well.
  EXPECT_EQ(kJSONBodyLimit, 1024u * 1024u);
}

}  // namespace
}  // namespace hub::api
