/*
 * Checks the timer queue against a manual clock, so that minutes and days pass without waiting for
 * them. Each case adds events, moves the clock and looks at what the handlers recorded. Handlers
 * run on other threads: an expected run is therefore polled for with a time-out, and an unwanted
 * one is given a short real pause to show itself before the count is checked. The recorded times
 * are exact, because the clock stands still between moves.
 */
#include "hub/runtime/auth/schedule/schedule.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <sstream>

#include "hub/runtime/auth/model/test_support.hpp"

namespace hub::auth::schedule {
namespace {

using namespace std::chrono_literals;
using testing::CaptureLogger;
using testing::Eventually;
using testing::Settle;

class ScheduleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<ManualClock>();
    log_ = std::make_shared<CaptureLogger>();
    queue_ = SchContext::Start("testScheduler", clock_, log_);
  }
  // Handlers use mutex_ and runs_, which are destroyed before queue_ because they are declared
  // after it. Stopping here ends the handlers while both still exist.
  void TearDown() override { queue_->Stop(); }

  // A handler that records the clock's time of each run.
  SchEventHandler Record(std::expected<void, std::string> result = {}) {
    return [this, result](const std::any&) {
      std::lock_guard lock(mutex_);
      runs_.push_back(clock_->Now());
      return result;
    };
  }
  size_t Runs() {
    std::lock_guard lock(mutex_);
    return runs_.size();
  }
  std::vector<TimePoint> RunTimes() {
    std::lock_guard lock(mutex_);
    return runs_;
  }

  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<CaptureLogger> log_;
  std::shared_ptr<SchContext> queue_;
  std::mutex mutex_;  // guards runs_
  std::vector<TimePoint> runs_;
};

TEST_F(ScheduleTest, AnEventRunsOnlyWhenItsTimeHasCome) {
  TimePoint start = clock_->Now();
  queue_->AddEventAfter(60s, Record(), {});
  clock_->Advance(59s);
  Settle();
  EXPECT_EQ(Runs(), 0u);
  EXPECT_EQ(queue_->Pending(), 1u);
  clock_->Advance(1s);
  ASSERT_TRUE(Eventually([&] { return Runs() == 1; }));
  EXPECT_EQ(RunTimes()[0], start + 60s);
  // No polling needed: the loop takes the event out of the heap before it starts the handler that
  // was just seen to run.
  EXPECT_EQ(queue_->Pending(), 0u);
}

TEST_F(ScheduleTest, AnEventInThePastRunsAtOnce) {
  // The clock is not moved here, so it is adding the event that has to wake the loop.
  queue_->AddEvent(clock_->Now() - 1h, Record(), {});
  EXPECT_TRUE(Eventually([&] { return Runs() == 1; }));
}

TEST_F(ScheduleTest, AQueueWithoutEventsDoesNothingForDays) {
  clock_->Advance(24h);
  clock_->Advance(24h);
  Settle();
  EXPECT_EQ(Runs(), 0u);
  EXPECT_EQ(queue_->Pending(), 0u);
}

TEST_F(ScheduleTest, EventsDueAtTheSameMomentEachRunOnATaskOfTheirOwn) {
  // Each handler waits for the other two: run one after another they never meet.
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  std::atomic<int> met{0};
  auto handler = [&](const std::any&) -> std::expected<void, std::string> {
    std::unique_lock lock(m);
    ++arrived;
    cv.notify_all();
    // Run one after another, the first handler would wait out its 3 s with `arrived` at 1 and not
    // count as met. The 5 s allowed below outlast that wait.
    if (cv.wait_for(lock, 3s, [&] { return arrived == 3; })) ++met;
    return {};
  };
  TimePoint due = clock_->Now() + 10s;
  for (int i = 0; i < 3; ++i) queue_->AddEvent(due, handler, i);
  clock_->Advance(10s);
  ASSERT_TRUE(Eventually([&] { return met.load() == 3; }, 5s));
}

TEST_F(ScheduleTest, HandlersGetTheirData) {
  std::mutex m;
  std::vector<int64_t> seen;
  auto handler = [&](const std::any& data) -> std::expected<void, std::string> {
    std::lock_guard lock(m);
    seen.push_back(std::any_cast<int64_t>(data));
    return {};
  };
  // The later event is added first, so the order seen comes from the due times and not from the
  // order of the calls.
  queue_->AddEventAfter(2s, handler, int64_t{2});
  queue_->AddEventAfter(1s, handler, int64_t{1});
  // One second at a time, waiting for each run: handlers that are due together run on separate
  // threads in no fixed order.
  clock_->Advance(1s);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(m);
    return seen.size() == 1;
  }));
  clock_->Advance(1s);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(m);
    return seen.size() == 2;
  }));
  std::lock_guard lock(m);
  EXPECT_EQ(seen, (std::vector<int64_t>{1, 2}));
}

