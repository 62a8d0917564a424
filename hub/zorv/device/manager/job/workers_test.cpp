/*
 * Checks the worker limit, the dropping of queued tasks and the deadlines of calls. Tasks are held
 * at a Gate, so a test knows which of them are running before it looks at the counts, and a
 * ManualClock moves the deadlines without real waiting. Whatever a kept worker may still touch
 * after Stop is held by shared_ptr, because that worker can outlive the test's locals.
 */
#include "hub/zorv/device/manager/job/workers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>

namespace hub::device::job {
namespace {

using namespace std::chrono_literals;
using auth::schedule::ManualClock;
using auth::schedule::SchContext;

// A gate that tasks wait at until it opens.
struct Gate {
  std::mutex mutex;  // guards open and waiting
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
  void Pass() {
    std::unique_lock lock(mutex);
    // Counted under the lock before blocking, so once WaitFor(n) succeeds, n tasks are inside Pass
    // and hold their workers.
    ++waiting;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    --waiting;
  }
  void Open() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    cv.notify_all();
  }
  bool WaitFor(int n) {
    std::unique_lock lock(mutex);
    // The limit is in real time, so a pool that starts too few tasks fails the test instead of
    // hanging it.
    return cv.wait_for(lock, 10s, [&] { return waiting >= n; });
  }
};

TEST(Workers, AtMostTheLimitRunAndTheRestWaitInOrder) {
  for (size_t limit : {1u, 2u}) {
    Workers workers(limit);
    Gate gate;
    std::mutex mutex;
    std::vector<int> started;
    std::latch done(5);
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(workers.Post([&, i] {
        {
          std::lock_guard lock(mutex);
          started.push_back(i);
        }
        gate.Pass();
        done.count_down();
      }));
    }
    ASSERT_TRUE(gate.WaitFor(static_cast<int>(limit)));
    EXPECT_EQ(workers.Running(), limit);
    EXPECT_EQ(workers.Waiting(), 5 - limit);
    {
      std::lock_guard lock(mutex);
      // Two workers may record their tasks in either order; only the set of started tasks is
      // fixed.
      std::sort(started.begin(), started.end());
      EXPECT_EQ(started, (limit == 1 ? std::vector<int>{0} : std::vector<int>{0, 1}));
    }
    gate.Open();
    done.wait();
    if (limit == 1) {
      EXPECT_EQ(started, (std::vector<int>{0, 1, 2, 3, 4}));
    }
  }
}

TEST(Workers, StopDropsWaitingTasksAndDoesNotWaitForAStuckOne) {
  auto gate = std::make_shared<Gate>();
  std::atomic<int> ran{0};
  {
    Workers workers(1);
    ASSERT_TRUE(workers.Post([gate] { gate->Pass(); }));
    ASSERT_TRUE(workers.Post([&] { ++ran; }));
    // The first task must be running before Stop. Were it still queued, Stop would drop it and the
    // stuck case would go untested.
    ASSERT_TRUE(gate->WaitFor(1));
    workers.Stop();
    EXPECT_FALSE(workers.Post([&] { ++ran; }));
  }
  gate->Open();  // the kept worker ends on its own
  EXPECT_EQ(ran, 0);
}

TEST(Calls, AResultInTimeATimeOutOnTheClockAndAStop) {
  auto clock = std::make_shared<ManualClock>();
  auto timers = SchContext::Start("calls", clock);
  Calls calls(1, 5s, timers);
  auto ok = calls.Run<int>("reboot", [] { return 7; });
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);

  auto gate = std::make_shared<Gate>();  // outlives the test in the kept worker
  std::expected<int, std::string> late;
  std::thread caller([&] {
    late = calls.Run<int>("reboot", [gate] {
      gate->Pass();
      return 1;
    });
  });
  ASSERT_TRUE(gate->WaitFor(1));
  // Wait arms the deadline before it posts, so a call seen at the gate already has its event and
  // this step reaches it.
  clock->Advance(5s);
  caller.join();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "reboot: no result within 5 s");

  // The only worker is still taken: a second call waits, and is dropped
  // unrun when its time is up.
  auto second = std::make_shared<std::atomic<bool>>(false);
  std::expected<int, std::string> waited;
  std::thread other([&] {
    waited = calls.Run<int>("login", [second] {
      *second = true;
      return 2;
    });
  });
  while (calls.Waiting() == 0) std::this_thread::yield();
  clock->Advance(5s);
  other.join();
  EXPECT_EQ(waited.error(), "login: no result within 5 s");

  // A call waiting when the manager stops ends at once.
  std::expected<int, std::string> stopped;
  // The timed-out "login" task is still queued behind the stuck worker, so this call brings the
  // count to 2, which the loop below waits for.
  std::thread third([&] { stopped = calls.Run<int>("reboot", [] { return 3; }); });
  while (calls.Waiting() < 2) std::this_thread::yield();
  calls.Stop();
  third.join();
  EXPECT_EQ(stopped.error(), "device manager stopped");
  EXPECT_EQ(calls.Run<int>("reboot", [] { return 4; }).error(), "device manager stopped");
  gate->Open();
  EXPECT_FALSE(*second);
  timers->Stop();
}

// The last case shows the trimming: 250 ms is written as "0.250" and loses one zero.
TEST(Seconds, WholeAndFractions) {
  EXPECT_EQ(Seconds(300s), "300 s");
  EXPECT_EQ(Seconds(1500ms), "1.5 s");
  EXPECT_EQ(Seconds(250ms), "0.25 s");
}

}  // namespace
}  // namespace hub::device::job
