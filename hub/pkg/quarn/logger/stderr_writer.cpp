/*
 * Writes queued lines to a descriptor from a thread of its own, so a slow reader does not hold up
 * logging threads. Push starts that thread on first use, then queues the line or counts it as
 * dropped; Run takes the whole queue at once and writes it with mu_ released. Once stopping
 * begins, Push writes directly. Flush compares the running totals pushed_ and written_n_ to know
 * when to return.
 */
#include "hub/pkg/quarn/logger/stderr_writer.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace hub::quarn::logger {

StderrWriter& StderrWriter::Process() {
  // Never destroyed: objects torn down after the stop below may still log,
  // and their lines then go out directly.
  static StderrWriter* writer = new StderrWriter(STDERR_FILENO);
  // Drains the queue at normal exit. std::_Exit skips it, which is why Logger::Log flushes before
  // ending the process.
  static struct Stopper {
    ~Stopper() { writer->Stop(); }
  } stopper;
  return *writer;
}

// With a capacity of 0 every queued line would be dropped, so it becomes 1.
StderrWriter::StderrWriter(int fd, std::size_t capacity) : fd_(fd), capacity_(capacity == 0 ? 1 : capacity) {}

StderrWriter::~StderrWriter() { Stop(); }

void StderrWriter::Push(std::string line) {
  std::unique_lock lock(mu_);
  if (state_ == State::kIdle) {
    try {
      thread_ = std::thread([this] { Run(); });
      writerId_ = thread_.get_id();
      state_ = State::kRunning;
    } catch (const std::system_error&) {
      state_ = State::kStopped;  // no thread to be had: lines go out directly
    }
  }
  if (state_ == State::kStopped || state_ == State::kStopping) {
    lock.unlock();
    std::lock_guard direct(directMu_);
    WriteOut(line);
    return;
  }
  ++pushed_;
  if (queue_.size() >= capacity_) {
    ++dropped_;
    // Counted as written because pushed_ includes this line; otherwise Flush could wait for a
    // total that never comes.
    ++written_n_;
    return;  // the line is freed after the lock, with the caller's frame
  }
  queue_.push_back(std::move(line));
  // Only the first line into an empty queue needs a wake-up; the writer checks the queue before it
  // waits.
  bool wake = queue_.size() == 1;
  lock.unlock();
  if (wake) queued_.notify_one();
}

void StderrWriter::Flush() {
  std::unique_lock lock(mu_);
  // The writer thread would be waiting for itself.
  if (state_ != State::kRunning || std::this_thread::get_id() == writerId_) return;
  const std::uint64_t target = pushed_;
  written_.wait(lock, [&] { return written_n_ >= target || state_ != State::kRunning; });
}

void StderrWriter::Stop() {
  std::unique_lock lock(mu_);
  switch (state_) {
    case State::kIdle:
      state_ = State::kStopped;
      return;
    case State::kRunning:
      if (std::this_thread::get_id() == writerId_) return;
      state_ = State::kStopping;
      // Run needs mu_ to finish, so joining with it held would hang.
      lock.unlock();
      queued_.notify_one();
      thread_.join();
      return;
    case State::kStopping:
      written_.wait(lock, [&] { return state_ == State::kStopped; });
      return;
    case State::kStopped:
      return;
  }
}

void StderrWriter::Run() {
  std::vector<std::string> batch;
  std::string bytes;
  for (;;) {
    std::uint64_t dropped = 0;
    {
      std::unique_lock lock(mu_);
      // Credits the previous batch only now, after its WriteOut has returned.
      written_n_ += batch.size();
      if (!batch.empty()) written_.notify_all();
      batch.clear();
      queued_.wait(lock, [&] { return !queue_.empty() || dropped_ > 0 || state_ != State::kRunning; });
      if (queue_.empty() && dropped_ == 0) {  // stopping, and everything is written
        state_ = State::kStopped;
        written_.notify_all();
        return;
      }
      batch.swap(queue_);
      dropped = std::exchange(dropped_, 0);
    }
    bytes.clear();
    for (const auto& line : batch) bytes += line;
    if (dropped > 0) {
      fmt::format_to(std::back_inserter(bytes),
                     "{{\"level\":\"warn\",\"msg\":\"log lines dropped\",\"count\":{}}}\n", dropped);
    }
    WriteOut(bytes);
  }
}

void StderrWriter::WriteOut(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to report a failing standard error
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace hub::quarn::logger
