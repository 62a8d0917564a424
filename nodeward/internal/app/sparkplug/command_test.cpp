/*
 * Checks command decoding, marshalling and the rebirth request against the birth that BirthFixture
 * provides. Payload bytes are parsed back and compared as JSON text, so the expectations show what
 * a node would read. Each case of the marshalling tables gets its own fixture, which keeps
 * captured log lines and stored tasks from reaching the next case. Beside the payload, the tests
 * look at the session store, because a command may be sent without leaving a task.
 */
#include "nodeward/internal/app/sparkplug/command.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "nodeward/internal/app/session/session.hpp"
#include "nodeward/internal/app/sparkplug/help/convert.hpp"
#include "nodeward/internal/app/sparkplug/help/payload_json.hpp"
#include "nodeward/internal/app/sparkplug/node/node.hpp"
#include "nodeward/internal/app/sparkplug/proto/sparkplug_b.pb.h"
#include "nodeward/internal/app/sparkplug/testing/birth_fixture.hpp"

namespace nodeward::sparkplug {
namespace {

using testing::BirthFixture;
namespace pb = org::eclipse::tahu::protobuf;

// Matches a random (version 4) UUID in lower case: the third group starts with 4 and the fourth
// with 8, 9, a or b.
const std::regex kUUID("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// Bytes that do not parse record a failure at once, and a payload that cannot be written as JSON
// becomes "<fail>", which matches no expectation.
std::string Ncmd(const std::string& bytes) {
  pb::Payload p;
  EXPECT_TRUE(p.ParseFromString(bytes));
  return help::PayloadJSON(p).value_or("<fail>");
}

Command Decode(const std::string& body) {
  auto c = DecodeCommand(body);
  // The message after the macro is evaluated only when the check fails, so error() is not called
  // on a decoded command.
  EXPECT_TRUE(c) << body << ": " << c.error();
  // EXPECT lets the test run on, so a body that failed to decode continues as an empty command.
  return c.value_or(Command{});
}

// Every command against the one birth of the fixture: what validation says
// and, when it passes, the NCMD the node would get.
TEST(CommandTest, MarshalTableAgainstOneBirth) {
  // Exactly one of error and metric is set in each row, and error decides which branch of the loop
  // runs.
  struct Case {
    const char* body;
    const char* error;  // nullptr: encoded
    const char* metric;  // the NCMD's metric, as the payload JSON writes it
    const char* log = "";  // a log line the case must leave
  };
  // Stands in for the bare T in the expected metrics, which are not valid JSON until it is
  // replaced.
  const std::string ts = std::to_string(BirthFixture::kNow);
  // Negative numbers travel in unsigned fields as two's complement: -1 for the 32-bit type 3 reads
  // 4294967295 (2^32 - 1), and -2 for the 64-bit type 4 reads 18446744073709551614 (2^64 - 2). The
  // escapes in the label row come from the JSON writer, as the payload holds the plain characters.
  const Case cases[] = {
      {R"({"groupId":"G","nodeId":"N","name":"temp","value":9})", nullptr,
       R"({"name":"temp","timestamp":T,"datatype":3,"is_null":false,"Value":{"IntValue":9}})"},
      {R"({"groupId":"G","nodeId":"N","name":"temp","value":-1})", nullptr,
       R"({"name":"temp","timestamp":T,"datatype":3,"is_null":false,"Value":{"IntValue":4294967295}})"},
      {R"({"groupId":"G","nodeId":"N","name":"big","value":-2})", nullptr,
       R"({"name":"big","timestamp":T,"datatype":4,"is_null":false,"Value":{"LongValue":18446744073709551614}})"},
      {R"({"groupId":"G","nodeId":"N","name":"flag","value":false})", nullptr,
       R"({"name":"flag","timestamp":T,"datatype":11,"is_null":false,"Value":{"BooleanValue":false}})"},
      {R"({"groupId":"G","nodeId":"N","name":"ratio","value":0.25})", nullptr,
       R"({"name":"ratio","timestamp":T,"datatype":9,"is_null":false,"Value":{"FloatValue":0.25}})"},
      {R"({"groupId":"G","nodeId":"N","name":"label","value":"x <y>"})", nullptr,
       R"({"name":"label","timestamp":T,"datatype":12,"is_null":false,"Value":{"StringValue":"x \u003cy\u003e"}})"},
      // Properties: only those the birth declares, in the birth's types.
      {R"({"groupId":"G","nodeId":"N","name":"temp","value":9,"property":{"unit":"F","undeclared":1,"limit":7}})",
       nullptr,
       R"({"name":"temp","timestamp":T,"datatype":3,"is_null":false,"properties":{"keys":["limit","unit"],)"
       R"("values":[{"type":2,"is_null":false,"Value":{"IntValue":7}},{"type":12,"is_null":false,"Value":{"StringValue":"F"}}]},)"
       R"("Value":{"IntValue":9}})"},
      // A property of the wrong kind is left out with a warning; so is one
      // whose declared type commands do not build.
      {R"({"groupId":"G","nodeId":"N","name":"temp","value":9,"property":{"unit":5,"nested":{}}})", nullptr,
       R"({"name":"temp","timestamp":T,"datatype":3,"is_null":false,"Value":{"IntValue":9}})",
       "the property is not support this type: nested"},
      // Failures: nothing is encoded.
      {R"({"groupId":"G","nodeId":"N","name":"temp","value":"x"})", "the metrics payload is invalid", nullptr,
       "metric temp: the value and dataType is not valid"},
      {R"({"groupId":"G","nodeId":"N","name":"label","value":""})", "the command payload is invalid", nullptr,
       "the command payload not found"},
      {R"({"groupId":"G","nodeId":"N","name":"nope","value":1})", "the metrics is not defined", nullptr},
      {R"({"groupId":"G","nodeId":"N","name":"empty","value":1})", "the metrics payload is invalid", nullptr},
      {R"({"groupId":"G","nodeId":"N","name":"blob","value":"AA=="})", "the metrics payload is invalid", nullptr},
      {R"({"groupId":"G","nodeId":"N","name":"tmpl","value":{}})", "the metrics payload is invalid", nullptr,
       "unsupported this datatype: Template"},
      {R"({"groupId":"G","nodeId":"N","name":"$status","value":true})", "the metrics payload is invalid", nullptr},
      {R"({"groupId":"G","nodeId":"N","name":"flag","value":1})", "the metrics payload is invalid", nullptr},
      // A DataSet passes validation but carries no command value: refused
      // whole, never sent as an empty metric.
      {R"({"groupId":"G","nodeId":"N","name":"rows","value":[{"a":1}]})",
       "cannot encode the metric rows: data type DataSet is not sent in commands", nullptr},
  };
  for (const auto& tc : cases) {
    // A fresh fixture keeps one case's log lines from satisfying the next case's search.
    BirthFixture f;
    Command c = Decode(tc.body);
    auto encoded = c.Marshal(*f.node, f.store, f.env);
    if (tc.error) {
      // ASSERT and not EXPECT: reading error() from a result that holds a value is undefined, so
      // the test must stop here.
      ASSERT_FALSE(encoded) << tc.body;
      EXPECT_EQ(encoded.error(), tc.error) << tc.body;
    } else {
      ASSERT_TRUE(encoded) << tc.body << ": " << encoded.error();
      // Only the metric's own timestamp is replaced; the outer one is joined in on the next line.
      std::string metric = std::regex_replace(tc.metric, std::regex("\"timestamp\":T"), "\"timestamp\":" + ts);
      EXPECT_EQ(Ncmd(encoded->payload), R"({"timestamp":)" + ts + R"(,"metrics":[)" + metric + "]}") << tc.body;
      // No row asks for a task or sends a "taskId", so the id must stay empty even on success.
      EXPECT_EQ(encoded->taskId, "") << tc.body;
    }
    // Rows without a log text search for the empty string, which is found at position 0, so the
    // check passes for them.
    EXPECT_NE(f.lines.find(tc.log), std::string::npos) << tc.body << "\n" << f.lines;
    // Holds for refused and encoded commands alike: neither may leave a task behind.
    EXPECT_TRUE(f.store.GetAll().empty()) << tc.body;
  }
}

TEST(CommandTest, TasksFollowTheBirthsTaskIdProperty) {
  // clientId and taskCreated are independent: who chose the id says nothing about whether the
  // birth lets a task be kept.
  struct Case {
    const char* body;
    bool clientId;      // the client chose the id "mine"
    bool taskCreated;   // the birth declares a text "taskId"
  };
  // The rows spell the member both "Task" and "task", which also exercises the decoder's disregard
  // for case. The null "taskId" must be replaced by a generated id, as if it were absent.
  const Case cases[] = {
      {R"({"groupId":"G","nodeId":"N","name":"temp","value":3,"Task":true})", false, true},
      {R"({"groupId":"G","nodeId":"N","name":"temp","value":3,"task":true,"property":{"taskId":"mine"}})", true, true},
      {R"({"groupId":"G","nodeId":"N","name":"temp","value":3,"Task":true,"property":{"taskId":null}})", false, true},
      // No "taskId" in the birth: the id is still given, but no task is
      // kept and the node never sees it.
      {R"({"groupId":"G","nodeId":"N","name":"label","value":"a","Task":true})", false, false},
      // A client-sent id without "Task" is a task all the same.
      {R"({"groupId":"G","nodeId":"N","name":"temp","value":3,"property":{"taskId":"mine"}})", true, true},
  };
  for (const auto& tc : cases) {
    BirthFixture f;
    Command c = Decode(tc.body);
    auto encoded = c.Marshal(*f.node, f.store, f.env);
    ASSERT_TRUE(encoded) << tc.body << encoded.error();
    if (tc.clientId) {
      // The client's id must come back unchanged, even in the row where Task asks for one to be
      // generated.
      EXPECT_EQ(encoded->taskId, "mine") << tc.body;
    } else {
      EXPECT_TRUE(std::regex_match(encoded->taskId, kUUID)) << tc.body << " " << encoded->taskId;
    }
    std::string ncmd = Ncmd(encoded->payload);
    // Looked up by the reported id, which is filled even for the birth without "taskId"; there the
    // lookup must find nothing.
    auto task = f.store.Get(encoded->taskId);
    if (!tc.taskCreated) {
      EXPECT_EQ(task, nullptr) << tc.body;
      EXPECT_EQ(ncmd.find("taskId"), std::string::npos) << ncmd;
      continue;
    }
    ASSERT_NE(task, nullptr) << tc.body;
    // The pattern closes the lists after one entry, so it also proves that "taskId" is the only
    // property sent, with type 12 for a string.
    EXPECT_NE(ncmd.find(R"("keys":["taskId"],"values":[{"type":12,"is_null":false,"Value":{"StringValue":")" +
                        encoded->taskId + "\"}}]"),
              std::string::npos)
        << ncmd;
    auto values = task->Values();
    // Compares the full set of values, so an extra or missing entry fails as well. Rebuilding them
    // as an Object lets ToJSON write them as one text.
    EXPECT_EQ(help::ToJSON(help::TypedValue(help::Object(values.begin(), values.end()))).value_or(""),
              R"({"groupId":"G","nodeId":"N","task":"temp","taskId":")" + encoded->taskId + "\"}");
    // Ties the test to the lifetime in the implementation: a change of kTaskLifetime has to be
    // repeated here.
    EXPECT_EQ(task->ExpiredAt() - task->CreatedAt(), std::chrono::minutes(30));
    EXPECT_FALSE(task->IsDone());
    EXPECT_NE(f.lines.find("create a session taskid: " + encoded->taskId), std::string::npos) << f.lines;
  }
}

// Task ids are texts: a birth that types "taskId" otherwise gets the id
// in its own type, but no task is kept that no one could ask for.
TEST(CommandTest, NonTextTaskIdMakesNoTask) {
  BirthFixture f;
  // The client's 5 is neither absent nor null, so no generated id replaces it although Task is
  // set. It converts to the declared type 3 and reaches the node as a number.
  Command c = Decode(R"({"groupId":"G","nodeId":"N","name":"counter","value":1,"Task":true,"property":{"taskId":5}})");
  auto encoded = c.Marshal(*f.node, f.store, f.env);
  ASSERT_TRUE(encoded) << encoded.error();
  // The reported id is filled only from a JSON text, so the number leaves it empty.
  EXPECT_EQ(encoded->taskId, "");
  EXPECT_NE(Ncmd(encoded->payload).find(R"("keys":["taskId"],"values":[{"type":3,"is_null":false,"Value":{"IntValue":5}}])"),
            std::string::npos)
      << Ncmd(encoded->payload);
  EXPECT_TRUE(f.store.GetAll().empty());
  EXPECT_NE(f.lines.find("the task of metric counter is not kept: its taskId is no text"), std::string::npos) << f.lines;
}

// The fixture's node is not passed to the call at all, and the command names a group and node of
// its own, which must appear in the task.
TEST(CommandTest, RebirthNeedsNoBirthAndMakesATask) {
  BirthFixture f;
  Command c = Decode(R"({"groupId":"G9","nodeId":"never","name":"Node Control/Rebirth","value":true})");
  auto encoded = c.RebirthMetric(f.store, f.env);
  ASSERT_TRUE(encoded);
  ASSERT_TRUE(std::regex_match(encoded->taskId, kUUID)) << encoded->taskId;
  const std::string ts = std::to_string(BirthFixture::kNow);
  // Unlike the metrics from Marshal, this one shows no "is_null" members, because RebirthMetric
  // builds its metric and property directly and does not set that field.
  EXPECT_EQ(Ncmd(encoded->payload),
            R"({"timestamp":)" + ts + R"(,"metrics":[{"name":"Node Control/Rebirth","timestamp":)" + ts +
                R"(,"datatype":11,"properties":{"keys":["taskId"],"values":[{"type":12,"Value":{"StringValue":")" +
                encoded->taskId + R"("}}]},"Value":{"BooleanValue":true}}]})");
  auto task = f.store.Get(encoded->taskId);
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(help::ToJSON(*task->GetValue("groupId")).value(), R"("G9")");
  EXPECT_EQ(help::ToJSON(*task->GetValue("nodeId")).value(), R"("never")");
  EXPECT_EQ(help::ToJSON(*task->GetValue("task")).value(), R"("Node Control/Rebirth")");
  // The time is Unix second 1700000000 in UTC; being a whole second, it is written without a
  // fraction.
  EXPECT_EQ(help::ToJSON(*task->GetValue("createdAt")).value(), R"("2023-11-14T22:13:20Z")");
}

