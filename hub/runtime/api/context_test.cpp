/*
 * Exercises the request view end to end: each test registers handlers on an engine, sends HTTP
 * text to it through a server and checks the answer. The tests cover writing answers, reading
 * request data and stored values, and binding JSON bodies to a record. Handlers that read the
 * request report what they saw in the response body, where the test compares it. Routes are
 * registered before the first request, which is also what starts the server.
 */
#include "hub/runtime/api/context.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/http/test_client.hpp"
#include "hub/pkg/api/response/response.hpp"
#include "hub/runtime/api/test_support.hpp"

namespace hub::api {
namespace {

using common::http::testing::RequestText;
using common::http::testing::TestClient;
using common::http::testing::TestResponse;

// GoogleTest builds a new fixture for each test, so routes do not carry over from one to another.
// Members are destroyed in reverse order, so the server goes before this fixture's hold on the
// engine and the logger.
class ContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<testing::CaptureLogger>();
    engine_ = NewEngine(log_);
  }

  TestResponse Do(std::string_view method, std::string_view target,
                  std::vector<std::pair<std::string, std::string>> headers = {}, std::string_view body = {}) {
    // Started by the first call and reused by later ones in the same test; each call opens its own
    // client.
    if (!server_) server_ = testing::Serve(engine_);
    TestClient client(server_->Port());
    EXPECT_TRUE(client.Send(RequestText(method, target, std::move(headers), body)));
    auto r = client.Read();
    EXPECT_TRUE(r) << target;
    // A failed read is recorded without ending the test, and the empty answer then goes through
    // the caller's own checks.
    return r.value_or(TestResponse{});
  }

  std::shared_ptr<testing::CaptureLogger> log_;
  std::shared_ptr<Engine> engine_;
  std::unique_ptr<common::http::Server> server_;
};

TEST_F(ContextTest, Renderers) {
  struct Case {
    std::string name;
    HandlerFunc render;
    int status;
    std::string type;
    std::string body;
  };
  const Case cases[] = {
      {"json",
       [](Context& c) {
         // The object keeps its keys sorted, so "a" comes out before "b" although it is given
         // second.
         c.JSON(201, H{{"b", "<a&b>"}, {"a", 1.0}, {"c", 2.5}});
       },
       201, "application/json; charset=utf-8", R"({"a":1,"b":"\u003ca\u0026b\u003e","c":2.5})"},
      {"purejson",
       [](Context& c) {
         // The handler's text ends in a literal backslash and u003c. Encoding doubles that
         // backslash, and the pair has to survive while the real escapes are undone.
         c.PureJSON(200, H{{"b", "<a&b> \\u003c"}, {"a", 1.0}});
       },
       200, "application/json; charset=utf-8", "{\"a\":1,\"b\":\"<a&b> \\\\u003c\"}\n"},
      {"nocontent",
       [](Context& c) {
         // The value is dropped for this status, yet the content type still goes out.
         c.JSON(204, H{{"a", 1}});
       },
       204, "application/json; charset=utf-8", ""},
      {"obj",
       [](Context& c) {
         response::Obj r = response::Success;
         auto [status, obj] = r.H(H{{"n", 1}});
         c.JSON(status, obj);
       },
       200, "application/json; charset=utf-8", R"({"code":0,"message":"Success.","data":{"n":1}})"},
      {"string", [](Context& c) { c.String(200, "100% {} bare"); }, 200, "text/plain; charset=utf-8",
       "100% {} bare"},
      {"format", [](Context& c) { c.String(400, "{} of {}", 1, "two"); }, 400, "text/plain; charset=utf-8",
       "1 of two"},
      {"status", [](Context& c) { c.Status(202); }, 202, "", ""},
  };
  for (const auto& tc : cases) engine_->GET("/" + tc.name, tc.render);
  for (const auto& tc : cases) {
    auto r = Do("GET", "/" + tc.name);
    EXPECT_EQ(r.status, tc.status) << tc.name;
    EXPECT_EQ(r.Header("Content-Type"), tc.type) << tc.name;
    EXPECT_EQ(r.body, tc.body) << tc.name;
  }
}

