#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hub/runtime/logging/output.hpp"

namespace hub::logging {

// The one thread that writes log lines, so that callers only format them and
// never wait for a disk or a terminal. Callers queue whole lines; the writer
// takes everything queued at once and writes each file's share with one write
// and the echo to standard output with another. Lines keep the order in which
// they were queued, so each thread's lines keep theirs.
//
// The queue is bounded: a caller finding it full waits for the writer and
// never drops its line. After Stop (and in a child made by fork, which has no
// writer thread) lines are written directly by their callers.
class LineWriter {
 public:
  static constexpr size_t kCapacity = 16384;  // lines

  // The process's writer. Its thread starts with the first line and is
  // stopped, after writing everything queued, while the process exits.
  static LineWriter& Process();

  explicit LineWriter(size_t capacity = kCapacity);
  ~LineWriter();  // Stop
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  void Push(std::shared_ptr<LogOutput> output, std::string line);
  // Returns once every line queued before the call is written.
  void Flush();
  // Writes everything queued, ends the thread; later lines are written
  // directly.
  void Stop();

  // Calls `appended` with the bytes written to the file `filename` after
  // each write to it, on the writer's thread and without the writer's lock,
  // until the returned handle is dropped. A line logged from there is queued
  // without waiting for room.
  class Watch;
  [[nodiscard]] std::shared_ptr<Watch> WatchFile(std::string filename, std::function<void(size_t)> appended);

 private:
  struct Entry {
    std::shared_ptr<LogOutput> output;
    std::string line;
  };
  struct Watcher {
    uint64_t id;
    std::string filename;
    std::function<void(size_t)> appended;
  };
  using Watchers = std::vector<Watcher>;
  enum class State { Idle, Running, Stopping, Stopped };

  void Run();
  void WriteBatch(const std::vector<Entry>& batch, const Watchers& watchers);
  void WriteDirect(LogOutput& output, std::string_view line);
  void Unwatch(uint64_t id);

  const size_t capacity_;

  std::mutex mutex_;                 // guards everything below up to the thread
  std::condition_variable queued_;   // the writer waits for lines or the stop
  std::condition_variable room_;     // callers wait for room in the queue
  std::condition_variable written_;  // Flush and Stop wait for the writer
  State state_ = State::Idle;
  std::vector<Entry> queue_;
  uint64_t pushedCount_ = 0;   // lines ever queued
  uint64_t writtenCount_ = 0;  // lines ever taken and written
  bool writerIdle_ = false;
  size_t waitingForRoom_ = 0;
  size_t waitingForWrites_ = 0;
  std::shared_ptr<const Watchers> watchers_ = std::make_shared<const Watchers>();
  uint64_t nextWatchId_ = 1;
  std::thread thread_;
  std::thread::id writerId_;

  std::mutex directMutex_;  // serialises direct writes once the writer is gone
};

class LineWriter::Watch {
 public:
  Watch(LineWriter& writer, uint64_t id) : writer_(writer), id_(id) {}
  ~Watch() { writer_.Unwatch(id_); }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

 private:
  LineWriter& writer_;
  uint64_t id_;
};

}  // namespace hub::logging
