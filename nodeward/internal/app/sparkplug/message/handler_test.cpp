/*
 * Drives the message handlers on a manual clock, with an in-memory transport and publisher
 * standing in for the network. A test passes payloads to Host::Send, which serializes them and
 * calls Dispatch, then checks the node registry, the posted event bodies, the commands sent and
 * the text logged. Events waits for the notifier to go idle before it copies the bodies, so an
 * event still on its way is not missed. Rebirth time-outs expire when a test advances the clock
 * and then calls Poll. The queue tests need no Host: they run a worker on a real thread with a
 * five second limit.
 */
#include "nodeward/internal/app/sparkplug/message/handler.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "nodeward/internal/app/msgqueue/msgqueue.hpp"
#include "nodeward/internal/app/sparkplug/proto/sparkplug_b.pb.h"

namespace nodeward::message {
namespace {

using namespace std::chrono_literals;
using help::TypedValue;

// Answers each post with status 200 and keeps only the body, so tests compare event text and not
// the address it went to. The mutex guards `bodies` between the posting thread and the test that
// reads them.
class Recorder final : public event::Transport {
 public:
  event::PostResult Post(const std::string&, const std::string& body, std::stop_token) override {
    std::lock_guard lock(mu);
    bodies.push_back(body);
    return {200, ""};
  }
  std::mutex mu;
  std::vector<std::string> bodies;
};

// The MQTT client as a command sender sees it; records what it sends.
class FakeClient final : public Publisher {
 public:
  // When false, Publish returns its error before it reaches PublishAndWait, so `sent` stays empty.
  bool connected = true;
  Outcome outcome = Outcome::kSent;
  std::vector<std::pair<std::string, std::string>> sent;
  bool IsConnected() const override { return connected; }
  Outcome PublishAndWait(const std::string& topic, const std::string& payload, std::chrono::milliseconds,
                         std::string& error) override {
    // Recorded before the outcome is looked at, so `sent` also holds attempts that time out or
    // fail.
    sent.emplace_back(topic, payload);
    // Only kFailed fills the text, as Publish reads it only for that outcome; a time-out gets a
    // message of its own.
    if (outcome == Outcome::kFailed) error = "broken pipe";
    return outcome;
  }
};

// Member order matters here. The logger's callback uses `lines`, `linesMu` and `onLine`, and the
// handlers hold pointers to the nodes, store, notifier and clock, so each is declared before its
// user and outlives it.
struct Host {
  // No policy text: a host that sets up no policy and keeps `fixed`.
  explicit Host(const char* policy = "", BdSeqPolicy fixed = BdSeqPolicy::kRebirth) : fixed(fixed) {
    if (policy) handlers.SetupBdSeqBehavior(&client, policy);
  }
  BdSeqPolicy fixed;
  std::string lines;
  mutable std::mutex linesMu;
  std::function<void(std::string_view)> onLine;  // runs on the logging task
  Logger log{::common::log::Level::Debug, [this](std::string_view l) {
               {
                 std::lock_guard lock(linesMu);
                 lines += l;
               }
               // Called after the inner block has released linesMu, so a callback may itself log
               // or call Count without deadlocking.
               if (onLine) onLine(l);
             }};
  nodeward::common::ManualClock clock;
  // The notifier below takes ownership through its unique_ptr. This raw pointer only gives tests
  // access to the bodies and must not be deleted here.
  Recorder* recorder = new Recorder;
  event::Notifier notifier{log, std::unique_ptr<event::Transport>(recorder),
                           event::Notifier::Options{1000, [] { return std::string("http://x"); }}};
  node::GroupNode nodes{node::Context{&clock, log, log}};
  session::HmapSession store{clock, log};
  FakeClient client;
  Handlers handlers{HandlerOptions{
      &nodes, &store, &notifier, &clock, log, log, log.WithField("package", "session"), 0ms, fixed}};
  std::stop_source stop;

