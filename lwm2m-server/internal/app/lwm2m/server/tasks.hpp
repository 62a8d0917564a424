#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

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

// Waits for `pause` unless `stop` is asked first; false when it was.
bool SleepUnlessStopped(std::stop_token stop, std::chrono::milliseconds pause);

}  // namespace lwm2m::server
