/*
 * Runs timed jobs from one loop thread. The loop sleeps until the nearest due time or a notice,
 * takes the time passed off each job's countdown and gives each due job a thread. Notify edits the
 * job list and, when adding, queues a notice that wakes the loop. mutex_ and noticeMutex_ are
 * never held together here. Stopping is final: stop_ is not renewed, so a later Start does
 * nothing.
 */
#include "hub/runtime/database/manager/scheduler/scheduler.hpp"

#include <algorithm>

namespace hub::database::scheduler {

Scheduler::Scheduler(logging::LoggerPtr logger) : logger_(std::move(logger)) {}

// The loop watches stop_, not the token of its own jthread, so joining without Stop would wait
// forever.
Scheduler::~Scheduler() { (void)Stop(); }

std::expected<void, std::string> Scheduler::Start() {
  {
    std::lock_guard lock(mutex_);
    if (started_ || stop_.stop_requested()) return {};
    started_ = true;
  }
  loop_ = std::jthread([this] { Loop(stop_.get_token()); });
  return {};
}

std::expected<void, std::string> Scheduler::Stop() {
  stop_.request_stop();
  {
    std::lock_guard lock(noticeMutex_);
    noticeCv_.notify_all();
  }
  if (loop_.joinable()) loop_.join();
  // The loop has ended, so no task starts any more.
  std::list<Task> tasks;
  {
    std::lock_guard lock(mutex_);
    // Swapped out so that the joins run without mutex_; RunJob needs that mutex to finish, and
    // holding it here would deadlock.
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) {
    if (t.thread.joinable()) t.thread.join();
  }
  return {};
}

std::expected<void, std::string> Scheduler::Notify(Event event) {
  if (!event.Handler) {
    std::vector<std::string> removed;
    {
      std::lock_guard lock(mutex_);
      // A run in progress is not interrupted: its thread shares ownership of the Job.
      std::erase_if(jobs_, [&](const std::shared_ptr<Job>& job) {
        if (job->name != event.Name) return false;
        removed.push_back(job->name);
        return true;
      });
    }
    for (const auto& name : removed) logger_->Debug("remove scheduler ", name);
    return {};
  }
  if (event.Interval <= std::chrono::seconds(1))
    return std::unexpected("scheduler interval must greater than 1");
  {
    std::lock_guard lock(mutex_);
    for (const auto& job : jobs_) {
      if (job->name == event.Name) return std::unexpected("duplicate scheduler name");
    }
    jobs_.push_back(std::make_shared<Job>(
        Job{event.Name, event.Interval, std::move(event.Handler), event.RunAfter, false}));
  }
  {
    std::unique_lock lock(noticeMutex_);
    auto stop = stop_.get_token();
    // Blocks while ten notices are pending, until the loop takes one or a stop is requested.
    noticeCv_.wait(lock, stop, [&] { return notices_ < kNoticeCapacity; });
    if (!stop.stop_requested()) {
      ++notices_;
      noticeCv_.notify_all();
    }
  }
  logger_->Debug("added scheduler ", event.Name);
  return {};
}

std::vector<Event> Scheduler::Jobs() const {
  std::lock_guard lock(mutex_);
  std::vector<Event> out;
  for (const auto& job : jobs_)
    out.push_back(Event{job->name, job->interval, {}, job->runAfter, job->running});
  return out;
}

void Scheduler::RunJob(const std::shared_ptr<Job>& job) {
  logger_->Infof("scheduler {} is starting", job->name);
  try {
    // An exception leaving a thread's function would end the process, so everything is caught and
    // logged.
    job->handler(stop_.get_token());
  } catch (const std::exception& e) {
    logger_->Errorf("scheduler {} failed: {}", job->name, e.what());
  } catch (...) {
    logger_->Errorf("scheduler {} failed", job->name);
  }
  {
    std::lock_guard lock(mutex_);
    job->running = false;
  }
  logger_->Infof("scheduler {} completed", job->name);
}

void Scheduler::Loop(std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  logger_->Info("ready");
  auto last = Clock::now();
  while (!stop.stop_requested()) {
    Duration wait = kMaxWait;
    {
      std::lock_guard lock(mutex_);
      for (const auto& job : jobs_) wait = std::min(wait, job->runAfter);
    }
    // An overdue job has a negative countdown; it means no wait at all.
    wait = std::max(wait, Duration::zero());
    {
      std::unique_lock lock(noticeMutex_);
      noticeCv_.wait_until(lock, stop, Clock::now() + wait, [&] { return notices_ > 0; });
      if (notices_ > 0) {
        --notices_;
        // Wakes a Notify that is waiting for room.
        noticeCv_.notify_all();
      }
    }
    if (stop.stop_requested()) break;
    auto now = Clock::now();
    Duration elapsed = now - last;
    last = now;

    std::vector<std::string> skipped;
    std::list<Task> finished;
    {
      std::lock_guard lock(mutex_);
      for (auto it = tasks_.begin(); it != tasks_.end();) {
        // Taken before the splice, after which the iterator walks the finished list instead.
        auto next = std::next(it);
        if (it->done->load()) finished.splice(finished.end(), tasks_, it);
        it = next;
      }
      // Example: an interval of 5 s and a countdown at -7 s give one start, then -2 s, then 3 s.
      // Missed turns are dropped and the rhythm is kept.
      for (const auto& job : jobs_) {
        job->runAfter -= elapsed;
        if (job->runAfter >= Duration(1)) continue;
        if (job->running) {
          skipped.push_back(job->name);
        } else {
          job->running = true;
          auto done = std::make_shared<std::atomic<bool>>(false);
          // The done flag is set last, so joining a finished task takes hardly any time.
          tasks_.push_back(Task{done, std::jthread([this, job, done] {
                                  RunJob(job);
                                  done->store(true);
                                })});
        }
        while (job->runAfter <= Duration::zero()) job->runAfter += job->interval;
      }
    }
    // Joining and logging wait until mutex_ is released.
    for (auto& t : finished) t.thread.join();
    for (const auto& name : skipped) {
      logger_->Infof("scheduler {} is not started because it's still running", name);
    }
  }
}

}  // namespace hub::database::scheduler