  // Each call takes a token from the same `stop`, so once a stop is requested, later messages are
  // seen as cancelled too.
  void Send(const std::string& topic, const pb::Payload& p) { handlers.Dispatch(stop.get_token(), topic, p.SerializeAsString()); }
  std::vector<std::string> Events() {
    // A wait that runs out marks the test as failed but still returns the bodies that have
    // arrived.
    EXPECT_TRUE(notifier.WaitIdle(5s));
    std::lock_guard lock(recorder->mu);
    return recorder->bodies;
  }
  // Counts substrings, not whole lines: a search for "bdSeq: 5" would also count "bdSeq: 50".
  // Texts must be specific enough for the number expected.
  int Count(std::string_view text) const {
    std::lock_guard lock(linesMu);
    int n = 0;
    for (size_t p = lines.find(text); p != std::string::npos; p = lines.find(text, p + 1)) ++n;
    return n;
  }
};

// A missing `bdSeq` leaves the whole metric out, and a missing `seq` leaves the field unset;
// neither is the same as sending 0. In Sparkplug B data type 4 is Int64, carried in long_value,
// and 3 is Int32, carried in int_value.
pb::Payload Birth(std::optional<std::uint64_t> bdSeq, std::optional<std::uint64_t> seq = 0) {
  pb::Payload p;
  p.set_timestamp(1);
  if (seq) p.set_seq(*seq);
  if (bdSeq) {
    auto* m = p.add_metrics();
    m->set_name("bdSeq");
    m->set_datatype(4);
    m->set_long_value(*bdSeq);
  }
  auto* t = p.add_metrics();
  t->set_name("temp");
  t->set_datatype(3);
  t->set_int_value(1);
  return p;
}

// Carries only bdSeq, the number that ties a death to the birth of the same connection. Death(5)
// matches Birth(5), while Death(6) is a mismatch.
pb::Payload Death(std::uint64_t bdSeq) {
  pb::Payload p;
  auto* m = p.add_metrics();
  m->set_name("bdSeq");
  m->set_datatype(4);
  m->set_long_value(bdSeq);
  return p;
}

// `seq` has to follow the node's last accepted one for the data to be taken: 1 after a birth with
// the default 0.
pb::Payload Data(std::uint64_t seq, std::uint32_t value) {
  pb::Payload p;
  p.set_timestamp(2);
  p.set_seq(seq);
  auto* m = p.add_metrics();
  m->set_name("temp");
  m->set_datatype(3);
  m->set_int_value(value);
  return p;
}

// Compared as exact text, so key order, the empty time stamp and the null property all count.
const char* kOnline = R"({"groupId":"G","nodeId":"N","metric":{"name":"online","value":true,"updatedTimeStamp":"","property":null}})";
const char* kOffline = R"({"groupId":"G","nodeId":"N","metric":{"name":"online","value":false,"updatedTimeStamp":"","property":null}})";

// The count of slashes alone decides. "a//b/" has three, so it is accepted with an empty group and
// an empty node, while "spBv1.0/G/NBIRTH" has two and is refused.
TEST(TopicTest, SlashesDecide) {
  const std::pair<const char*, std::optional<Topic>> cases[] = {
      {"spBv1.0/G/NDATA/N", Topic{"spBv1.0", "G", "NDATA", "N", ""}},
      {"spBv1.0/G/NDATA/N/D", Topic{"spBv1.0", "G", "NDATA", "N", "D"}},
      {"a//b/", Topic{"a", "", "b", "", ""}},
      {"spBv1.0/G/NBIRTH", std::nullopt},
      {"spBv1.0/G/NDATA/N/D/E", std::nullopt},
      {"", std::nullopt},
      {"//////////", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(TopicSplitor(in), want) << in;
}

TEST(HandlerTest, BirthDataAndMatchingDeath) {
  Host h;
  h.Send("spBv1.0/G/NBIRTH/N", Birth(5));
  h.Send("spBv1.0/G/NDATA/N/D", Data(1, 7));  // the device part has no effect
  h.Send("spBv1.0/G/NDATA/N", Data(0, 8));    // bounced
  h.Send("spBv1.0/G/NDEATH/N", Death(5));
  h.Send("spBv1.0/G/NDATA/N", Data(2, 9));    // offline: refused
  auto events = h.Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], kOnline);
  // A data event leaves its own metric blank and carries the payload as JSON inside a string,
  // hence the escaped quotes.
  EXPECT_EQ(events[1],
            R"({"groupId":"G","nodeId":"N","metric":{"name":"","value":null,"updatedTimeStamp":"","property":null},)"
            R"("spbJSONPayload":"{\"timestamp\":2,\"metrics\":[{\"name\":\"temp\",\"datatype\":3,\"Value\":{\"IntValue\":7}}],\"seq\":1}"})");
  EXPECT_EQ(events[2], kOffline);
  // Both refused messages log this line: seq 0, which does not follow 1, and the data sent after
  // the death.
  EXPECT_EQ(h.Count("The metric sequence is bounced, node: N"), 2);
  EXPECT_EQ(h.Count("node: N online, bdSeq: 5"), 1);
  EXPECT_EQ(h.Count("node: N bdSeq matches current NBIRTH, marking offline"), 1);
  EXPECT_TRUE(h.client.sent.empty());
  auto info = h.nodes.GetNodeInfo("G", "N");
  // Still the 7 of the accepted message; neither the bounced 8 nor the refused 9 reached the
  // record.
  EXPECT_EQ(help::ToJSON(info->at("temp").Get<help::Object>()->at("value")).value(), "7");
}

// Each input stops at a different point: unknown node for data, unknown node for a death, a topic
// with too few slashes, a message type that is not handled, and bytes that do not parse. None may
// create a node or send an event.
TEST(HandlerTest, UnknownNodesAndTopicsAndPayloads) {
  Host h;
  h.Send("spBv1.0/G/NDATA/N", Data(0, 1));
  h.Send("spBv1.0/G/NDEATH/N", Death(0));
  h.Send("spBv1.0/G/NBIRTH", Birth(0));
  h.Send("spBv1.0/G/NCMD/N", Birth(0));
  // Each byte has its top bit set, which in protobuf's varint coding means that more follows. The
  // input ends inside the first field tag, so parsing must fail.
  h.handlers.Dispatch(h.stop.get_token(), "spBv1.0/G/NBIRTH/N", "\xff\xff\xff");
  EXPECT_TRUE(h.Events().empty());
  EXPECT_EQ(h.Count("the device N not found, need to rebirth"), 1);
  EXPECT_EQ(h.Count("the device N not found, NDEATH"), 1);
  EXPECT_EQ(h.Count("Dropping message with unknown topic: spBv1.0/G/NBIRTH"), 1);
  EXPECT_EQ(h.Count("ignore the unused message type: NCMD"), 1);
  EXPECT_EQ(h.Count("proto unmarshal failed, error: "), 1);
  EXPECT_FALSE(h.nodes.GetNode("G", "N"));
}

TEST(HandlerTest, NotANumberDropsTheData) {
  Host h;
  pb::Payload birth = Birth(0);
  auto* f = birth.add_metrics();
  f->set_name("f");
  f->set_datatype(9);
  f->set_float_value(1);
  h.Send("spBv1.0/G/NBIRTH/N", birth);
  pb::Payload data;
  // Follows the birth's seq 0, so the message passes the sequence check and fails only when it is
  // encoded.
  data.set_seq(1);
  auto* m = data.add_metrics();
  m->set_name("f");
  m->set_datatype(9);
  // JSON has no NaN, so the payload cannot be encoded. The whole message is then dropped: no event
  // goes out and the stored value stays at the birth's 1.
  m->set_float_value(std::nanf(""));
  h.Send("spBv1.0/G/NDATA/N", data);
  EXPECT_EQ(h.Events().size(), 1u) << "only the online event";
  EXPECT_EQ(h.Count("proto marshal failed, error: json: unsupported value: NaN"), 1);
  EXPECT_EQ(help::ToJSON(h.nodes.GetNodeInfo("G", "N")->at("f").Get<help::Object>()->at("value")).value(), "1");
}

// A parse failure is recorded without ending the test; the caller's checks then run on whatever
// was decoded.
pb::Payload DecodeCommand(const std::string& bytes) {
  pb::Payload p;
  EXPECT_TRUE(p.ParseFromString(bytes));
  return p;
}

// The second mismatching death sends another command but finds the first timer in place, so the
// deadline still counts from the first death.
TEST(HandlerTest, MismatchSendsRebirthAndTimesOut) {
  Host h;
  h.Send("spBv1.0/G/NBIRTH/N", Birth(5));
  h.Send("spBv1.0/G/NDEATH/N", Death(6));
  h.Send("spBv1.0/G/NDEATH/N", Death(7));
  ASSERT_EQ(h.client.sent.size(), 2u) << "one command per mismatching death";
  EXPECT_EQ(h.client.sent[0].first, "spBv1.0/G/NCMD/N");
  pb::Payload cmd = DecodeCommand(h.client.sent[0].second);
  // Presence is checked apart from the value, because an unset seq would also read as 0.
  EXPECT_TRUE(cmd.has_seq());
  EXPECT_EQ(cmd.seq(), 0u);
  ASSERT_EQ(cmd.metrics_size(), 1);
  EXPECT_EQ(cmd.metrics(0).name(), "Node Control/Rebirth");
  EXPECT_EQ(cmd.metrics(0).datatype(), 11u);
  EXPECT_TRUE(cmd.metrics(0).has_boolean_value());
  EXPECT_TRUE(cmd.metrics(0).boolean_value());
  EXPECT_EQ(h.Count("Rebirth timeout already exists for node G/N"), 1);
  EXPECT_TRUE(h.nodes.GetNode("G", "N")->IsOnline()) << "online until the time-out";

  // The time-out lies above 9s and is at most 10s: at 9s the node is still online, and one more
  // second reaches the deadline. Poll also expires a timer whose deadline equals the current time.
  h.clock.Advance(9s);
  h.handlers.rebirthMgr()->Poll();
  EXPECT_TRUE(h.nodes.GetNode("G", "N")->IsOnline());
  h.clock.Advance(1s);
  h.handlers.rebirthMgr()->Poll();
  EXPECT_FALSE(h.nodes.GetNode("G", "N")->IsOnline());
  auto events = h.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1], kOffline);
  EXPECT_EQ(h.Count("Rebirth timeout expired for node G/N, marking as offline (no response to rebirth command)"), 1);
  EXPECT_FALSE(h.handlers.rebirthMgr()->Pending("G", "N"));
}

