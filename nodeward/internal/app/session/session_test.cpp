/*
 * Tests the life of a task with a manual clock and a transport that records bodies instead of
 * sending them. The fixture wires logger, clock, notifier and store together, and Task and Answer
 * build the two sides of an exchange. Moving the clock makes tasks overdue without waiting; only
 * the notifier's delivery and the sweeper's period take real time.
 */
#include "nodeward/internal/app/session/session.hpp"

#include <gtest/gtest.h>

namespace nodeward::session {
namespace {

using namespace std::chrono_literals;
using help::Object;
using help::TypedValue;

// Records what would be posted.
class Recorder final : public event::Transport {
 public:
  // Posts can come from outside the test's thread, so both this and Bodies take the lock. The
  // fixed 200 makes each post count as answered.
  event::PostResult Post(const std::string&, const std::string& body, std::stop_token) override {
    std::lock_guard lock(mu);
    bodies.push_back(body);
    return {200, ""};
  }
  std::vector<std::string> Bodies() {
    std::lock_guard lock(mu);
    return bodies;
  }
  std::mutex mu;
  std::vector<std::string> bodies;
};

// Member order matters: the notifier and the store are built from the log and the clock above
// them. The notifier owns the recorder, and the raw pointer is kept just for reading it, so it
// must not be deleted here.
struct Fixture {
  std::string lines;
  Logger log{::common::log::Level::Debug, [this](std::string_view l) { lines += l; }};
  nodeward::common::ManualClock clock;
  Recorder* recorder = new Recorder;
  event::Notifier notifier{log, std::unique_ptr<event::Transport>(recorder),
                           event::Notifier::Options{100, [] { return std::string("http://x"); }}};
  HmapSession store{clock, log};
};

// Without the "task" value the session lacks the name that CheckTimeOut needs for its event.
std::shared_ptr<Session> Task(Fixture& f, const char* id, bool withTask = true) {
  std::vector<Option> o{WithKeyValue("groupId", "G"), WithKeyValue("nodeId", "N"), WithKeyValue("taskId", id)};
  if (withTask) o.push_back(WithKeyValue("task", "Device/Reboot"));
  auto s = Session::New(f.clock, std::move(o));
  f.store.Save(id, s);
  return s;
}

TEST(SessionTest, TimedOutTaskPostsOneEvent) {
  Fixture f;
  auto t = Task(f, "t1");
  auto noName = Task(f, "t2", false);
  EXPECT_EQ(t->ExpiredAt() - t->CreatedAt(), std::chrono::minutes(30));
  std::stop_source stop;
  // Exactly at the expiry time the task still counts as in time; one more second makes it overdue.
  f.clock.Advance(30min);
  f.store.CheckTimeOut(stop.get_token(), f.notifier);
  EXPECT_FALSE(t->IsDone()) << "not before the lifetime has passed";
  f.clock.Advance(1s);
  f.store.CheckTimeOut(stop.get_token(), f.notifier);
  // A second sweep over the same overdue tasks, to show that it adds no event.
  f.store.CheckTimeOut(stop.get_token(), f.notifier);
  // Events are delivered apart from the sweep, so the recorder is read only once the notifier is
  // idle.
  ASSERT_TRUE(f.notifier.WaitIdle(5s));
  EXPECT_TRUE(t->IsDone());
  EXPECT_TRUE(noName->IsDone());
  auto bodies = f.recorder->Bodies();
  ASSERT_EQ(bodies.size(), 1u) << "once, and none for the task without a name";
  EXPECT_EQ(bodies[0],
            R"({"groupId":"G","nodeId":"N","metric":{"name":"Device/Reboot","value":false,"updatedTimeStamp":"",)"
            R"("property":{"code":{"dataType":8,"value":408},)"
            R"("data":{"dataType":12,"value":"{\"data\":\"failed\",\"message\":\"The task t1 is timed out\"}"},)"
            R"("taskId":{"dataType":12,"value":"t1"}}}})");
  EXPECT_NE(f.lines.find("The task t1 is timed out"), std::string::npos);
}

TEST(SessionTest, WithTimeoutSetsTheLifetime) {
  Fixture f;
  auto s = Session::New(f.clock, {WithTimeout(5s)});
  EXPECT_EQ(s->ExpiredAt() - s->CreatedAt(), 5s);
  f.clock.Advance(6s);
  EXPECT_TRUE(s->IsTimeout());
}

// An argument of nullopt leaves its property out, which is how a test makes an answer that carries
// data but no code.
event::Metric Answer(const char* id, std::optional<const char*> data, std::optional<std::uint32_t> code) {
  Object props{{"taskId", Object{{"dataType", std::uint32_t(12)}, {"value", id}}}};
  if (data) props["data"] = Object{{"dataType", std::uint32_t(12)}, {"value", *data}};
  if (code) props["code"] = Object{{"dataType", std::uint32_t(7)}, {"value", *code}};
  return event::Metric{"Device/Reboot", TypedValue(true), "1970-01-01T00:00:00.000Z", props};
}

TEST(SessionTest, AnswersCompleteTasks) {
  Fixture f;
  auto t = Task(f, "t1");
  UpdateSessionTask(Answer("t1", "half", std::nullopt), f.store, f.log);
  EXPECT_FALSE(t->IsDone()) << "data alone keeps the task open";
  EXPECT_EQ(t->GetValue("data"), TypedValue("half"));
  UpdateSessionTask(Answer("t1", "done", 200), f.store, f.log);
  EXPECT_TRUE(t->IsDone());
  EXPECT_EQ(t->GetValue("code"), TypedValue(std::uint32_t(200)));
  // The whole metric is kept as JSON text. Its properties were added as taskId, data, code but
  // come out sorted by key as code, data, taskId.
  EXPECT_EQ(t->GetValue("result"),
            TypedValue(R"({"name":"Device/Reboot","value":true,"updatedTimeStamp":"1970-01-01T00:00:00.000Z",)"
                       R"("property":{"code":{"dataType":7,"value":200},"data":{"dataType":12,"value":"done"},)"
                       R"("taskId":{"dataType":12,"value":"t1"}}})"));
  EXPECT_NE(f.lines.find("session done taskid: t1"), std::string::npos);
  // A later answer finds the task done and changes nothing.
  UpdateSessionTask(Answer("t1", "late", 500), f.store, f.log);
  EXPECT_EQ(t->GetValue("data"), TypedValue("done"));
  // Unknown ids and metrics without properties change nothing.
  UpdateSessionTask(Answer("nope", "x", 1), f.store, f.log);
  UpdateSessionTask(event::Metric{"m", TypedValue(), "", std::nullopt}, f.store, f.log);
  // An unknown id must not create an entry, so the store still holds t1 alone.
  EXPECT_EQ(f.store.GetAll().size(), 1u);
}

TEST(SessionTest, AnswerAfterTimeOutChangesNothing) {
  Fixture f;
  auto t = Task(f, "t1");
  f.clock.Advance(31min);
  std::stop_source stop;
  // The sweep marks the task done at 31 minutes, so the answer that follows is turned away before
  // its data or code is stored.
  f.store.CheckTimeOut(stop.get_token(), f.notifier);
  UpdateSessionTask(Answer("t1", "late", 200), f.store, f.log);
  EXPECT_FALSE(t->GetValue("data"));
  EXPECT_FALSE(t->GetValue("code"));
}

TEST(SessionTest, FlushRemovesOnlyDoneTasks) {
  Fixture f;
  auto open = Task(f, "open");
  auto done = Task(f, "done");
  // Completes the task directly, without an answer or a time-out, since Flush looks at the done
  // flag alone.
  done->Done();
  Flush(f.store, f.log);
  EXPECT_TRUE(f.store.Get("open"));
  EXPECT_FALSE(f.store.Get("done"));
  EXPECT_NE(f.lines.find("flush the old session done"), std::string::npos);
}

TEST(SessionTest, SweeperStopsOnTheSignal) {
  Fixture f;
  Task(f, "t1");
  f.clock.Advance(31min);
  std::stop_source stop;
  // The clock is already past the lifetime, so the first sweep after 20 ms of real time should
  // close the task. The lambda takes no token of its own, so the thread ends only through stop.
  std::jthread sweeper([&] { RoutineCheck(stop.get_token(), f.store, f.notifier, 20ms); });
  // Bounds the polling, so a sweeper that never closes the task fails the test instead of hanging
  // it.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!f.store.Get("t1")->IsDone() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  // EXPECT rather than ASSERT: the test must go on to request_stop even on failure, or the join
  // would never return.
  EXPECT_TRUE(f.store.Get("t1")->IsDone());
  stop.request_stop();
  sweeper.join();
}

}  // namespace
}  // namespace nodeward::session
