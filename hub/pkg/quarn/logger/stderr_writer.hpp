#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace hub::quarn::logger {

// The one thread that writes the broker's lines to a file descriptor
// (standard error), so that a broker worker only formats its line and queues
// it: a slow or stuck reader of standard error never holds up the broker.
// When the queue is full a line is dropped rather than waited for; the writer
// then says how many it dropped.
class StderrWriter {
 public:
  static constexpr std::size_t kCapacity = 8192;  // lines

  // The process's writer on standard error; stopped, after writing what is
  // queued, while the process exits. Lines after that are written directly.
  static StderrWriter& Process();

  explicit StderrWriter(int fd, std::size_t capacity = kCapacity);
  ~StderrWriter();  // Stop
  StderrWriter(const StderrWriter&) = delete;
  StderrWriter& operator=(const StderrWriter&) = delete;

  void Push(std::string line);
  // Returns once every line queued before the call is written (or dropped).
  void Flush();
  void Stop();

 private:
  enum class State { kIdle, kRunning, kStopping, kStopped };
  void Run();
  void WriteOut(std::string_view bytes);

  const int fd_;
  const std::size_t capacity_;

  std::mutex mu_;                    // guards everything below up to thread_
  std::condition_variable queued_;   // the writer waits for lines or the stop
  std::condition_variable written_;  // Flush and Stop wait for the writer
  State state_ = State::kIdle;
  std::vector<std::string> queue_;
  std::uint64_t pushed_ = 0;     // lines ever queued or dropped
  std::uint64_t written_n_ = 0;  // lines ever taken (written or dropped)
  std::uint64_t dropped_ = 0;    // dropped since the last report
  std::thread thread_;
  std::thread::id writerId_;

  std::mutex directMu_;  // serialises direct writes once the writer is gone
};

}  // namespace hub::quarn::logger