TEST_F(ScheduleTest, ARemovedEventNeverRuns) {
  auto keep = queue_->AddEventAfter(5s, Record(), {});
  auto drop = queue_->AddEventAfter(3s, Record(), {});
  queue_->RemoveEvent(drop);
  EXPECT_EQ(queue_->Pending(), 1u);
  // Passes both due times, 3 s and 5 s, so the removed event would have run as well.
  clock_->Advance(10s);
  ASSERT_TRUE(Eventually([&] { return Runs() == 1; }));
  Settle();
  EXPECT_EQ(Runs(), 1u);
  (void)keep;
}

TEST_F(ScheduleTest, RemovingAFiredEventOrAnEmptyHandleDoesNothing) {
  auto fired = queue_->AddEventAfter(1s, Record(), {});
  auto later = queue_->AddEventAfter(20s, Record(), {});
  clock_->Advance(1s);
  ASSERT_TRUE(Eventually([&] { return Runs() == 1; }));
  queue_->RemoveEvent(fired);
  queue_->RemoveEvent(nullptr);
  // Only the event due at 20 s is left; the two calls above must not have touched it.
  EXPECT_EQ(queue_->Pending(), 1u);
  clock_->Advance(20s);
  EXPECT_TRUE(Eventually([&] { return Runs() == 2; }));
  (void)later;
}

TEST_F(ScheduleTest, APeriodicEventRunsAfterItsFirstDelayThenOnePeriodAfterEachRun) {
  TimePoint start = clock_->Now();
  std::atomic<int> calls{0};
  auto handler = [&](const std::any&) -> std::expected<void, std::string> {
    // The first two runs succeed and arm the event again; the error of the third ends the
    // repetition.
    if (++calls == 3) return std::unexpected(std::string("stop event"));
    return {};
  };
  queue_->AddEventPeriodily(61s, 60s,
                            [&, handler](const std::any& d) {
                              auto r = handler(d);
                              std::lock_guard lock(mutex_);
                              runs_.push_back(clock_->Now());
                              return r;
                            },
                            {});
  clock_->Advance(60s);
  Settle();
  EXPECT_EQ(Runs(), 0u);
  clock_->Advance(1s);
  // Also waits until the event is back in the heap. Its next due time is read from the clock after
  // the handler returns, so moving the clock sooner would shift it beyond 121 s.
  ASSERT_TRUE(Eventually([&] { return Runs() == 1 && queue_->Pending() == 1; }));
  // The clock now stands at 120 s, one second short of the second run.
  clock_->Advance(59s);
  Settle();
  EXPECT_EQ(Runs(), 1u);
  clock_->Advance(1s);
  ASSERT_TRUE(Eventually([&] { return Runs() == 2 && queue_->Pending() == 1; }));
  clock_->Advance(60s);
  ASSERT_TRUE(Eventually([&] { return Runs() == 3; }));
  // The third run failed: the repetition has ended.
  Settle();
  EXPECT_EQ(queue_->Pending(), 0u);
  clock_->Advance(10min);
  Settle();
  EXPECT_EQ(Runs(), 3u);
  EXPECT_EQ(RunTimes(), (std::vector<TimePoint>{start + 61s, start + 121s, start + 181s}));
}

TEST_F(ScheduleTest, AFirstDelayOfMinusOneMeansOnePeriod) {
  TimePoint start = clock_->Now();
  // The error ends the event after its first run, so one run at 30 s is what is left to check.
  queue_->AddEventPeriodily(-1ms, 30s, Record(std::unexpected(std::string("once"))), {});
  clock_->Advance(29s);
  Settle();
  EXPECT_EQ(Runs(), 0u);
  clock_->Advance(1s);
  ASSERT_TRUE(Eventually([&] { return Runs() == 1; }));
  EXPECT_EQ(RunTimes()[0], start + 30s);
}

TEST_F(ScheduleTest, APeriodicEventRemovedWhileItRunsIsNotArmedAgain) {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, release = false;
  auto handler = [&](const std::any&) -> std::expected<void, std::string> {
    std::unique_lock lock(m);
    entered = true;
    cv.notify_all();
    // The limit lets the handler end even if an assertion fails before `release` is set; otherwise
    // Stop would wait for it for ever.
    cv.wait_for(lock, 3s, [&] { return release; });
    return {};
  };
  auto event = queue_->AddEventPeriodily(10s, 10s, handler, {});
  clock_->Advance(10s);
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 3s, [&] { return entered; }));
  }
  // The handler is known to be inside its run, so the event is not in the heap and only its
  // cancelled mark can stop it from being armed again.
  queue_->RemoveEvent(event);
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  Settle();
  EXPECT_EQ(queue_->Pending(), 0u);
}