TEST(HandlerTest, BirthWithinTheTimeOutClearsIt) {
  Host h;
  h.Send("spBv1.0/G/NBIRTH/N", Birth(5));
  h.Send("spBv1.0/G/NDEATH/N", Death(6));
  h.clock.Advance(5s);
  // The new birth removes the timer, so 10 more seconds, 15 after the death, change nothing. Both
  // births send an online event, which makes two events and no offline one.
  h.Send("spBv1.0/G/NBIRTH/N", Birth(6));
  EXPECT_EQ(h.Count("Cleared rebirth timeout for node G/N"), 1);
  h.clock.Advance(10s);
  h.handlers.rebirthMgr()->Poll();
  EXPECT_TRUE(h.nodes.GetNode("G", "N")->IsOnline());
  auto events = h.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1], kOnline);
}

TEST(HandlerTest, ExpiryNeverTakesANodeBornMeanwhileOffline) {
  Host h;
  h.Send("spBv1.0/G/NBIRTH/N", Birth(5));
  h.Send("spBv1.0/G/NDEATH/N", Death(6));
  // A birth that replaced the node without clearing the timer (as when the
  // expiry had already begun) must not be taken offline by it.
  auto reborn = h.nodes.NewNode();
  reborn->Online(0);
  h.nodes.SetNode("G", "N", reborn);
  h.clock.Advance(11s);
  h.handlers.rebirthMgr()->Poll();
  EXPECT_TRUE(reborn->IsOnline());
  // Only the first birth's online event; SetNode on its own notifies nobody.
  EXPECT_EQ(h.Events().size(), 1u);
}

