#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "hub/runtime/logging/logger.hpp"

namespace hub::database::scheduler {

using Duration = std::chrono::nanoseconds;

// One job of the scheduler.
struct Event {
  std::string Name;     // unique among the jobs
  Duration Interval{};  // time between runs; more than 1 s
  // The work; it gets the scheduler's stop token. An Event without a handler
  // given to Notify removes the jobs of its name.
  std::function<void(std::stop_token)> Handler;
  Duration RunAfter{};  // time left until the job is due; 0 or less: due
  bool IsRunning = false;
};

// Runs named jobs on their intervals, each run on a task of its own. A job
// still running when it falls due again skips that turn; runs missed are not
// made up. The loop wakes at least every 300 s, and when a job is added.
class Scheduler {
 public:
  static constexpr Duration kMaxWait = std::chrono::seconds(300);
  static constexpr int kNoticeCapacity = 10;

  explicit Scheduler(logging::LoggerPtr logger);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  std::expected<void, std::string> Start();
  // Stops the loop and waits for it and for every running job.
  std::expected<void, std::string> Stop();
  std::string GetName() const { return "scheduler"; }
  // Adds a job (an Event with a handler) or removes the jobs of a name.
  std::expected<void, std::string> Notify(Event event);
  // The jobs as they stand (without their handlers), in the order added.
  std::vector<Event> Jobs() const;

 private:
  struct Job {
    std::string name;
    Duration interval;
    std::function<void(std::stop_token)> handler;
    Duration runAfter;
    bool running = false;
  };
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };

  void Loop(std::stop_token stop);
  void RunJob(const std::shared_ptr<Job>& job);

  const logging::LoggerPtr logger_;
  std::stop_source stop_;  // the scheduler's context, handed to every job

  mutable std::mutex mutex_;  // guards jobs_, tasks_ and started_
  std::vector<std::shared_ptr<Job>> jobs_;
  std::list<Task> tasks_;
  bool started_ = false;

  std::mutex noticeMutex_;  // guards notices_, the wake-up queue
  std::condition_variable_any noticeCv_;
  int notices_ = 0;

  std::jthread loop_;  // only Start and Stop touch it, never at once
};

}  // namespace hub::database::scheduler
