/*
 * Runs the controllers against a fixture registry, store and clock, with a recording function in
 * place of the MQTT client. The command tests check the status, the exact body and what was
 * published, including that a failed publish leaves no task of its own behind. The route tests
 * then compare whole JSON bodies, which works because the fixture's clock moves only when a test
 * advances it. An Api is built afresh wherever counts of sent messages or tasks must start from
 * zero.
 */
#include "nodeward/internal/app/api/controller/controller.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "nodeward/internal/app/sparkplug/testing/birth_fixture.hpp"

namespace nodeward::api::controller {
namespace {

using sparkplug::testing::BirthFixture;

// What the controllers hand to the MQTT client.
struct Sent {
  // The four leading parts of the topic joined by slashes, such as "spBv1.0/G/NCMD/N"; the fifth
  // field of message::Topic is not recorded.
  std::string topic;
  std::string payload;
};

// Member order matters: the fixture is declared before the controllers, which keep references to
// its registry and store. The publish lambda captures this, so an Api must stay where it was
// built.
struct Api {
  explicit Api(std::string failure = "") : failure(std::move(failure)) {}
  std::string failure;  // non-empty: every publish fails with it
  std::vector<Sent> sent;
  BirthFixture f;
  // A failing publish returns before recording, so "sent" holds just the messages that counted as
  // delivered.
  Metric metric{[this](const message::Topic& t, const std::string& payload) -> std::expected<void, std::string> {
                  if (!failure.empty()) return std::unexpected(failure);
                  sent.push_back({fmt::format("{}/{}/{}/{}", t.Namespace, t.GroupID, t.MessageType, t.NodeID), payload});
                  return {};
                },
                f.registry, f.store, f.env};
  Session session{f.store, f.log};
  DeviceInfo info{f.registry, f.log};
};

TEST(ControllerTest, SetMetricAnswers) {
  struct Case {
    std::string body;
    int status;
    std::string answer;
    bool published;
  };
  // Besides the two successes, the rows cover the refusals in SetMetric's order: decoding,
  // required fields, unknown node, encoding. The false value shows that a falsy value is not a
  // missing one, and the "<G>" row shows that a message is escaped on its way into the JSON.
  const Case cases[] = {
      {R"({"groupId":"G","nodeId":"N","name":"temp","value":9})", 200, R"({"data":"Command Submitted"})", true},
      {R"({"groupId":"G","nodeId":"N","name":"flag","value":false})", 200, R"({"data":"Command Submitted"})", true},
      {R"({"groupId":"G","nodeId":"N","name":"temp","value":null})", 400,
       R"({"error":"required field: groupId, nodeId, name, value"})", false},
      {R"({"groupId":"G","nodeId":"N","name":"temp"})", 400,
       R"({"error":"required field: groupId, nodeId, name, value"})", false},
      {R"({"groupId":"","nodeId":"N","name":"temp","value":1})", 400,
       R"({"error":"required field: groupId, nodeId, name, value"})", false},
      {R"({"groupId":"G","nodeId":"N2","name":"temp","value":1})", 404,
       R"({"error":"The Node:N2 Not Found in Group:G"})", false},
      {R"({"groupId":"G","nodeId":"N","name":"temp","value":"x"})", 400,
       R"({"error":"the metrics payload is invalid"})", false},
      {R"({"groupId":"G","nodeId":"N","name":"nope","value":1})", 400, R"({"error":"the metrics is not defined"})",
       false},
      {R"({"groupId":"G","nodeId":"N","name":"label","value":""})", 400,
       R"({"error":"the command payload is invalid"})", false},
      {R"({"groupId":"G","nodeId":"N","name":"rows","value":[]})", 400,
       R"({"error":"cannot encode the metric rows: data type DataSet is not sent in commands"})", false},
      {"", 400, R"({"error":"invalid JSON: empty body"})", false},
      {R"({"groupId":"<G>","nodeId":"N","name":"temp","value":1})", 404,
       R"({"error":"The Node:N Not Found in Group:\u003cG\u003e"})", false},
  };
  for (const auto& tc : cases) {
    Api api;
    Answer a = api.metric.SetMetric(std::string_view(tc.body));
    EXPECT_EQ(a.status, tc.status) << tc.body;
    EXPECT_EQ(a.body, tc.answer) << tc.body;
    // ASSERT rather than EXPECT, since sent[0] is read next and must exist.
    ASSERT_EQ(api.sent.size(), tc.published ? 1u : 0u) << tc.body;
    if (tc.published) {
      EXPECT_EQ(api.sent[0].topic, "spBv1.0/G/NCMD/N");
    }
  }
}

TEST(ControllerTest, SetTaskAnswersWithTheTaskId) {
  Api api;
  Answer a = api.metric.SetTask(std::string_view(R"({"groupId":"G","nodeId":"N","name":"temp","value":2})"));
  ASSERT_EQ(a.status, 200) << a.body;
  // The request names no taskId, so the answer must carry a generated one of 36 hex digits and
  // dashes.
  std::smatch m;
  ASSERT_TRUE(std::regex_match(a.body, m, std::regex(R"re(\{"data":\{"message":"Command Submitted","taskId":"([0-9a-f-]{36})"\}\})re")))
      << a.body;
  // The id given to the client must be the key under which the store keeps the task.
  EXPECT_NE(api.f.store.Get(m[1].str()), nullptr);

  // A rebirth may be asked of any node, known or not.
  a = api.metric.SetTask(std::string_view(R"({"groupId":"X","nodeId":"Y","name":"Node Control/Rebirth","value":true})"));
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(api.sent.size(), 2u);
  EXPECT_EQ(api.sent[1].topic, "spBv1.0/X/NCMD/Y");

  // A task command for an unknown node is refused before anything is built.
  a = api.metric.SetTask(std::string_view(R"({"groupId":"G","nodeId":"N2","name":"temp","value":2})"));
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, R"({"error":"The Node:N2 Not Found in Group:G"})");
  // The two tasks are those of "temp" and the rebirth; the refused command added none.
  EXPECT_EQ(api.f.store.GetAll().size(), 2u);
}

TEST(ControllerTest, PublishFailureAnswers500AndKeepsNoTask) {
  // The two bodies take the two publish paths of SetTask: the first goes through SetMetric and its
  // taskKept check, the second through the rebirth branch with its own delete.
  const char* bodies[] = {
      R"({"groupId":"G","nodeId":"N","name":"temp","value":2,"Task":true})",
      R"({"groupId":"G","nodeId":"N","name":"Node Control/Rebirth","value":true})",
  };
  for (const char* body : bodies) {
    Api api("MQTT client is not connected, cannot publish to G/N");
    Answer a = api.metric.SetTask(std::string_view(body));
    EXPECT_EQ(a.status, 500) << body;
    EXPECT_EQ(a.body, R"({"error":"MQTT client is not connected, cannot publish to G/N"})") << body;
    EXPECT_TRUE(api.f.store.GetAll().empty()) << body;
  }
  // A command that keeps no task of its own ("label" declares no taskId)
  // but names an existing one: the failure leaves that task alone.
  Api api("not connected");
  // Saved directly in the store, so the task exists before the command that merely names its id.
  api.f.store.Save("T1", session::Session::New(api.f.clock, {session::WithKeyValue("task", "temp")}));
  Answer a = api.metric.SetMetric(
      std::string_view(R"({"groupId":"G","nodeId":"N","name":"label","value":"x","property":{"taskId":"T1"}})"));
  EXPECT_EQ(a.status, 500);
  EXPECT_NE(api.f.store.Get("T1"), nullptr);
}

TEST(ControllerTest, TaskRoutes) {
  Api api;
  EXPECT_EQ(api.session.GetTask().body, R"({"data":{}})");
  Answer missing = api.session.GetTaskByID("x");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":"task not found"})");