// The time-out starts only after a command was sent. Were it started after a failure, a node would
// go offline for not answering a command it never got.
TEST(HandlerTest, FailedCommandStartsNoTimeOut) {
  const std::pair<Publisher::Outcome, const char*> cases[] = {
      {Publisher::Outcome::kTimeout, "publish timeout for topic: spBv1.0/G/NCMD/N"},
      {Publisher::Outcome::kFailed, "failed to publish to topic spBv1.0/G/NCMD/N: broken pipe"},
  };
  for (const auto& [outcome, text] : cases) {
    // A new host for each case, so that log counts and timers start from nothing.
    Host h;
    h.client.outcome = outcome;
    h.Send("spBv1.0/G/NBIRTH/N", Birth(5));
    h.Send("spBv1.0/G/NDEATH/N", Death(6));
    EXPECT_EQ(h.Count(text), 2) << h.lines;  // publish failed, and the handler's error
    EXPECT_EQ(h.Count("Failed to send rebirth command to node N: failed to send rebirth command to node G/N: "), 1);
    EXPECT_FALSE(h.handlers.rebirthMgr()->Pending("G", "N"));
  }
  Host off;
  off.client.connected = false;
  off.Send("spBv1.0/G/NBIRTH/N", Birth(5));
  off.Send("spBv1.0/G/NDEATH/N", Death(6));
  EXPECT_TRUE(off.client.sent.empty());
  EXPECT_EQ(off.Count("MQTT client is not connected, cannot publish to G/N"), 3);  // Publish, the command, the handler
}

