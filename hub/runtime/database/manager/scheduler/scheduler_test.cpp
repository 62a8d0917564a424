/*
 * Tests the scheduler against the real clock, through what handlers record and what the log file
 * says. Each test gets a fresh fixture with its own scheduler and log. Handlers run on other
 * threads and use the test's locals by reference, so shared values are atomic or locked. Stop
 * joins the job threads, after which results no longer change.
 */
#include "hub/runtime/database/manager/scheduler/scheduler.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "common/testing/tempdir.hpp"

namespace hub::database::scheduler {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;

class SchedulerTest : public ::testing::Test {
 protected:
  std::string Log() const { return common::testing::ReadFile(dir_ / "scheduler.log"); }

  // Waits until `done` holds or the time is up.
  template <typename F>
  bool WaitFor(F done, std::chrono::milliseconds limit) {
    // The limit bounds the polling only; a slow condition can make the wait longer.
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    // One last look, for a condition that came true during the final sleep.
    return done();
  }

  // Declared before the scheduler and so destroyed after it: the log's folder outlasts the threads
  // that write there.
  common::testing::TempDir dir_;
  Scheduler scheduler_{logging::NewForFile((dir_ / "scheduler.log").string())};
};

TEST_F(SchedulerTest, RefusesShortIntervalsAndDuplicateNamesAndRemovesByName) {
  auto noop = [](std::stop_token) {};
  // The rows run in order on one scheduler: the third adds "a", which makes the fourth a
  // duplicate. An interval of 1 s is refused and 1001 ms accepted, which pins the limit. Removing
  // an unknown name succeeds. Start is not called, so the two added jobs leave two notices
  // pending, well below the capacity of ten.
  struct Case {
    Event event;
    std::string error;
  } cases[] = {
      {Event{.Name = "a", .Interval = 1s, .Handler = noop}, "scheduler interval must greater than 1"},
      {Event{.Name = "a", .Interval = 0s, .Handler = noop}, "scheduler interval must greater than 1"},
      {Event{.Name = "a", .Interval = 1001ms, .Handler = noop, .RunAfter = 1h}, ""},
      {Event{.Name = "a", .Interval = 5s, .Handler = noop, .RunAfter = 1h}, "duplicate scheduler name"},
      {Event{.Name = "b", .Interval = 5s, .Handler = noop, .RunAfter = 1h}, ""},
      {Event{.Name = "missing"}, ""},
  };
  for (auto& c : cases) {
    auto result = scheduler_.Notify(c.event);
    if (c.error.empty()) {
      // The message is evaluated only on failure, when there is an error to read.
      EXPECT_TRUE(result.has_value()) << c.event.Name << ": " << result.error();
    } else {
      ASSERT_FALSE(result.has_value()) << c.event.Name;
      EXPECT_EQ(result.error(), c.error);
    }
  }
  auto jobs = scheduler_.Jobs();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].Name, "a");
  // Still 1001 ms, so the refused duplicate with 5 s did not overwrite the first job.
  EXPECT_EQ(jobs[0].Interval, 1001ms);
  EXPECT_EQ(jobs[1].Name, "b");
  ASSERT_TRUE(scheduler_.Notify(Event{.Name = "a"}).has_value());
  ASSERT_EQ(scheduler_.Jobs().size(), 1u);
  EXPECT_EQ(scheduler_.Jobs()[0].Name, "b");
  EXPECT_EQ(scheduler_.GetName(), "scheduler");
}

TEST_F(SchedulerTest, RunsADueJobAtOnceAndThenOnItsInterval) {
  ASSERT_TRUE(scheduler_.Start().has_value());
  std::mutex mutex;
  std::vector<Clock::time_point> runs;
  auto added = Clock::now();
  ASSERT_TRUE(scheduler_
                  .Notify(Event{.Name = "tick",
                                .Interval = 1200ms,
                                .Handler =
                                    [&](std::stop_token) {
                                      std::lock_guard lock(mutex);
                                      runs.push_back(Clock::now());
                                    }})
                  .has_value());
  // Two runs should take about 1.2 s; 4 s leaves room for a slow machine.
  ASSERT_TRUE(WaitFor(
      [&] {
        std::lock_guard lock(mutex);
        return runs.size() >= 2;
      },
      4s));
  ASSERT_TRUE(scheduler_.Stop().has_value());  // the jobs use this test's locals
  std::lock_guard lock(mutex);
  EXPECT_LT(runs[0] - added, 500ms) << "a job with no RunAfter is due at once";
  // The 50 ms below the interval allow for the first run's thread starting late. The upper bound
  // rules out a lost turn, which would put the second run at about 2400 ms.
  EXPECT_GE(runs[1] - runs[0], 1150ms);
  EXPECT_LT(runs[1] - runs[0], 2000ms);
  EXPECT_THAT(Log(), HasSubstr("[INFO] "));
  EXPECT_THAT(Log(), HasSubstr(" ready\n"));
  EXPECT_THAT(Log(), HasSubstr(" scheduler tick is starting\n"));
  EXPECT_THAT(Log(), HasSubstr(" scheduler tick completed\n"));
}