  // Saved as "b" and then "a", while the listing below expects "a" first: the answer's order does
  // not follow insertion.
  api.metric.SetTask(std::string_view(R"({"groupId":"G","nodeId":"N","name":"temp","value":1,"property":{"taskId":"b"}})"));
  api.metric.SetTask(std::string_view(R"({"groupId":"G","nodeId":"N","name":"temp","value":1,"property":{"taskId":"a"}})"));
  // Serves for both tasks, as they differ only in their ids and the clock stands still between the
  // two requests.
  const std::string open =
      R"({"createdAt":"2023-11-14T22:13:20Z","done":false,"finishedAt":"0001-01-01T00:00:00Z","groupId":"G","nodeId":"N","result":null,"task":"temp"})";
  Answer one = api.session.GetTaskByID("a");
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(one.body, R"({"data":)" + open + "}");

  // "a" ends by a node's answer; flushing removes it alone.
  auto task = api.f.store.Get("a");
  // 1500 ms after 22:13:20 gives the 22:13:21.5Z expected as "finishedAt"; "createdAt" must not
  // move.
  api.f.clock.Advance(std::chrono::milliseconds(1500));
  // The result is stored as text, so its JSON appears in the answer as an escaped string, not as a
  // nested object.
  task->Update("result", "{\"code\":200}");
  task->Done();
  const std::string done =
      R"({"createdAt":"2023-11-14T22:13:20Z","done":true,"finishedAt":"2023-11-14T22:13:21.5Z","groupId":"G","nodeId":"N","result":"{\"code\":200}","task":"temp"})";
  EXPECT_EQ(api.session.GetTask().body, R"({"data":{"a":)" + done + R"(,"b":)" + open + "}}");
  Answer flushed = api.session.FlushTask();
  EXPECT_EQ(flushed.status, 204);
  EXPECT_EQ(flushed.body, "");
  // The open task "b" must survive the flush unchanged.
  EXPECT_EQ(api.session.GetTask().body, R"({"data":{"b":)" + open + "}}");
  EXPECT_NE(api.f.lines.find("flush the old session a"), std::string::npos);
}

