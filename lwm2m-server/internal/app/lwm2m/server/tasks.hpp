#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace lwm2m::server {

// Jobs that may block for a long time (webhook posts with their pauses,
// the reads that follow an Update), each on a thread of its own so that the
// CoAP thread never waits. Finished threads are joined as new ones start;
// Stop asks every job to stop and waits for them.
class Tasks {
 public:
  Tasks() = default;
  ~Tasks() { Stop(); }
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;

  void Spawn(std::function<void(std::stop_token)> job);
  void Stop();

 private:
  struct Entry {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex mu_;  // guards entries_, stopped_
  std::list<Entry> entries_;
  bool stopped_ = false;
};

// A fixed number of threads working off a bounded queue, for jobs that come
// as often as devices send (notification posts): a device that floods the
// server gets its posts dropped rather than a thread each, and, past its own
// share of the queue, rather than the posts of other devices.
class Workers {
 public:
  // perKeyLimit: jobs of one key waiting at once; 0: no limit of their own.
  Workers(unsigned threads, std::size_t queueLimit, std::size_t perKeyLimit = 0);
  ~Workers() { Stop(); }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // False when the queue is full or the workers stopped: the job is dropped.
  bool Submit(std::function<void()> job);
  // The same, counted against the key's share (a device id).
  bool Submit(const std::string& key, std::function<void()> job);
  // Ends the workers once the jobs they run have returned; queued jobs are dropped.
  void Stop();

 private:
  std::mutex mu_;  // guards queue_, stopped_
  std::condition_variable_any cv_;
  struct Job {
    std::string key;  // empty: none
    std::function<void()> run;
  };
  std::deque<Job> queue_;
  std::unordered_map<std::string, std::size_t> perKey_;  // waiting jobs by key
  std::size_t limit_;
  std::size_t perKeyLimit_;
  bool stopped_ = false;
  std::vector<std::jthread> threads_;
};

// Waits for `pause` unless `stop` is asked first; false when it was.
bool SleepUnlessStopped(std::stop_token stop, std::chrono::milliseconds pause);

}  // namespace lwm2m::server