// An event count of 1 is the birth's online event alone; 2 adds the offline event. An empty policy
// and the text "rebirth" behave alike.
TEST(HandlerTest, PoliciesForAMismatch) {
  struct Case {
    const char* policy;
    const char* setup;
    bool online;
    std::size_t events;
    std::size_t commands;
  };
  const Case cases[] = {
      {"1", "BDSEQ MISMATCH BEHAVIOR: ignore NDEATH, keep node online", true, 1, 0},
      {"2", "BDSEQ MISMATCH BEHAVIOR: set node offline", false, 2, 0},
      {"", "BDSEQ MISMATCH BEHAVIOR: send rebirth command", true, 1, 1},
      {"rebirth", "BDSEQ MISMATCH BEHAVIOR: send rebirth command", true, 1, 1},
  };
  for (const auto& tc : cases) {
    Host h(tc.policy);
    EXPECT_EQ(h.Count(tc.setup), 1) << tc.policy;
    // The log prints "Birth: 0" for the missing number, yet a death with 0 still counts as a
    // mismatch. A missing bdSeq must therefore be told apart from a real 0.
    h.Send("spBv1.0/G/NBIRTH/N", Birth(std::nullopt));  // no bdSeq: missing birth info
    h.Send("spBv1.0/G/NDEATH/N", Death(0));
    EXPECT_EQ(h.Count("node: N bdSeq mismatch or missing birth info. Death: 0, Birth: 0"), 1) << tc.policy;
    EXPECT_EQ(h.nodes.GetNode("G", "N")->IsOnline(), tc.online) << tc.policy;
    EXPECT_EQ(h.Events().size(), tc.events) << tc.policy;
    EXPECT_EQ(h.client.sent.size(), tc.commands) << tc.policy;
  }
}