TEST(ControllerTest, RegistryRoutes) {
  Api api;
  // A node without devices shows null, not an empty array.
  EXPECT_EQ(api.info.GetHierarchy().body,
            R"({"data":{"groups":[{"id":"G","nodes":[{"id":"N","devices":null}]}]}})");
  EXPECT_EQ(api.info.GetGroupNodes("G").body, R"({"data":[{"id":"N","status":"online"}]})");
  Answer group = api.info.GetGroupNodes("X");
  EXPECT_EQ(group.status, 404);
  EXPECT_EQ(group.body, R"({"data":"The Group:X Not Found"})");
  Answer node = api.info.GetNodeInfo("G", "N2");
  EXPECT_EQ(node.status, 404);
  EXPECT_EQ(node.body, R"({"data":"The Node:N2 Not Found in Group:G"})");
  Answer info = api.info.GetNodeInfo("G", "N");
  EXPECT_EQ(info.status, 200);
  // Searching backwards from position 0 can match only at the start, so this compares the
  // beginning of the body and leaves the remaining metrics open. The timestamp in milliseconds is
  // the same instant as the 2023-11-14T22:13:20Z of the task tests.
  EXPECT_EQ(info.body.rfind(R"({"data":{"$status":{"online":true,"seq":0,"timestamp":1700000000000},"big":{"dataType":4,)", 0),
            0u)
      << info.body;

  // A registry that has seen no births shows "groups" as null, and still answers with a body.
  node::GroupNode none(node::Context{&api.f.clock, api.f.log, api.f.log});
  EXPECT_EQ(DeviceInfo(none, api.f.log).GetHierarchy().body, R"({"data":{"groups":null}})");
}

}  // namespace
}  // namespace nodeward::api::controller