// The hub kinds integers as unsigned whole fields: a command compares and
// encodes by the registry's typing.
TEST(CommandTest, HubTypingValidatesAgainstHubKinds) {
  // The typing is handed to the fixture so that the stored birth and the command environment use
  // the same one; validation compares kinds and depends on that.
  BirthFixture f(help::Typing::kHub);
  Command c = Decode(R"({"groupId":"G","nodeId":"N","name":"small","value":-1})");
  auto encoded = c.Marshal(*f.node, f.store, f.env);
  ASSERT_TRUE(encoded) << encoded.error();
  // Type 1 is Int8, yet -1 is widened to the full 32-bit field and reads 4294967295, not 255.
  EXPECT_NE(Ncmd(encoded->payload).find(R"("datatype":1,"is_null":false,"Value":{"IntValue":4294967295})"),
            std::string::npos);
  // Under nodeward's own typing the same birth keeps Int8 signed: -1 fits.
  BirthFixture own;
  // Checks only that the command is accepted, which requires the converted value and the stored
  // one to have the same kind.
  EXPECT_TRUE(Decode(R"({"groupId":"G","nodeId":"N","name":"small","value":-1})").Marshal(*own.node, own.store, own.env));
}

TEST(CommandTest, DecodingFailuresAndBounds) {
  struct Case {
    std::string body;
    std::string error;
  };
  std::string many = R"({"property":{)";
  // The loop includes 1024, so it writes p0 to p1024: 1025 properties, one more than the limit.
  // The comma goes before each name but the first.
  for (int i = 0; i <= 1024; ++i) many += (i ? ",\"p" : "\"p") + std::to_string(i) + "\":1";
  many += "}}";
  // A short array is refused for not being an object, while 600 nested ones are refused for their
  // depth, so the depth limit applies before the shape of the body is judged. The last row shows
  // that it also covers a value inside a proper object.
  const Case cases[] = {
      {"", "invalid JSON: empty body"},
      {"  \n", "invalid JSON: empty body"},
      {"null", "request body must be an object"},
      {"[1]", "request body must be an object"},
      {R"({"groupId":5})", R"(field "groupId" must be a string)"},
      {R"({"Task":"yes"})", R"(field "Task" must be a boolean)"},
      {R"({"property":[1]})", R"(field "property" must be an object)"},
      {many, R"(field "property" must have at most 1024 items)"},
      {std::string(600, '[') + std::string(600, ']'), "invalid JSON: nested too deeply"},
      {R"({"value":)" + std::string(600, '[') + std::string(600, ']') + "}", "invalid JSON: nested too deeply"},
  };
  for (const auto& tc : cases) {
    auto c = DecodeCommand(tc.body);
    // The body is cut to 80 characters because the generated ones would flood the failure message.
    ASSERT_FALSE(c) << tc.body.substr(0, 80);
    EXPECT_EQ(c.error(), tc.error) << tc.body.substr(0, 80);
  }
  // Names without regard to case; unknown members ignored; "metadata" kept.
  auto c = DecodeCommand(R"({"GROUPID":"G","NodeId":"N","NAME":"n","Value":[1],"x":1,"metadata":{"a":1},"TASK":true})");
  ASSERT_TRUE(c);
  // The text covers all seven fields at once: the absent property map prints as map[], and the
  // unknown "x" appears nowhere.
  EXPECT_EQ(CommandText(*c), "{G N n [1] map[] map[a:1] true}");
}

}  // namespace
}  // namespace nodeward::sparkplug
