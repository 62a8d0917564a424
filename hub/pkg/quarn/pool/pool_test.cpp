#include "hub/pkg/quarn/pool/pool.hpp"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "hub/pkg/quarn/pool/small_mutex.hpp"

namespace hub::quarn::pool {
namespace {

using namespace std::chrono_literals;

// Two keys that land on different queues of `pool`, and a second key on the
// queue of the first.
struct Keys {
  std::string a;
  std::string sameAsA;
  std::string other;
};
Keys PickKeys(const WorkerPool& pool) {
  Keys keys{"client-0", "", ""};
  for (int i = 1; keys.sameAsA.empty() || keys.other.empty(); ++i) {
    std::string k = "client-" + std::to_string(i);
    if (pool.IndexOf(k) == pool.IndexOf(keys.a)) {
      if (keys.sameAsA.empty()) keys.sameAsA = k;
    } else if (keys.other.empty()) {
      keys.other = k;
    }
  }
  return keys;
}

std::size_t ThreadsOfProcess() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(PoolTest, CountsAndQueueChoice) {
  EXPECT_EQ(WorkerPool(0, 1).maxWorkers(), 1u);
  EXPECT_EQ(WorkerPool(-7, 1).maxWorkers(), 1u);
  EXPECT_GE(New(3)->threads(), 1u);

  WorkerPool pool(4096, 2);
  EXPECT_EQ(pool.maxWorkers(), 4096u);
  for (const std::string& key : std::vector<std::string>{
           "", "dev-1", "dev-2", "a much longer client identifier of a device", std::string(65535, 'x')}) {
    EXPECT_EQ(pool.IndexOf(key), XXH64(key.data(), key.size(), 0) % 4096) << key.size();
  }
  // Stable, and the empty key is a key like any other.
  EXPECT_EQ(pool.IndexOf(""), pool.IndexOf(""));
  EXPECT_EQ(pool.IndexOf(""), 0xEF46DB3751D8E999ULL % 4096);  // XXH64 of nothing
}

// Thousands of queues cost no thread each.
TEST(PoolTest, QueuesShareAFewThreads) {
  std::size_t before = ThreadsOfProcess();
  WorkerPool pool(4096, 3);
  EXPECT_EQ(ThreadsOfProcess(), before + 3);
  std::atomic<int> ran{0};
  for (int i = 0; i < 20000; ++i) pool.Submit("dev-" + std::to_string(i), [&] { ++ran; });
  pool.Stop();
  EXPECT_EQ(ThreadsOfProcess(), before);
}

// Each key's tasks run in order and never overlap, from several submitters.
TEST(PoolTest, KeysRunInOrderWithoutOverlap) {
  WorkerPool pool(64, 4);
  constexpr int kKeys = 200;
  constexpr int kPerKey = 300;
  struct State {
    std::atomic<int> running{0};
    std::vector<int> seen;  // only touched by the key's own queue
  };
  std::vector<State> states(kKeys);
  std::atomic<bool> overlap{false};
  std::vector<std::thread> submitters;
  for (int s = 0; s < 4; ++s) {
    submitters.emplace_back([&, s] {
      for (int k = s; k < kKeys; k += 4) {
        for (int i = 0; i < kPerKey; ++i) {
          pool.Submit("dev-" + std::to_string(k), [&, k, i] {
            State& st = states[k];
            if (st.running.fetch_add(1) != 0) overlap = true;
            st.seen.push_back(i);
            st.running.fetch_sub(1);
          });
        }
      }
    });
  }
  for (auto& t : submitters) t.join();
  std::promise<void> done;
  // Every queue ends behind this marker only once its earlier tasks ran.
  std::atomic<int> markers{0};
  for (int k = 0; k < kKeys; ++k) {
    pool.Submit("dev-" + std::to_string(k), [&] {
      if (++markers == kKeys) done.set_value();
    });
  }
  ASSERT_EQ(done.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(overlap);
  for (int k = 0; k < kKeys; ++k) {
    ASSERT_EQ(states[k].seen.size(), static_cast<std::size_t>(kPerKey)) << k;
    for (int i = 0; i < kPerKey; ++i) ASSERT_EQ(states[k].seen[i], i) << k;
  }
}

// A busy queue holds back its own keys only.
TEST(PoolTest, BusyQueueDelaysOnlyItsKeys) {
  WorkerPool pool(16, 2);
  Keys keys = PickKeys(pool);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> otherRan;
  std::atomic<bool> sameRan{false};
  pool.Submit(keys.a, [released] { released.wait(); });
  pool.Submit(keys.sameAsA, [&] { sameRan = true; });
  pool.Submit(keys.other, [&] { otherRan.set_value(); });
  ASSERT_EQ(otherRan.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(sameRan);
  release.set_value();
  std::promise<void> after;
  pool.Submit(keys.a, [&] { after.set_value(); });
  ASSERT_EQ(after.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(sameRan);
}

TEST(PoolTest, BlockedTasksHoldOnlyTheirOwnQueues) {
  WorkerPool pool(64, 2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // More blocked tasks than threads, each on a queue of its own.
  std::vector<std::string> keys;
  for (int i = 0; keys.size() < 5; ++i) {
    std::string k = "blocked-" + std::to_string(i);
    bool fresh = true;
    for (const auto& other : keys) fresh = fresh && pool.IndexOf(other) != pool.IndexOf(k);
    if (fresh) keys.push_back(k);
  }
  for (const auto& k : keys) {
    pool.Submit(k, [&pool, released] { pool.Blocking([&] { released.wait(); }); });
  }
  std::string other = "free-0";
  for (int i = 1;; ++i) {
    bool fresh = true;
    for (const auto& k : keys) fresh = fresh && pool.IndexOf(k) != pool.IndexOf(other);
    if (fresh) break;
    other = "free-" + std::to_string(i);
  }
  std::promise<void> ran;
  pool.Submit(other, [&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready) << "the other queues go on";
  std::promise<void> sameRan;
  pool.Submit(keys[0], [&] { sameRan.set_value(); });
  auto same = sameRan.get_future();
  EXPECT_EQ(same.wait_for(200ms), std::future_status::timeout) << "a blocked queue waits, in order";
  release.set_value();
  EXPECT_EQ(same.wait_for(10s), std::future_status::ready);
  // Off the pool's threads, Blocking just runs.
  bool called = false;
  pool.Blocking([&] { called = true; });
  EXPECT_TRUE(called);
}

TEST(PoolTest, NullTaskIsIgnored) {
  WorkerPool pool(4, 1);
  pool.Submit("dev", nullptr);
  Task none;
  EXPECT_TRUE(pool.TrySubmit("dev", none));
  std::promise<void> ran;
  pool.Submit("dev", [&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
}

// A full queue holds its submitter back (Submit), or says so and calls back
// when there is room (TrySubmit); nothing is lost or reordered.
TEST(PoolTest, FullQueuePushesBack) {
  WorkerPool pool(1, 1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::latch taken(1);
  std::vector<int> order;  // written by the one queue only
  pool.Submit("dev", [&, released] {
    taken.count_down();
    released.wait();
    order.push_back(0);
  });
  taken.wait();  // the worker has taken the first task and hangs in it
  for (int i = 1; i <= static_cast<int>(WorkerPool::kQueueCapacity); ++i) {
    Task task = [&, i] { order.push_back(i); };
    ASSERT_TRUE(pool.TrySubmit("dev", task)) << i;
  }
  std::promise<void> room;
  Task extra = [&] { order.push_back(-1); };
  EXPECT_FALSE(pool.TrySubmit("dev", extra, [&] { room.set_value(); }));
  EXPECT_TRUE(extra);  // still the caller's

  std::atomic<bool> submitted{false};
  std::thread blocked([&] {
    pool.Submit("dev", [&] { order.push_back(1025); });
    submitted = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(submitted);
  auto roomFuture = room.get_future();
  EXPECT_EQ(roomFuture.wait_for(0s), std::future_status::timeout);

  release.set_value();
  EXPECT_EQ(roomFuture.wait_for(10s), std::future_status::ready);
  blocked.join();
  EXPECT_TRUE(submitted);
  std::promise<void> done;
  pool.Submit("dev", [&] { done.set_value(); });
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  ASSERT_EQ(order.size(), WorkerPool::kQueueCapacity + 2);
  for (int i = 0; i <= 1025; ++i) EXPECT_EQ(order[i], i);
}

TEST(PoolTest, StopDropsQueuedTasksAndReleasesSubmitters) {
  auto pool = std::make_unique<WorkerPool>(1, 1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::latch taken(1);
  std::atomic<int> ran{0};
  auto counted = std::make_shared<int>(0);
  pool->Submit("dev", [&, released] {
    taken.count_down();
    released.wait();
    ++ran;
  });
  taken.wait();
  for (std::size_t i = 0; i < WorkerPool::kQueueCapacity; ++i) {
    pool->Submit("dev", [&ran, counted] { ++ran; });
  }
  EXPECT_EQ(counted.use_count(), 1 + static_cast<long>(WorkerPool::kQueueCapacity));
  std::thread blocked([&] { pool->Submit("dev", [&ran, counted] { ++ran; }); });
  std::thread stopper([&] { pool->Stop(); });
  std::this_thread::sleep_for(100ms);
  release.set_value();  // Stop waits for the running task
  stopper.join();
  blocked.join();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(counted.use_count(), 1);  // every dropped task released what it held
  pool->Submit("dev", [&] { ++ran; });
  Task late = [&] { ++ran; };
  EXPECT_TRUE(pool->TrySubmit("dev", late));
  pool.reset();
  EXPECT_EQ(ran, 1);
}

TEST(PoolTest, FailingTaskDoesNotStopItsQueue) {
  WorkerPool pool(1, 1);
  pool.Submit("dev", [] { throw std::runtime_error("bad packet"); });
  std::promise<void> next;
  pool.Submit("dev", [&] { next.set_value(); });
  EXPECT_EQ(next.get_future().wait_for(10s), std::future_status::ready);
}

// Threads that add to a plain counter under the lock lose no increment, and
// one that holds it keeps try_lock out until it lets go.
TEST(SmallMutexTest, ExcludesAndWakesWaiters) {
  static_assert(sizeof(SmallMutex) == 4);
  SmallMutex mu;
  std::int64_t counter = 0;  // guarded by mu
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
          std::lock_guard lock(mu);
          std::int64_t seen = counter;
          if (i % 1000 == 0) std::this_thread::yield();  // others queue up and sleep
          counter = seen + 1;
        }
      });
    }
  }
  EXPECT_EQ(counter, std::int64_t{kThreads} * kRounds);

  mu.lock();
  std::atomic<bool> got{true};
  std::thread([&] { got = mu.try_lock(); }).join();
  EXPECT_FALSE(got) << "held";
  std::promise<void> entered;
  std::jthread waiter([&] {
    std::lock_guard lock(mu);
    entered.set_value();
  });
  auto done = entered.get_future();
  EXPECT_EQ(done.wait_for(100ms), std::future_status::timeout) << "waits while held";
  mu.unlock();
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready) << "woken by unlock";
  waiter.join();
  EXPECT_TRUE(mu.try_lock());
  mu.unlock();
}

}  // namespace
}  // namespace hub::quarn::pool