// The hub's host: a will of an earlier connection (another bdSeq) leaves the
// node online; a matching death, or any death after a birth without bdSeq,
// takes it offline. No rebirth command is ever sent.
TEST(HandlerTest, StaleWillsAreIgnoredWithoutAPolicy) {
  struct Case {
    std::optional<std::uint64_t> birth;
    std::uint64_t death;
    bool online;
    std::size_t events;
  };
  // Births with 5 meet a stale 6 and a matching 5. Births without a number meet 0 and 7, and both
  // deaths take the node offline, as there is nothing to compare them with.
  const Case cases[] = {
      {5, 6, true, 1}, {5, 5, false, 2}, {std::nullopt, 0, false, 2}, {std::nullopt, 7, false, 2}};
  for (const auto& tc : cases) {
    // The null policy skips the setup, so the policy passed here stays in force and no "BDSEQ
    // MISMATCH BEHAVIOR" line is logged.
    Host h(nullptr, BdSeqPolicy::kIgnoreStale);
    h.Send("spBv1.0/G/NBIRTH/N", Birth(tc.birth));
    h.Send("spBv1.0/G/NDEATH/N", Death(tc.death));
    // 999 only labels a birth without bdSeq in failure messages.
    std::string what = std::to_string(tc.birth.value_or(999)) + "/" + std::to_string(tc.death);
    EXPECT_EQ(h.nodes.GetNode("G", "N")->IsOnline(), tc.online) << what;
    auto events = h.Events();
    EXPECT_EQ(events.size(), tc.events) << what;
    if (!tc.online) {
      EXPECT_EQ(events.back(), kOffline) << what;
    }
    EXPECT_TRUE(h.client.sent.empty()) << what;
    EXPECT_EQ(h.Count("BDSEQ MISMATCH BEHAVIOR"), 0);
    EXPECT_EQ(h.Count("ignoring NDEATH, keeping node online"), tc.online ? 1 : 0) << what;
  }
}

// Keys and values are parallel lists matched by position, so each key is added together with its
// value.
pb::Payload RebirthReply(std::optional<const char*> taskId, std::optional<std::uint32_t> code) {
  pb::Payload p;
  p.set_seq(9);
  auto* m = p.add_metrics();
  m->set_name("Node Control/Rebirth");
  m->set_datatype(11);
  m->set_boolean_value(true);
  auto* props = m->mutable_properties();
  if (taskId) {
    props->add_keys("taskId");
    auto* v = props->add_values();
    v->set_type(12);
    v->set_string_value(*taskId);
  }
  if (code) {
    props->add_keys("code");
    auto* v = props->add_values();
    v->set_type(7);  // UInt32, carried in long_value
    v->set_long_value(*code);
  }
  return p;
}

// Code 0 leaves the task open and forwards nothing; code 200 completes it. The replies all carry
// seq 9 and are still handled, so they are not held to the data sequence.
TEST(HandlerTest, RebirthReplyEndsItsTask) {
  Host h;
  auto task = session::Session::New(h.clock, {session::WithKeyValue("task", "Node Control/Rebirth")});
  h.store.Save("t1", task);
  // Handled as a reply even for a node the host never saw born.
  h.Send("spBv1.0/G/NDATA/N", RebirthReply("t1", 0));
  EXPECT_EQ(h.Count("the Node Control/Rebirth metric not done"), 1);
  EXPECT_FALSE(task->IsDone());
  h.Send("spBv1.0/G/NDATA/N", RebirthReply("t1", 200));
  EXPECT_TRUE(task->IsDone());
  // The task's result is the whole reply metric as JSON text, properties included.
  EXPECT_EQ(task->GetValue("result"),
            TypedValue(R"({"name":"Node Control/Rebirth","datatype":11,"properties":{"keys":["taskId","code"],)"
                       R"("values":[{"type":12,"Value":{"StringValue":"t1"}},{"type":7,"Value":{"LongValue":200}}]},)"
                       R"("Value":{"BooleanValue":true}})"));
  // No task is stored under this id. The handler logs that, but still forwards the reply, which
  // makes the second event.
  h.Send("spBv1.0/G/NDATA/N", RebirthReply("other", 200));
  EXPECT_EQ(h.Count("session taskid: other, not found in local store session"), 1);
  EXPECT_EQ(h.Events().size(), 2u) << "both completed replies forwarded as data";
}