TEST_F(ContextTest, RequestAccessorsAndStore) {
  engine_->POST("/in/:id", [](Context& c) {
    c.Set("text", std::string("t"));
    c.Set("number", 7);
    H out;
    out["param"] = c.Param("id");
    out["missingParam"] = c.Param("nope");
    out["query"] = c.GetQuery("q") ? std::string(*c.GetQuery("q")) : "absent";
    out["emptyQuery"] = c.GetQuery("e") ? std::string(*c.GetQuery("e")) : "absent";
    out["missingQuery"] = c.GetQuery("m") ? "present" : "absent";
    out["default"] = c.DefaultQuery("m", "20");
    out["header"] = c.GetHeader("x-custom");
    out["contentType"] = c.ContentType();
    out["cookie"] = c.Cookie("session").value_or("none");
    auto noCookie = c.Cookie("other");
    out["noCookie"] = noCookie ? std::string("found") : noCookie.error();
    // Reading a stored value as the wrong type gives 0 or an empty text, not a failure.
    out["intOfText"] = c.GetInt("text");
    out["stringOfInt"] = c.GetString("number");
    out["int"] = c.GetInt("number");
    out["keys"] = c.Keys().size();
    c.SetParams({{"id", "replaced"}});
    out["setParam"] = c.Param("id");
    c.Header("X-Gone", "1");
    c.Header("X-Gone", "");
    c.Header("X-Kept", "yes");
    c.SetCookie("token", "a b", 60, "", "", false, true);
    c.JSON(200, out);
  });
  auto r = Do(
      "POST", "/in/42?q=a+b&e=",
      {{"X-Custom", "v"}, {"Content-Type", "application/json; charset=utf-8"}, {"Cookie", "session=s%201"}},
      "{}");
  EXPECT_EQ(r.status, 200);
  // Both sides are parsed, so key order and spacing do not count.
  EXPECT_EQ(nlohmann::json::parse(r.body), nlohmann::json::parse(R"({
    "param":"42","missingParam":"","query":"a b","emptyQuery":"","missingQuery":"absent","default":"20",
    "header":"v","contentType":"application/json","cookie":"s 1","noCookie":"http: named cookie not present",
    "intOfText":0,"stringOfInt":"","int":7,"keys":2,"setParam":"replaced"})"));
  EXPECT_FALSE(r.HasHeader("X-Gone"));
  EXPECT_EQ(r.Header("X-Kept"), "yes");
  EXPECT_EQ(r.Header("Set-Cookie"), "token=a+b; Path=/; Max-Age=60; HttpOnly");
}

struct Device {
  std::string name;
  int port = 0;
  static auto Binding() {
    using namespace common::http::binding;
    // Only the name is required, at 1 to 8 characters. The port's minimum does not make it
    // required: the /bind case without one still passes.
    return Record(Field("name", &Device::name, Required, Length(1, 8)), Field("port", &Device::port, Min(1)));
  }
};

TEST_F(ContextTest, Binding) {
  engine_->POST("/should", [](Context& c) {
    Device d;
    auto first = c.ShouldBindJSON(d);
    auto again = c.ShouldBindJSON(d);  // the kept body decodes again
    if (!first) return c.String(422, "should: " + first.error());
    c.String(200, "{} {} {}", d.name, d.port, again.has_value());
  });
  engine_->POST("/bind", [](Context& c) {
    Device d;
    if (auto bound = c.Bind(d); !bound) {
      c.String(500, "after bind: " + bound.error());  // goes out under the 400 already fixed
      return;
    }
    c.String(200, d.name);
  });
  struct Case {
    std::string target;
    std::string body;
    int status;
    std::string answer;
  };
  // The first body shows that field names match without regard to case and that unknown members
  // are ignored; in the last, the name has 12 characters against a limit of 8.
  const Case cases[] = {
      {"/should", R"({"Name":"gw","port":502,"extra":true})", 200, "gw 502 true"},
      {"/should", R"({"port":502})", 422, R"(should: field "name" is required)"},
      {"/should", R"({"name":"gw",)", 422, "should: "},
      {"/bind", R"({"name":"gw"})", 200, "gw"},
      {"/bind", R"({"name":"far too long"})", 400, "after bind: field \"name\""},
  };
  for (const auto& tc : cases) {
    auto r = Do("POST", tc.target, {{"Content-Type", "application/json"}}, tc.body);
    EXPECT_EQ(r.status, tc.status) << tc.body;
    // Compared as a prefix, so a case can leave out the rest of an error text.
    EXPECT_TRUE(r.body.starts_with(tc.answer)) << r.body;
  }
}

}  // namespace
}  // namespace hub::api
