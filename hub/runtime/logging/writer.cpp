#include "hub/runtime/logging/writer.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <system_error>
#include <utility>

namespace hub::logging {

namespace {

// Set in a child made by fork: the writer thread was not copied into it, and
// its lock may have been copied held, so the child writes its lines itself.
std::atomic<bool> forkedChild{false};

void MarkForkedChild() { forkedChild.store(true, std::memory_order_relaxed); }

void ReportFailure(const std::string& error) {
  std::fprintf(stderr, "Failed to write to log, %s\n", error.c_str());
}

}  // namespace

LineWriter& LineWriter::Process() {
  static LineWriter* writer = [] {
    ::pthread_atfork(nullptr, nullptr, MarkForkedChild);
    // Never destroyed: static objects torn down after the stop below still
    // log, and their lines then go straight to the file.
    return new LineWriter();
  }();
  static struct Stopper {
    ~Stopper() { writer->Stop(); }
  } stopper;
  return *writer;
}

LineWriter::LineWriter(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

LineWriter::~LineWriter() { Stop(); }

void LineWriter::Push(std::shared_ptr<LogOutput> output, std::string line) {
  if (forkedChild.load(std::memory_order_relaxed)) {
    WriteDirect(*output, line);
    return;
  }
  std::unique_lock lock(mutex_);
  if (state_ == State::Idle) {
    try {
      thread_ = std::thread([this] { Run(); });
      writerId_ = thread_.get_id();
      state_ = State::Running;
    } catch (const std::system_error&) {
      state_ = State::Stopped;  // no thread to be had: every line goes directly
    }
  }
  // The writer's own lines (from a watcher) must not wait for the writer.
  // Once the stop began, callers wait for its end and write directly, so a
  // thread that keeps logging cannot keep the writer from finishing.
  if (std::this_thread::get_id() != writerId_) {
    auto ready = [&] {
      return state_ == State::Stopped || (state_ == State::Running && queue_.size() < capacity_);
    };
    if (!ready()) {
      ++waitingForRoom_;
      room_.wait(lock, ready);
      --waitingForRoom_;
    }
  }
  if (state_ == State::Stopped) {
    lock.unlock();
    WriteDirect(*output, line);
    return;
  }
  queue_.push_back({std::move(output), std::move(line)});
  ++pushedCount_;
  const bool wake = writerIdle_;
  writerIdle_ = false;
  lock.unlock();
  if (wake) queued_.notify_one();
}

void LineWriter::Flush() {
  if (forkedChild.load(std::memory_order_relaxed)) return;
  std::unique_lock lock(mutex_);
  if (std::this_thread::get_id() == writerId_) return;
  const uint64_t target = pushedCount_;
  ++waitingForWrites_;
  written_.wait(lock,
                [&] { return writtenCount_ >= target || state_ == State::Stopped || state_ == State::Idle; });
  --waitingForWrites_;
}

void LineWriter::Stop() {
  if (forkedChild.load(std::memory_order_relaxed)) return;
  std::unique_lock lock(mutex_);
  switch (state_) {
    case State::Idle:
      state_ = State::Stopped;
      return;
    case State::Running:
      if (std::this_thread::get_id() == writerId_) return;  // cannot wait for itself
      state_ = State::Stopping;
      writerIdle_ = false;
      lock.unlock();
      queued_.notify_one();
      thread_.join();
      return;
    case State::Stopping:
      ++waitingForWrites_;
      written_.wait(lock, [&] { return state_ == State::Stopped; });
      --waitingForWrites_;
      return;
    case State::Stopped:
      return;
  }
}

std::shared_ptr<LineWriter::Watch> LineWriter::WatchFile(std::string filename,
                                                         std::function<void(size_t)> appended) {
  std::lock_guard lock(mutex_);
  auto next = std::make_shared<Watchers>(*watchers_);
  const uint64_t id = nextWatchId_++;
  next->push_back({id, std::move(filename), std::move(appended)});
  watchers_ = std::move(next);
  return std::make_shared<Watch>(*this, id);
}

void LineWriter::Unwatch(uint64_t id) {
  std::shared_ptr<const Watchers> old;  // the callbacks die outside the lock
  std::lock_guard lock(mutex_);
  auto next = std::make_shared<Watchers>();
  for (const auto& w : *watchers_) {
    if (w.id != id) next->push_back(w);
  }
  old = std::exchange(watchers_, std::move(next));
}

void LineWriter::Run() {
  std::vector<Entry> batch;
  std::shared_ptr<const Watchers> watchers;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      if (!batch.empty()) {
        writtenCount_ += batch.size();
        if (waitingForWrites_ > 0) written_.notify_all();
      }
      batch.clear();
      while (queue_.empty() && state_ == State::Running) {
        writerIdle_ = true;
        queued_.wait(lock);
      }
      writerIdle_ = false;
      if (queue_.empty()) {  // stopping, and everything is written
        state_ = State::Stopped;
        room_.notify_all();
        written_.notify_all();
        return;
      }
      batch.swap(queue_);
      if (waitingForRoom_ > 0) room_.notify_all();
      watchers = watchers_;
    }
    WriteBatch(batch, *watchers);
    watchers.reset();
  }
}

void LineWriter::WriteBatch(const std::vector<Entry>& batch, const Watchers& watchers) {
  std::string run;
  std::string echo;
  size_t runs = 0;
  for (size_t i = 0; i < batch.size();) {
    LogOutput& output = *batch[i].output;
    // Consecutive lines for the same file go out in one write.
    size_t end = i + 1;
    while (end < batch.size() && batch[end].output.get() == &output) ++end;
    std::string_view bytes = batch[i].line;
    if (end - i > 1) {
      run.clear();
      for (size_t k = i; k < end; ++k) run += batch[k].line;
      bytes = run;
    }
    auto written = output.Append(bytes);
    if (!written) {
      ReportFailure(written.error());
    } else {
      ++runs;
      if (runs == 1 && end == batch.size()) {
        WriteAll(STDOUT_FILENO, bytes);  // the usual case: one file, one echo
      } else {
        echo.append(bytes);
      }
      for (const auto& w : watchers) {
        if (w.filename == output.Filename) w.appended(*written);
      }
    }
    i = end;
  }
  if (!echo.empty()) WriteAll(STDOUT_FILENO, echo);
}

void LineWriter::WriteDirect(LogOutput& output, std::string_view line) {
  std::lock_guard lock(directMutex_);
  if (auto written = output.Write(line); !written) ReportFailure(written.error());
}

}  // namespace hub::logging