TEST(HandlerTest, DataAnswerCompletesTask) {
  Host h;
  pb::Payload birth = Birth(0);
  auto* m = birth.add_metrics();
  m->set_name("Device/Reboot");
  m->set_datatype(11);
  m->set_boolean_value(false);
  // The birth declares both properties as empty strings (type 12); the data message below then
  // brings their real values.
  for (const char* k : {"taskId", "code"}) {
    m->mutable_properties()->add_keys(k);
    auto* v = m->mutable_properties()->add_values();
    v->set_type(12);
    v->set_string_value("");
  }
  h.Send("spBv1.0/G/NBIRTH/N", birth);
  auto task = session::Session::New(h.clock, {session::WithKeyValue("task", "Device/Reboot")});
  h.store.Save("t9", task);
  pb::Payload data;
  data.set_seq(1);
  auto* d = data.add_metrics();
  d->set_name("Device/Reboot");
  d->set_boolean_value(true);  // no datatype: read as the birth's Boolean
  for (auto [k, v] : {std::pair{"taskId", "t9"}, std::pair{"code", "ok"}}) {
    d->mutable_properties()->add_keys(k);
    auto* pv = d->mutable_properties()->add_values();
    pv->set_type(12);
    pv->set_string_value(v);
  }
  h.Send("spBv1.0/G/NDATA/N", data);
  EXPECT_TRUE(task->IsDone());
  // This path accepts the text "ok" as the code, where the rebirth reply above carried the number
  // 200.
  EXPECT_EQ(task->GetValue("code"), TypedValue("ok"));
  // The completion is the task store's doing: it logs as the session package.
  EXPECT_EQ(h.Count("msg=\"session done taskid: t9\" package=session"), 1) << h.lines;
}

// With the stop raised before Dispatch, not even a valid birth is handled, so no node is stored.
TEST(HandlerTest, StopSignalCancelsHandling) {
  Host h;
  h.stop.request_stop();
  h.Send("spBv1.0/G/NBIRTH/N", Birth(0));
  EXPECT_EQ(h.Count("Dispatcher cancelled, shutting down"), 1);
  EXPECT_FALSE(h.nodes.GetNode("G", "N"));
}

TEST(QueueTest, FullQueueDropsAndWorkerKeepsOrder) {
  std::string lines;
  std::mutex mu;
  Logger log(::common::log::Level::Debug, [&](std::string_view l) {
    std::lock_guard lock(mu);
    lines += l;
  });
  msgqueue::Queue q(3, log);
  // No worker runs yet, so t/0 to t/2 fill the three places. The fourth message is dropped and
  // logged at once; Enqueue does not wait for room.
  for (int i = 0; i < 4; ++i) q.Enqueue({fmt::format("t/{}", i), ""});
  {
    std::lock_guard lock(mu);
    EXPECT_NE(lines.find("not enqueue, msg topic: t/3"), std::string::npos) << lines;
  }
  std::vector<std::string> seen;
  std::stop_source stop;
  std::jthread runner([&] {
    // `seen` has no lock: only the worker writes it, and the test reads it after the join.
    q.Run(stop.get_token(), [&](std::stop_token, msgqueue::Message&& m) { seen.push_back(m.topic); });
  });
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (q.Size() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  // An empty queue means that the last message was taken, not that it was handled. The join waits
  // for the handler to finish before `seen` is compared.
  stop.request_stop();
  runner.join();
  EXPECT_EQ(seen, (std::vector<std::string>{"t/0", "t/1", "t/2"}));
  EXPECT_NE(lines.find("Stop the internal message queue worker"), std::string::npos);
  // Once Run has ended the queue stays closed, although it has room for three again.
  EXPECT_FALSE(q.Enqueue({"late", ""})) << "closed";
}

TEST(QueueTest, CapacityZeroTakesOnlyWhatAWaitingWorkerCanTake) {
  std::string lines;
  std::mutex mu;
  Logger log(::common::log::Level::Debug, [&](std::string_view l) {
    std::lock_guard lock(mu);
    lines += l;
  });
  msgqueue::Queue q(0, log);
  // Capacity 0 means nothing is ever stored, so a message without a waiting taker is refused.
  EXPECT_FALSE(q.Enqueue({"busy", ""})) << "no worker waiting";
  std::stop_source stop;
  std::optional<msgqueue::Message> got;
  std::jthread worker([&] { got = q.Take(stop.get_token()); });
  bool taken = false;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  // Nothing tells the test when the worker has begun to wait in Take, so it retries. Attempts made
  // too early are refused like the "busy" one.
  while (!taken && std::chrono::steady_clock::now() < deadline) {
    taken = q.Enqueue({"idle", ""});
    if (!taken) std::this_thread::sleep_for(2ms);
  }
  // The worker writes `got`, so it must have ended before the test reads it.
  worker.join();
  EXPECT_TRUE(taken);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->topic, "idle");
  std::lock_guard lock(mu);
  EXPECT_NE(lines.find("not enqueue, msg topic: busy"), std::string::npos);
}