// The handler holds on for up to 2600 ms with an interval of 1100 ms, so the turn at about 1100 ms
// finds it still running and must be skipped with a log line.
TEST_F(SchedulerTest, SkipsTheTurnsOfAJobThatIsStillRunning) {
  ASSERT_TRUE(scheduler_.Start().has_value());
  std::atomic<int> started{0};
  ASSERT_TRUE(scheduler_
                  .Notify(Event{.Name = "slow",
                                .Interval = 1100ms,
                                .Handler =
                                    [&](std::stop_token stop) {
                                      ++started;
                                      std::mutex m;
                                      std::condition_variable_any cv;
                                      std::unique_lock lock(m);
                                      // The predicate is never true, so only the timeout or the
                                      // stop token ends the wait. Stop can thus cut the run short.
                                      cv.wait_for(lock, stop, 2600ms, [] { return false; });
                                    }})
                  .has_value());
  ASSERT_TRUE(WaitFor([&] { return Log().find("because it's still running") != std::string::npos; }, 3s));
  ASSERT_TRUE(scheduler_.Stop().has_value());
  // Stop comes soon after the first skip, before a second run could begin.
  EXPECT_EQ(started.load(), 1);
  EXPECT_THAT(Log(), HasSubstr("scheduler slow is not started because it's still running"));
}

TEST_F(SchedulerTest, AJobThatReplacesItselfKeepsRunning) {
  // What the rotation does: each run removes its job and adds a new one.
  ASSERT_TRUE(scheduler_.Start().has_value());
  std::atomic<int> runs{0};
  // A named std::function, because the handler captures itself by reference and copies itself into
  // the new Event. It calls Notify from a job thread, so this also shows that the scheduler holds
  // no lock around a handler. The new job has its own running flag and is not held up by the old
  // run.
  std::function<void(std::stop_token)> handler = [&](std::stop_token) {
    ++runs;
    (void)scheduler_.Notify(Event{.Name = "self"});
    (void)scheduler_.Notify(
        Event{.Name = "self", .Interval = 1100ms, .Handler = handler, .RunAfter = 1100ms});
  };
  ASSERT_TRUE(scheduler_.Notify(Event{.Name = "self", .Interval = 1100ms, .Handler = handler}).has_value());
  // The second run can only come from the job added by the first, due about 1.1 s later.
  EXPECT_TRUE(WaitFor([&] { return runs.load() >= 2; }, 3s));
  ASSERT_TRUE(scheduler_.Stop().has_value());
}

TEST_F(SchedulerTest, StopEndsRunningJobsThroughTheirTokenAndWaitsForThem) {
  ASSERT_TRUE(scheduler_.Start().has_value());
  std::atomic<bool> running{false}, sawStop{false};
  ASSERT_TRUE(scheduler_
                  .Notify(Event{.Name = "long",
                                .Interval = 2s,
                                .Handler =
                                    [&](std::stop_token stop) {
                                      running = true;
                                      while (!stop.stop_requested()) std::this_thread::sleep_for(5ms);
                                      // Delays the end after the stop is seen, so a Stop that did
                                      // not wait would return before sawStop is set.
                                      std::this_thread::sleep_for(100ms);
                                      sawStop = true;
                                    }})
                  .has_value());
  // Without this wait the stop could come before the job has started, and the test would prove
  // nothing.
  ASSERT_TRUE(WaitFor([&] { return running.load(); }, 2s));
  auto stopping = Clock::now();
  ASSERT_TRUE(scheduler_.Stop().has_value());
  EXPECT_TRUE(sawStop.load()) << "Stop returned before the job ended";
  // The handler needs a little over 100 ms to end, so 1 s is a generous bound.
  EXPECT_LT(Clock::now() - stopping, 1s);

  // Nothing starts after the stop, and adding does not block on the full queue.
  std::atomic<int> late{0};
  // Twenty adds against a capacity of ten: with the loop gone, a Notify that still waited for room
  // would hang here.
  for (int i = 0; i < 2 * Scheduler::kNoticeCapacity; ++i) {
    ASSERT_TRUE(scheduler_
                    .Notify(Event{.Name = "late" + std::to_string(i),
                                  .Interval = 2s,
                                  .Handler = [&](std::stop_token) { ++late; }})
                    .has_value());
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(late.load(), 0);
  // Stop keeps the job list, so "long" is still there beside the twenty late jobs: 21 in all.
  EXPECT_EQ(scheduler_.Jobs().size(), 1u + 2 * Scheduler::kNoticeCapacity);
}

TEST_F(SchedulerTest, AThrowingJobIsLoggedAndTheSchedulerGoesOn) {
  ASSERT_TRUE(scheduler_.Start().has_value());
  std::atomic<int> runs{0};
  ASSERT_TRUE(scheduler_
                  .Notify(Event{.Name = "bad",
                                .Interval = 1100ms,
                                .Handler =
                                    [&](std::stop_token) {
                                      ++runs;
                                      throw std::runtime_error("handler broke");
                                    }})
                  .has_value());
  // A second run shows that the exception ended neither the loop nor the job, and that the running
  // flag was cleared.
  EXPECT_TRUE(WaitFor([&] { return runs.load() >= 2; }, 3s));
  ASSERT_TRUE(scheduler_.Stop().has_value());
  EXPECT_THAT(Log(), HasSubstr("scheduler bad failed: handler broke"));
}

}  // namespace
}  // namespace hub::database::scheduler
