#pragma once

// One connection of the HTTP/1.1 server (session.cpp). Private to the
// server: heavy on Beast and Asio. server.cpp, which accepts connections and
// runs the threads, sees only server_core.hpp.

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/http/context_access.hpp"
#include "common/http/request_parser.hpp"
#include "common/http/server_core.hpp"

namespace common::http::serving {

namespace bhttp = boost::beast::http;
using Access = detail::ContextAccess;

inline constexpr std::size_t kReadChunk = 16 * 1024;
inline constexpr std::size_t kFileChunk = 64 * 1024;
// After an answer that ends the connection, what the client still sends is
// read and dropped for a moment: closing with unread input would reset the
// connection and could destroy the answer before the client read it.
inline constexpr auto kLingerTime = std::chrono::seconds(1);
inline constexpr std::size_t kLingerBytes = 256 * 1024;
// Longer limits are cut to this, so that adding them to the clock cannot overflow.
inline constexpr std::chrono::milliseconds kLongestTimeout = std::chrono::hours(24 * 365);
inline constexpr std::string_view kCRLF = "\r\n";
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";
inline constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// One connection. Everything runs on the connection's strand.
class Session final : public SessionBase,
                      public detail::StreamSink,
                      public std::enable_shared_from_this<Session> {
 public:
  Session(Core& core, beast::tcp_stream stream);
  ~Session() override;

  void Start();
  void Shutdown() override;
  void StreamReady() override;

 private:
  // Resuming: a stream has ended on a kept connection and the read that
  // watched the client is being cancelled before the next request is read.
  enum class Phase { Reading, Handling, Writing, Streaming, Resuming, Closing, Closed };

  beast::tcp_stream& Lowest() { return stream_; }

  // Arms the time-out of the next operations; zero means none.
  void Expire(std::chrono::milliseconds limit) {
    if (limit <= std::chrono::milliseconds::zero()) return Lowest().expires_never();
    Lowest().expires_after(std::min<std::chrono::milliseconds>(limit, kLongestTimeout));
  }

  // ---- reading

  void ReadRequest();
  void BeginRequest();
  void OnHeader();
  // A "100 Continue" for a client that waits for it, then the body.
  void WriteContinue();

  // Asks the head check; false when it refused and its answer is on its way.
  bool Admit();

  // A declared length over `limit` answers 413 before the body is read;
  // false when it did.
  bool LimitBody(std::uint64_t limit);

  // Applies the plan for the body; false when an answer was sent instead.
  bool PlanBody();
  void ReleaseSpool();
  void ReadBody();
  void OnReadError(beast::error_code ec);

  // ---- handling

  void Dispatch();
  void HandOver();

  // ---- writing

  void WriteResponse();
  void SendFile();
  void Finish();
  void ReplyError(int status, std::string_view text);

  // ---- streaming

  void StartStream();

  // Frames one chunk into buffers_; framing_ must have room reserved, as the
  // buffers point into it.
  void AppendFrame(std::string_view chunk);

  // Reading during a stream tells when the client goes away. What it sends
  // meanwhile is kept for the next request on a kept connection; a client
  // that sends more than a request head's worth is dropped.
  void WatchClient();

  // The last chunk is out: on a kept connection the next request is read as
  // soon as the read that watched the client has given back what it got.
  void EndStream();
  void PumpStream();

  // What follows a write or a read. Each kind of operation completes
  // through one handler type whatever follows it, so that Asio's composed
  // operations are compiled once instead of once per call site.
  enum class AfterWrite {
    Continue,
    Response,
    FileChunk,
    Refusal,
    StreamHead,
    BodilessStreamHead,
    Chunks,
    LastChunks
  };
  enum class AfterRead { Request, Watch, Linger };
  struct Written;
  struct Read;
  // Writes `buffers` (a whole response's head and body, or one piece of it).
  void Write(std::array<net::const_buffer, 2> buffers, AfterWrite after);
  // Writes buffers_ (a stream's head or chunks).
  void WriteBuffers(AfterWrite after);
  void OnWritten(AfterWrite after, beast::error_code ec);
  void ReadSome(net::mutable_buffer room, AfterRead after);
  void OnRead(AfterRead after, beast::error_code ec, std::size_t n);

  // ---- closing

  void OnShutdown();
  void LingerClose();
  void Linger();
  void Close();

  Core& core_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  Context ctx_;
  std::optional<RequestParser> parser_;
  Phase phase_ = Phase::Reading;
  bool keepAlive_ = false;
  bool stopping_ = false;
  bool sendBody_ = false;
  bool chunked_ = false;
  bool streamWriting_ = false;
  bool watching_ = false;
  bool holdsSpoolSlot_ = false;
  std::chrono::steady_clock::time_point requestStart_;  // first byte of the request being read
  std::string head_;
  std::unique_ptr<char[]> fileBuffer_;
  std::uint64_t fileOffset_ = 0;
  std::vector<std::string> chunks_;
  std::string framing_;
  std::vector<net::const_buffer> buffers_;
  std::array<char, 4096> discard_;
  std::size_t lingered_ = 0;
};

}  // namespace common::http::serving
