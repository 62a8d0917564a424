/*
 * Sends real HTTP requests to an engine carrying the Sparkplug routes and compares status and body
 * with what a caller should see. The registry and task store come from a birth fixture, and a fake
 * MQTT client records what would have gone to the broker. A command is therefore checked at both
 * ends: the answer over HTTP and the topic and payload handed to the client. SetUp builds a new
 * server for each test, so tasks and sent messages do not carry over.
 */
#include "hub/zorv/remote/service/sparkplugb/routes.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <regex>

#include "common/http/test_client.hpp"
#include "hub/runtime/api/context.hpp"
#include "hub/runtime/api/engine.hpp"
#include "hub/runtime/api/test_support.hpp"
#include "nodeward/internal/app/sparkplug/message/topic.hpp"
#include "nodeward/internal/app/sparkplug/testing/birth_fixture.hpp"

namespace hub::remote::sparkplugb {
namespace {

namespace pb = org::eclipse::tahu::protobuf;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using namespace std::chrono_literals;

// The MQTT client as the routes see it: connected or not, and what it sent.
class Client final : public nodeward::message::Publisher {
 public:
  // Set by a test before it sends its requests; the handlers read it through IsConnected.
  bool connected = true;
  bool IsConnected() const override { return connected; }
  // Reports success without looking at `connected`. An empty Sent() in the broker-down test thus
  // shows that the command was refused before it got here.
  Outcome PublishAndWait(const std::string& topic, const std::string& payload, std::chrono::milliseconds,
                         std::string&) override {
    std::lock_guard lock(mu_);
    sent_.emplace_back(topic, payload);
    return Outcome::kSent;
  }
  std::vector<std::pair<std::string, std::string>> Sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  mutable std::mutex mu_;  // guards sent_
  std::vector<std::pair<std::string, std::string>> sent_;
};

struct Reply {
  int status = 0;
  std::string body;
};

class SparkplugbRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The product's routes share the /api/v1 group.
    engine_->Group("/api/v1")->GET("/healthz", [](api::Context& c) {
      c.JSON(200, api::H{{"status", "ok"}});
    });
    // The routes keep the address of client_ and references to the fixture's registry and store,
    // and all three kinds of log go to the fixture's one logger.
    RegisterRoutes(*engine_, &client_, f_.registry, f_.store, RouteLogs{f_.log, f_.log, f_.log});
    server_ = api::testing::Serve(engine_);
  }
  // Stops serving while the client, registry and store that the handlers refer to still exist; the
  // members are destroyed only afterwards.
  void TearDown() override { server_->Stop(); }

  // Makes one request on a connection of its own. With no answer within 10 s the reply keeps
  // status 0 and an empty body, which no case expects, so the caller's check fails.
  Reply Call(const std::string& method, const std::string& target, const std::string& body = "",
             const std::string& contentType = "application/json") {
    ::common::http::testing::TestClient client(server_->Port());
    std::vector<std::pair<std::string, std::string>> headers;
    // Requests without a body carry no Content-Type, whatever the argument says.
    if (!body.empty()) headers.emplace_back("Content-Type", contentType);
    EXPECT_TRUE(client.Send(::common::http::testing::RequestText(method, target, headers, body)));
    auto a = client.Read(10s);
    if (!a) return {};
    return {a->status, a->body};
  }

  nodeward::sparkplug::testing::BirthFixture f_{nodeward::help::Typing::kHub};
  Client client_;
  std::shared_ptr<api::Engine> engine_ = api::NewEngine(logging::New());
  std::unique_ptr<::common::http::Server> server_;
};

TEST_F(SparkplugbRoutesTest, AnswersTheHubsWay) {
  struct Case {
    std::string method, target, body;
    int status;
    std::string answer;  // a regular expression
    std::string contentType = "application/json";
  } cases[] = {
      {"HEAD", "/api/v1/health", "", 200, ""},
      {"GET", "/api/v1/healthz", "", 200, R"(\{"status":"ok"\})"},
      {"GET", "/api/v1/eon", "", 200,
       R"(\{"data":\{"groups":\[\{"id":"G","nodes":\[\{"id":"N","devices":null\}\]\}\]\}\})"},
      {"GET", "/api/v1/eon/G", "", 200, R"(\{"data":\[\{"id":"N"\}\]\})"},
      {"GET", "/api/v1/eon/X", "", 404, R"(\{"error":\{"code":404,"message":"The Group:X Not Found"\}\})"},
      {"GET", "/api/v1/eon/G/N2", "", 404,
       R"(\{"error":\{"code":404,"message":"The Node:N2 Not Found in Group:G"\}\})"},
      // The hub's typing: an Int8 field of all ones is unsigned.
      {"GET", "/api/v1/eon/G/N", "", 200, R"(\{"data":\{.*"small":\{[^}]*"value":4294967295.*)"},
      {"PUT", "/api/v1/metric", R"({"groupId":"G","nodeId":"N","name":"temp","value":9})", 200,
       R"(\{"data":"Command Submitted"\})"},
      {"PUT", "/api/v1/metric", "{nope", 400, R"(\{"error":\{"code":400,"message":"[^"]+"\}\})"},
      {"PUT", "/api/v1/metric", R"({"groupId":"G","nodeId":"N","name":"temp","value":9})", 400,
       R"(\{"error":\{"code":400,"message":"request Content-Type isn't application/json"\}\})", "text/plain"},
      {"POST", "/api/v1/task", R"({"groupId":"G","nodeId":"N","name":"temp","value":9})", 400,
       R"(\{"error":\{"code":400,"message":"request Content-Type isn't application/json"\}\})",
       "application/x-www-form-urlencoded"},
      {"PUT", "/api/v1/metric", R"({"groupId":"G","nodeId":"N","name":"temp"})", 400,
       R"(\{"error":\{"code":400,"message":"required field: groupId, nodeId, name, value"\}\})"},
      {"PUT", "/api/v1/metric", R"({"groupId":"G","nodeId":"N2","name":"temp","value":1})", 404,
       R"(\{"error":\{"code":404,"message":"The Node:N2 Not Found in Group:G"\}\})"},
      {"PUT", "/api/v1/metric", R"({"groupId":"G","nodeId":"N","name":"nope","value":1})", 400,
       R"(\{"error":\{"code":400,"message":"the metrics is not defined"\}\})"},
      {"POST", "/api/v1/task", R"({"groupId":"G","nodeId":"N2","name":"temp","value":1})", 404,
       R"(\{"error":\{"code":404,"message":"The Node:N2 Not Found in Group:G"\}\})"},
      {"GET", "/api/v1/task/x", "", 404, R"(\{"error":\{"code":404,"message":"task not found"\}\})"},
      {"GET", "/api/v1/task", "", 200, R"(\{"data":\{\}\})"},
      {"DELETE", "/api/v1/task", "", 204, ""},
  };
  // The cases run in order against the same server, and MatchesRegex has to match the whole body.
  // The order matters for GET /api/v1/task: both POST cases before it are refused, one for its
  // content type and one for the unknown node N2, so the store must still be empty.
  for (const auto& c : cases) {
    auto a = Call(c.method, c.target, c.body, c.contentType);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target << " " << c.body << ": " << a.body;
    EXPECT_THAT(a.body, MatchesRegex(c.answer)) << c.method << " " << c.target << " " << c.body;
  }
  // Only the one command that passed was sent.
  auto sent = client_.Sent();
  // Three commands in the table name the known node N and metric temp with the value 9. Two of
  // them are turned away for their content type, which leaves one message on the node's NCMD
  // topic.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, "spBv1.0/G/NCMD/N");
}