TEST_F(ScheduleTest, StopWaitsForRunningHandlersAndDropsPendingEvents) {
  std::atomic<bool> finished{false};
  std::atomic<bool> started{false};
  queue_->AddEventAfter(1s,
                        [&](const std::any&) -> std::expected<void, std::string> {
                          started = true;
                          std::this_thread::sleep_for(200ms);
                          finished = true;
                          return {};
                        },
                        {});
  queue_->AddEventAfter(1h, Record(), {});
  clock_->Advance(1s);
  // Stop must meet a handler that is already running; its sleep of 200 ms then gives Stop
  // something to wait for.
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  queue_->Stop();
  EXPECT_TRUE(finished.load());
  // Well past the pending event's hour: the loop has ended, so nothing starts it. TearDown calls
  // Stop a second time, which returns at once.
  clock_->Advance(2h);
  Settle();
  EXPECT_EQ(Runs(), 0u);
  EXPECT_TRUE(log_->Has("Schedule start: testScheduler"));
  EXPECT_TRUE(log_->Has("Schedule stop: testScheduler"));
}

TEST_F(ScheduleTest, AThrowingHandlerEndsItsRepetitionLikeAnError) {
  queue_->AddEventPeriodily(1s, 1s,
                            [&](const std::any&) -> std::expected<void, std::string> {
                              {
                                std::lock_guard lock(mutex_);
                                runs_.push_back(clock_->Now());
                              }
                              throw std::runtime_error("boom");
                            },
                            {});
  clock_->Advance(1s);
  ASSERT_TRUE(Eventually([&] { return Runs() == 1; }));
  // Time for the event to be armed again, which would show as one pending event.
  Settle();
  EXPECT_EQ(queue_->Pending(), 0u);
}

TEST_F(ScheduleTest, DumpListsThePendingEvents) {
  queue_->AddEventAfter(1500ms, Record(), int64_t{42});
  std::ostringstream out;
  queue_->DumpEvent(out);
  std::string text = out.str();
  // The date is not compared because it depends on the local time zone. The index is 0 for the
  // only event in the heap, and ids start at 1.
  EXPECT_TRUE(text.starts_with("=== testScheduler:1 dump event start\nevent: {index:0 id:1 timeout:"))
      << text;
  EXPECT_NE(text.find("periodic:false data:42}, timeout="), std::string::npos) << text;
  // The clock starts on a whole second, so 1500 ms later the fraction is 500 ms, printed as ".5"
  // without its trailing zeros.
  EXPECT_NE(text.find(".5\n=== testScheduler dump event end\n"), std::string::npos) << text;
}

TEST_F(ScheduleTest, EventsTakenOutOfTheMiddleLeaveTheOthersInTimeOrder) {
  std::mutex m;
  std::vector<int> order;
  auto handler = [&](const std::any& data) -> std::expected<void, std::string> {
    std::lock_guard lock(m);
    order.push_back(std::any_cast<int>(data));
    return {};
  };
  std::map<int, EventHandle> events;
  // Added in this order, 10 ends at the top of the heap and 40 at index 2 with 60 and 70 below it,
  // so the removals take one event from the middle and one from the top.
  for (int s : {50, 10, 40, 30, 20, 60, 70, 15}) {
    events[s] = queue_->AddEventAfter(std::chrono::seconds(s), handler, s);
  }
  queue_->RemoveEvent(events[40]);
  queue_->RemoveEvent(events[10]);
  // A second removal of the same event must not take out another one: six of the eight stay.
  queue_->RemoveEvent(events[40]);
  EXPECT_EQ(queue_->Pending(), 6u);
  // The due times are at least 5 s apart, so steps of one second make at most one event due at a
  // time, and waiting after each step fixes the order of the runs.
  for (int step = 0; step < 70; ++step) {
    clock_->Advance(1s);
    size_t expect = 0;
    // Counts the events due by now: 0 up to 14 s, 1 from 15 s, 2 from 20 s, and all 6 at 70 s.
    for (int s : {15, 20, 30, 50, 60, 70}) expect += s <= step + 1;
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard lock(m);
      return order.size() == expect;
    }));
  }
  std::lock_guard lock(m);
  EXPECT_EQ(order, (std::vector<int>{15, 20, 30, 50, 60, 70}));
}

}  // namespace
}  // namespace hub::auth::schedule
