/*
 * Passes body chunks from the writer to the connection through a queue under one mutex. A write or
 * close wakes the attached sink once; further ones stay quiet until TakeChunks empties the queue
 * and allows the next wake. Close only requests an end after the queued chunks, while End discards
 * them and makes it final. Sink and callback are called with the mutex released, so they may call
 * back in.
 */
#include "common/http/stream.hpp"

namespace common::http {

namespace detail {

bool StreamState::Write(std::string chunk) {
  std::unique_lock lock(mutex_);
  if (ended_ || closeRequested_ || overflow_) return false;
  if (chunk.empty()) return true;  // an empty chunk would end the chunked body
  // Exactly the limit is still accepted. Overflow is permanent: later writes fail and TakeChunks
  // answers Abort.
  if (pendingBytes_ + chunk.size() > bufferLimit_) {
    overflow_ = true;
    Wake(lock);
    return false;
  }
  pendingBytes_ += chunk.size();
  pending_.push_back(std::move(chunk));
  Wake(lock);
  return true;
}

void StreamState::Close() {
  std::unique_lock lock(mutex_);
  if (ended_ || closeRequested_) return;
  closeRequested_ = true;
  Wake(lock);
}

bool StreamState::Closed() const {
  std::lock_guard lock(mutex_);
  return ended_ || closeRequested_ || overflow_;
}

void StreamState::OnClose(std::function<void()> callback) {
  std::unique_lock lock(mutex_);
  if (!ended_) {
    onClose_ = std::move(callback);
    return;
  }
  lock.unlock();
  if (callback) callback();
}

void StreamState::Attach(std::weak_ptr<StreamSink> sink) {
  std::unique_lock lock(mutex_);
  sink_ = std::move(sink);
  wakeQueued_ = false;
  Wake(lock);
}

StreamState::Take StreamState::TakeChunks(std::vector<std::string>& out) {
  std::lock_guard lock(mutex_);
  wakeQueued_ = false;
  if (overflow_) return Take::Abort;
  for (auto& chunk : pending_) out.push_back(std::move(chunk));
  pending_.clear();
  pendingBytes_ = 0;
  return closeRequested_ ? Take::Finish : Take::Open;
}

void StreamState::End() {
  std::unique_lock lock(mutex_);
  // A second End does nothing, so the callback runs once.
  if (ended_) return;
  ended_ = true;
  pending_.clear();
  pendingBytes_ = 0;
  std::function<void()> callback = std::move(onClose_);
  onClose_ = nullptr;
  lock.unlock();
  if (callback) callback();
}

// May return with the lock released, so callers must not touch guarded members afterwards. Without
// a sink nothing is marked, and Attach wakes later.
void StreamState::Wake(std::unique_lock<std::mutex>& lock) {
  if (wakeQueued_) return;
  std::shared_ptr<StreamSink> sink = sink_.lock();
  if (!sink) return;
  wakeQueued_ = true;
  lock.unlock();
  sink->StreamReady();
}

}  // namespace detail

StreamWriter::~StreamWriter() { state_->Close(); }

bool StreamWriter::Write(std::string chunk) { return state_->Write(std::move(chunk)); }

void StreamWriter::Close() { state_->Close(); }

bool StreamWriter::Closed() const { return state_->Closed(); }

void StreamWriter::OnClose(std::function<void()> callback) { state_->OnClose(std::move(callback)); }

}  // namespace common::http
