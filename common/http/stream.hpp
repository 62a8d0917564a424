#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace common::http {

namespace detail {

// The server side of a streamed response: told when chunks are waiting.
class StreamSink {
 public:
  virtual void StreamReady() = 0;

 protected:
  ~StreamSink() = default;
};

// Shared by the handler's StreamWriter and the connection that sends it.
class StreamState {
 public:
  enum class Take { Open, Finish, Abort };

  explicit StreamState(std::size_t bufferLimit) : bufferLimit_(bufferLimit) {}

  bool Write(std::string chunk);
  void Close();
  bool Closed() const;
  void OnClose(std::function<void()> callback);

  // Called by the connection once it sends the stream.
  void Attach(std::weak_ptr<StreamSink> sink);
  // Moves the queued chunks to `out`. Finish: the writer closed and nothing
  // else is queued; Abort: the writer exceeded the buffer limit.
  Take TakeChunks(std::vector<std::string>& out);
  // The stream is over (sent, client gone, server stopping, handler failed):
  // later writes fail and the close callback runs now, on this thread.
  void End();

 private:
  void Wake(std::unique_lock<std::mutex>& lock);

  const std::size_t bufferLimit_;
  mutable std::mutex mutex_;  // guards every member below
  std::deque<std::string> pending_;
  std::size_t pendingBytes_ = 0;
  bool closeRequested_ = false;
  bool overflow_ = false;
  bool ended_ = false;
  bool wakeQueued_ = false;
  std::function<void()> onClose_;
  std::weak_ptr<StreamSink> sink_;
};

}  // namespace detail

// Writes a response body over time, one chunk per Write (chunked transfer
// coding; Server-Sent Events build on it). Get one from Context::Stream; it
// may be kept after the handler returned and used from any thread. The
// response head goes out when the handler chain returns, then every chunk as
// soon as the connection can take it. After the stream the connection is kept
// for the next request when the client asked for that and the chunked coding
// marked the end of the body (HTTP/1.1); otherwise it closes.
// Dropping the last reference closes the stream like Close.
class StreamWriter {
 public:
  explicit StreamWriter(std::shared_ptr<detail::StreamState> state) : state_(std::move(state)) {}
  ~StreamWriter();
  StreamWriter(const StreamWriter&) = delete;
  StreamWriter& operator=(const StreamWriter&) = delete;

  // Queues one chunk; an empty chunk is ignored. False once the stream is
  // closed or over (client gone, server stopping), and when the client falls
  // so far behind that more than the server's stream buffer limit waits to be
  // sent: the server then drops the connection.
  bool Write(std::string chunk);
  // Ends the body after everything queued.
  void Close();
  // True after Close or once the stream is over.
  bool Closed() const;
  // Runs `callback` once when the stream is over for any reason, on a server
  // thread; at once, on this thread, when it is over already. Replaces an
  // earlier callback. The callback must not block.
  void OnClose(std::function<void()> callback);

 private:
  std::shared_ptr<detail::StreamState> state_;
};

}  // namespace common::http
