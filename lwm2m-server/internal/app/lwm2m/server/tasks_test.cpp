/*
 * Tests the limits and the shutdown of Workers and Tasks with real threads. Latches show when a
 * worker has taken a job, and a `release` flag keeps it busy, so that later jobs stay in the queue
 * and can be counted exactly.
 */
#include "lwm2m-server/internal/app/lwm2m/server/tasks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>

namespace lwm2m::server {
namespace {

TEST(WorkersTest, RunsJobsAndDropsWhatDoesNotFit) {
  Workers workers(2, 3);
  std::latch started(2);
  std::atomic<bool> release{false};
  std::atomic<int> ran{0};
  auto blocking = [&] {
    started.count_down();
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ++ran;
  };
  ASSERT_TRUE(workers.Submit(blocking));
  ASSERT_TRUE(workers.Submit(blocking));
  // Without this wait a blocking job might still sit in the queue and take one of its three
  // places.
  started.wait();  // both threads busy
  int accepted = 0;
  for (int i = 0; i < 10; ++i) accepted += workers.Submit([&] { ++ran; }) ? 1 : 0;
  EXPECT_EQ(accepted, 3) << "the queue holds three";
  release = true;
  // Polls for up to about a second; two blocking jobs and three queued ones make 5.
  for (int i = 0; i < 500 && ran < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(ran.load(), 5);
  workers.Stop();
  EXPECT_FALSE(workers.Submit([] {}));
}

TEST(WorkersTest, OneKeyCannotTakeTheWholeQueue) {
  Workers workers(1, 10, 3);
  std::latch started(1);
  std::atomic<bool> release{false};
  std::atomic<int> ran{0};
  ASSERT_TRUE(workers.Submit("busy", [&] {
    started.count_down();
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }));
  started.wait();
  int accepted = 0;
  for (int i = 0; i < 10; ++i) accepted += workers.Submit("flood", [&] { ++ran; }) ? 1 : 0;
  // The key's limit of 3 applies, although the queue of 10 has room.
  EXPECT_EQ(accepted, 3);
  EXPECT_TRUE(workers.Submit("other", [&] { ++ran; })) << "another key still has room";
  EXPECT_TRUE(workers.Submit("busy", [&] { ++ran; })) << "a running job no longer counts";
  release = true;
  for (int i = 0; i < 5000 && ran < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Three "flood" jobs, one "other" and the second "busy" one; the first does not count itself.
  EXPECT_EQ(ran.load(), 5);
  EXPECT_TRUE(workers.Submit("flood", [&] { ++ran; })) << "the share is given back as jobs start";
}

TEST(TasksTest, StopEndsSleepsAndJoins) {
  Tasks tasks;
  std::atomic<int> cut{0};
  for (int i = 0; i < 3; ++i) {
    tasks.Spawn([&](std::stop_token stop) {
      if (!SleepUnlessStopped(stop, std::chrono::seconds(60))) ++cut;
    });
  }
  auto start = std::chrono::steady_clock::now();
  tasks.Stop();
  // Stop has joined the threads, so all three increments are visible here.
  EXPECT_EQ(cut.load(), 3);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  int ran = 0;
  tasks.Spawn([&](std::stop_token) { ++ran; });
  tasks.Stop();
  EXPECT_EQ(ran, 0) << "nothing starts after a stop";
}

}  // namespace
}  // namespace lwm2m::server