// A stop that comes while a long message is handled ends the handling before
// the next metric: shutdown never waits for the rest of a huge payload.
TEST(StopTest, StopBetweenMetricsEndsTheMessage) {
  // Type 4 goes into long_value; other types go into int_value, cut to 32 bits. The tests pass
  // only 3 and 4.
  auto metric = [](pb::Payload& p, const char* name, std::uint32_t type, std::uint64_t v) {
    auto* m = p.add_metrics();
    m->set_name(name);
    m->set_datatype(type);
    if (type == 4) m->set_long_value(v); else m->set_int_value(static_cast<std::uint32_t>(v));
  };
  struct Case {
    const char* what;
    bool birthFirst;         // a normal birth before the message
    const char* topic;
    const char* stopAt;      // the log line that raises the stop
    const char* cancelled;   // what the handler logs
    const char* neverLogged; // work on a later metric
  };
  // The birth is stopped by its online line, before it reaches the metrics. The data message is
  // stopped while metric a is handled, so b must stay untouched.
  const Case cases[] = {
      {"birth", false, "spBv1.0/G/NBIRTH/N", "online, bdSeq: 0", "handleNBirth cancelled", "update metrics"},
      {"data", true, "spBv1.0/G/NDATA/N", "update metrics [a]", "handleNData cancelled", "update metrics [b]"},
  };
  for (const auto& tc : cases) {
    Host h;
    pb::Payload birth;
    birth.set_seq(0);
    metric(birth, "bdSeq", 4, 0);
    metric(birth, "a", 3, 1);
    metric(birth, "b", 3, 1);
    // Events sent before the interrupted message: 0 for the birth case, 1 for the data case. The
    // number must not grow, as a message cut short sends no event.
    std::size_t before = 0;
    if (tc.birthFirst) {
      h.Send("spBv1.0/G/NBIRTH/N", birth);
      before = h.Events().size();
    }
    // Set only after the ordinary birth, so that birth's own log lines cannot raise the stop.
    h.onLine = [&h, at = std::string(tc.stopAt)](std::string_view l) {
      if (l.find(at) != std::string_view::npos) h.stop.request_stop();
    };
    pb::Payload p;
    if (tc.birthFirst) {
      p.set_seq(1);
      metric(p, "a", 3, 7);
      metric(p, "b", 3, 8);
    } else {
      p = birth;
    }
    h.Send(tc.topic, p);
    h.onLine = nullptr;
    EXPECT_EQ(h.Count(tc.cancelled), 1) << tc.what << h.lines;
    EXPECT_EQ(h.Count(tc.neverLogged), 0) << tc.what << h.lines;
    EXPECT_EQ(h.Events().size(), before) << tc.what;
    auto node = h.nodes.GetNode("G", "N");
    if (!tc.birthFirst) {
      EXPECT_EQ(node, nullptr) << "a birth cut short is not stored";
    } else {
      ASSERT_NE(node, nullptr);
      auto info = node->GetInfo();
      ASSERT_TRUE(info);
      // b keeps the birth's 1, not the 8 that the interrupted message carried.
      EXPECT_EQ(help::ToJSON((*info)["b"].Get<help::Object>()->at("value")).value_or(""), "1") << tc.what;
    }
  }
}

}  // namespace
}  // namespace nodeward::message