TEST_F(SparkplugbRoutesTest, ACommandValueOfMinusOneIsSentAsTheWholeUnsignedField) {
  auto a = Call("PUT", "/api/v1/metric", R"({"groupId":"G","nodeId":"N","name":"small","value":-1})");
  ASSERT_EQ(a.status, 200) << a.body;
  auto sent = client_.Sent();
  ASSERT_EQ(sent.size(), 1u);
  pb::Payload p;
  ASSERT_TRUE(p.ParseFromString(sent[0].second));
  ASSERT_EQ(p.metrics_size(), 1);
  EXPECT_EQ(p.metrics(0).name(), "small");
  // -1 in 32 bits is all ones, which the unsigned int_value reads as 2^32 - 1 = 4294967295. The
  // field is not cut down to the 8 bits of the metric's type.
  EXPECT_EQ(p.metrics(0).int_value(), 4294967295u);
}

TEST_F(SparkplugbRoutesTest, ATaskIsAnsweredWithItsIdAndFollowed) {
  auto a = Call("POST", "/api/v1/task", R"({"groupId":"G","nodeId":"N","name":"temp","value":3})");
  ASSERT_EQ(a.status, 200) << a.body;
  std::smatch m;
  // The raw string needs the delimiter `re` because the pattern itself contains a parenthesis
  // followed by a quote, which would end a plain one. The match holds iterators into a.body, so
  // `a` must stay unchanged while `m` is in use.
  ASSERT_TRUE(std::regex_match(
      a.body, m, std::regex(R"re(\{"data":\{"message":"Command Submitted","taskId":"([^"]+)"\}\})re")))
      << a.body;
  auto task = Call("GET", "/api/v1/task/" + m[1].str());
  EXPECT_EQ(task.status, 200) << task.body;
  // Nothing in this test reports the new value back from the node, so the task stays open.
  EXPECT_THAT(task.body, HasSubstr(R"("done":false)"));
  EXPECT_THAT(task.body, HasSubstr(R"("groupId":"G","nodeId":"N")"));
  EXPECT_THAT(Call("GET", "/api/v1/task").body, HasSubstr(m[1].str()));
  // The flush takes finished tasks only.
  EXPECT_EQ(Call("DELETE", "/api/v1/task").status, 204);
  // The task is still open, so the flush answers 204 and yet leaves it to be found.
  EXPECT_EQ(Call("GET", "/api/v1/task/" + m[1].str()).status, 200);
}

// A command while the broker connection is down is not reported as
// submitted: it never left, and its task is not kept.
TEST_F(SparkplugbRoutesTest, ACommandWithoutTheBrokerIsAnInternalError) {
  client_.connected = false;
  const char* kDown =
      R"(\{"error":\{"code":500,"message":"MQTT client is not connected, cannot publish to G/N"\}\})";
  // Both ways of sending a command must fail alike: PUT for a metric, POST for a task.
  for (const char* target : {"/api/v1/metric", "/api/v1/task"}) {
    auto a = Call(std::string(target) == "/api/v1/metric" ? "PUT" : "POST", target,
                  R"({"groupId":"G","nodeId":"N","name":"temp","value":4})");
    EXPECT_EQ(a.status, 500) << target << ": " << a.body;
    EXPECT_THAT(a.body, MatchesRegex(kDown)) << target;
  }
  EXPECT_TRUE(client_.Sent().empty());
  // Compared as plain text, not as a pattern: the refused POST must have left no task behind.
  EXPECT_EQ(Call("GET", "/api/v1/task").body, R"({"data":{}})");
}

}  // namespace
}  // namespace hub::remote::sparkplugb
