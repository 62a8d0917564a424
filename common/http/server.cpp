#include "common/http/server.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "common/http/context_access.hpp"
#include "common/http/hijack.hpp"
#include "common/http/request_parser.hpp"

namespace common::http {

namespace serving {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using Access = detail::ContextAccess;

constexpr std::size_t kReadChunk = 16 * 1024;
constexpr std::size_t kFileChunk = 64 * 1024;
// After an answer that ends the connection, what the client still sends is
// read and dropped for a moment: closing with unread input would reset the
// connection and could destroy the answer before the client read it.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = 256 * 1024;
// Longer limits are cut to this, so that adding them to the clock cannot overflow.
constexpr std::chrono::milliseconds kLongestTimeout = std::chrono::hours(24 * 365);
constexpr std::string_view kCRLF = "\r\n";
constexpr std::string_view kLastChunk = "0\r\n\r\n";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

class SessionBase {
 public:
  virtual ~SessionBase() = default;
  virtual void Shutdown() = 0;
};

// What sessions share with the server.
struct Core {
  Core(ServerOptions o, HandlerFunc h) : options(std::move(o)), handler(std::move(h)) {}

  void Log(std::string_view line) const {
    if (!options.errorLog) return;
    try {
      options.errorLog(line);
    } catch (...) {
      // A failing log must not take a connection down with it.
    }
  }

  void Register(const std::shared_ptr<SessionBase>& session) {
    std::lock_guard lock(sessionsMutex);
    sessions.emplace(session.get(), session);
  }

  // Whether one more connection stays under maxConnections.
  bool RoomForOneMore() {
    if (options.maxConnections == 0) return true;
    std::lock_guard lock(sessionsMutex);
    return sessions.size() < options.maxConnections;
  }

  void Deregister(SessionBase* session) {
    std::lock_guard lock(sessionsMutex);
    sessions.erase(session);
  }

  std::vector<std::shared_ptr<SessionBase>> LiveSessions() {
    std::vector<std::shared_ptr<SessionBase>> out;
    std::lock_guard lock(sessionsMutex);
    for (auto& [raw, weak] : sessions) {
      if (auto s = weak.lock()) out.push_back(std::move(s));
    }
    return out;
  }

  // A place for one more spooled body, or false when all are taken.
  bool TakeSpoolSlot() {
    unsigned held = spooled.load();
    do {
      if (held >= options.maxSpooledBodies) return false;
    } while (!spooled.compare_exchange_weak(held, held + 1));
    return true;
  }
  void ReleaseSpoolSlot() { spooled.fetch_sub(1); }

  const ServerOptions options;
  const HandlerFunc handler;
  std::atomic<bool> stopping{false};
  std::atomic<unsigned> spooled{0};  // spool slots taken

  std::mutex sessionsMutex;  // guards sessions
  std::unordered_map<SessionBase*, std::weak_ptr<SessionBase>> sessions;
};

bool IsTokenChar(char c) {
  if (c <= ' ' || c >= 127) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

// An unnamed file for a request body in `dir` (made when missing), readable
// and writable by the owner only; it disappears with its last descriptor.
int OpenSpoolFile(const std::filesystem::path& dir, std::string& error) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    error = "mkdir " + dir.string() + ": " + ec.message();
    return -1;
  }
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    error = "open " + dir.string() + ": " + std::strerror(errno);
    return -1;
  }
  // A file system without unnamed files: a named one, unlinked at once.
  std::string name = (dir / "body-XXXXXX").string();
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    error = "create " + name + ": " + std::strerror(errno);
    return -1;
  }
  ::unlink(name.c_str());
  return fd;
}

int ValidStatus(int status) { return status >= 100 && status <= 999 ? status : 500; }

bool BodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

void AppendHex(std::string& out, std::size_t value) {
  char buf[2 * sizeof(std::size_t)];
  std::size_t n = 0;
  do {
    buf[n++] = "0123456789abcdef"[value & 15];
    value >>= 4;
  } while (value != 0);
  while (n > 0) out.push_back(buf[--n]);
}

// The status line and header fields. Content-Length, Transfer-Encoding and
// Connection are the server's to write (a Connection the handler set counts
// only as far as the connection really is kept); names that are not tokens are
// dropped and line breaks in values become blanks, so a handler cannot split
// the response.
void BuildHead(std::string& out, int status, unsigned version, const Headers& headers,
               std::optional<std::uint64_t> contentLength, bool chunked, bool keepAlive) {
  out.clear();
  out.append(version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ");
  out.append(std::to_string(status));
  out.push_back(' ');
  auto known = bhttp::int_to_status(static_cast<unsigned>(status));
  if (known != bhttp::status::unknown) {
    auto reason = bhttp::obsolete_reason(known);
    out.append(reason.data(), reason.size());
  }
  out.append(kCRLF);
  bool keepAliveNamed = false;  // a handler may spell out what HTTP/1.1 implies
  for (auto [name, value] : headers) {
    if (EqualsIgnoreCase(name, "Connection")) {
      keepAliveNamed = keepAliveNamed || EqualsIgnoreCase(value, "keep-alive");
      continue;
    }
    if (name.empty() || EqualsIgnoreCase(name, "Content-Length") ||
        EqualsIgnoreCase(name, "Transfer-Encoding")) {
      continue;
    }
    bool valid = true;
    for (char c : name) valid = valid && IsTokenChar(c);
    if (!valid) continue;
    out.append(name);
    out.append(": ");
    for (char c : value) out.push_back(c == '\r' || c == '\n' || c == '\0' ? ' ' : c);
    out.append(kCRLF);
  }
  if (contentLength) {
    out.append("Content-Length: ");
    out.append(std::to_string(*contentLength));
    out.append(kCRLF);
  }
  if (chunked) out.append("Transfer-Encoding: chunked\r\n");
  if (!keepAlive) {
    out.append("Connection: close\r\n");
  } else if (version < 11 || keepAliveNamed) {
    out.append("Connection: keep-alive\r\n");
  }
  out.append(kCRLF);
}

// One connection. Everything runs on the connection's strand; a TLS variant
// would instantiate this with an SSL stream over beast::tcp_stream and do its
// handshake in Start and its shutdown in Close.
template <class Stream>
class Session final : public SessionBase,
                      public detail::StreamSink,
                      public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(Core& core, Stream stream)
      : core_(core), stream_(std::move(stream)), buffer_(core.options.headerLimit + kReadChunk) {
    Access::SetLimits(ctx_, core.options.multipartMemoryLimit, core.options.streamBufferLimit);
    Access::SetTrustedProxy(ctx_, &core.options.trustedProxy);
    Access::SetForwardProof(ctx_, &core.options.forwardProof);
    beast::error_code ec;
    auto peer = Lowest().socket().remote_endpoint(ec);
    if (!ec) ctx_.request().SetRemote(peer.address().to_string(), peer.port());
  }

  ~Session() override {
    ReleaseSpool();
    core_.Deregister(this);
    if (auto& stream = Access::stream(ctx_)) stream->End();
  }

  void Start() {
    net::dispatch(stream_.get_executor(), [self = this->shared_from_this()] { self->ReadRequest(); });
  }

  void Shutdown() override {
    net::post(stream_.get_executor(), [self = this->shared_from_this()] { self->OnShutdown(); });
  }

  void StreamReady() override {
    net::post(stream_.get_executor(), [self = this->shared_from_this()] { self->PumpStream(); });
  }

 private:
  // Resuming: a stream has ended on a kept connection and the read that
  // watched the client is being cancelled before the next request is read.
  enum class Phase { Reading, Handling, Writing, Streaming, Resuming, Closing, Closed };

  auto& Lowest() { return beast::get_lowest_layer(stream_); }

  // Arms the time-out of the next operations; zero means none.
  void Expire(std::chrono::milliseconds limit) {
    if (limit <= std::chrono::milliseconds::zero()) return Lowest().expires_never();
    Lowest().expires_after(std::min<std::chrono::milliseconds>(limit, kLongestTimeout));
  }

  // ---- reading

  void ReadRequest() {
    if (stopping_ || core_.stopping) return Close();
    ReleaseSpool();
    Access::Reset(ctx_);
    parser_.emplace(ctx_.request());
    parser_->header_limit(core_.options.headerLimit);
    // The body's limit is set once the head is in and the head check has
    // passed: a declared length over it must not answer 413 before a request
    // that is refused for its head alone hears why.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    phase_ = Phase::Reading;
    if (buffer_.size() > 0) return BeginRequest();  // pipelined
    Expire(core_.options.idleTimeout);
    stream_.async_read_some(buffer_.prepare(kReadChunk),
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                              if (ec) return self->Close();
                              self->buffer_.commit(n);
                              self->BeginRequest();
                            });
  }

  void BeginRequest() {
    if (phase_ != Phase::Reading) return;
    requestStart_ = std::chrono::steady_clock::now();
    const auto header = core_.options.headerTimeout;
    const auto whole = core_.options.readTimeout;
    bool headerFirst = header > std::chrono::milliseconds::zero() &&
                       (whole <= std::chrono::milliseconds::zero() || header < whole);
    Expire(headerFirst ? header : whole);
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                               if (ec) return self->OnReadError(ec);
                               self->OnHeader();
                             });
  }

  void OnHeader() {
    // The body gets what is left of the whole request's time.
    if (core_.options.headerTimeout > std::chrono::milliseconds::zero()) {
      const auto whole = core_.options.readTimeout;
      if (whole <= std::chrono::milliseconds::zero()) {
        Lowest().expires_never();
      } else {
        auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                           requestStart_);
        Expire(std::max(whole - spent, std::chrono::milliseconds(1)));
      }
    }
    // Settled once, before the head check: the check logs the client's
    // address and must never see the proof itself.
    Access::SettleForwardProof(ctx_);
    if (core_.options.admit && !Admit()) return;
    if (!parser_->is_done()) {
      if (core_.options.bodyPlan ? !PlanBody() : !LimitBody(core_.options.bodyLimit)) return;
    }
    const Request& request = ctx_.request();
    if (!parser_->is_done() && request.version() >= 11 &&
        EqualsIgnoreCase(request.headers().Get("Expect"), "100-continue")) {
      net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                       [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                         if (ec) return self->Close();
                         self->ReadBody();
                       });
      return;
    }
    ReadBody();
  }

  // Asks the head check; false when it refused and its answer is on its way.
  bool Admit() {
    bool admitted = false;
    std::string failure;
    try {
      admitted = core_.options.admit(ctx_);
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown exception";
    }
    if (!failure.empty()) {
      core_.Log("head check of " + std::string(ctx_.request().methodName()) + " " +
                std::string(ctx_.request().path()) + " failed: " + failure);
      ReplyError(500, "500 Internal Server Error");
      return false;
    }
    if (admitted) return true;
    // A body left unread cannot be told apart from the next request: the
    // connection ends with this answer.
    phase_ = Phase::Handling;
    keepAlive_ = parser_->is_done() && parser_->keep_alive();
    Access::hijack(ctx_) = nullptr;
    if (auto& stream = Access::stream(ctx_)) {
      stream->End();
      stream.reset();
    }
    WriteResponse();
    return false;
  }

  // A declared length over `limit` answers 413 before the body is read;
  // false when it did.
  bool LimitBody(std::uint64_t limit) {
    auto length = parser_->content_length();
    if (length && *length > limit) {
      ReplyError(413, "413 Request Entity Too Large");
      return false;
    }
    parser_->body_limit(limit);  // counts chunks from here on
    return true;
  }

  // Applies the plan for the body; false when an answer was sent instead.
  bool PlanBody() {
    BodyPlan plan;
    try {
      plan = core_.options.bodyPlan(ctx_.request());
    } catch (const std::exception& e) {
      core_.Log(std::string("body plan failed: ") + e.what());
      ReplyError(500, "500 Internal Server Error");
      return false;
    } catch (...) {
      core_.Log("body plan failed: unknown exception");
      ReplyError(500, "500 Internal Server Error");
      return false;
    }
    if (!LimitBody(std::min(plan.limit, core_.options.bodyLimit))) return false;
    if (plan.spoolDir.empty()) return true;
    if (!core_.TakeSpoolSlot()) {
      ReplyError(503, "503 Service Unavailable");
      return false;
    }
    holdsSpoolSlot_ = true;
    std::string error;
    int fd = OpenSpoolFile(plan.spoolDir, error);
    if (fd < 0) {
      core_.Log("spooling the body of " + std::string(ctx_.request().path()) + " failed: " + error);
      ReplyError(500, "500 Internal Server Error");
      return false;
    }
    ctx_.request().spooledBody().Adopt(fd);
    return true;
  }

  void ReleaseSpool() {
    ctx_.request().spooledBody().Reset();
    if (holdsSpoolSlot_) core_.ReleaseSpoolSlot();
    holdsSpoolSlot_ = false;
  }

  void ReadBody() {
    if (parser_->is_done()) return Dispatch();
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                        if (ec) return self->OnReadError(ec);
                        self->Dispatch();
                      });
  }

  void OnReadError(beast::error_code ec) {
    if (phase_ != Phase::Reading) return;
    if (int failed = parser_->spoolError()) {
      core_.Log("spooling the body of " + std::string(ctx_.request().path()) +
                " failed: " + std::strerror(failed));
      ReleaseSpool();
      return ReplyError(500, "500 Internal Server Error");
    }
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
      return ReplyError(431, "431 Request Header Fields Too Large");
    }
    if (ec == bhttp::error::body_limit) return ReplyError(413, "413 Request Entity Too Large");
    bool parseError = ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
                      ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
    if (parseError) return ReplyError(400, "400 Bad Request");
    Close();  // time-out (the stream closed the socket already), reset, end of input
  }

  // ---- handling

  void Dispatch() {
    phase_ = Phase::Handling;
    keepAlive_ = parser_->keep_alive();
    std::string failure;
    try {
      core_.handler(ctx_);
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown exception";
    }
    if (!failure.empty()) {
      const Request& request = ctx_.request();
      core_.Log("handler of " + std::string(request.methodName()) + " " + std::string(request.path()) +
                " failed: " + failure);
      if (auto& stream = Access::stream(ctx_)) {
        stream->End();
        stream.reset();
      }
      Access::hijack(ctx_) = nullptr;
      Access::ClearResponse(ctx_);
      ctx_.String(500, "500 Internal Server Error");
    }
    if (Access::hijack(ctx_)) return HandOver();
    if (Access::stream(ctx_)) return StartStream();
    WriteResponse();
  }

  void HandOver() {
    HijackHandler handler = std::move(Access::hijack(ctx_));
    Access::hijack(ctx_) = nullptr;
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      phase_ = Phase::Closed;  // the connection is no longer ours
      auto data = buffer_.data();
      std::string buffered(static_cast<const char*>(data.data()), data.size());
      buffer_.consume(buffer_.size());
      Lowest().expires_never();
      Hijacked taken{std::move(ctx_.request()), std::move(stream_), std::move(buffered)};
      try {
        handler(std::move(taken));
      } catch (const std::exception& e) {
        core_.Log(std::string("hijack handler failed: ") + e.what());
      } catch (...) {
        core_.Log("hijack handler failed: unknown exception");
      }
    } else {
      Close();
    }
  }

  // ---- writing

  void WriteResponse() {
    Response& response = Access::response(ctx_);
    const Request& request = ctx_.request();
    int status = ValidStatus(response.status);
    if (EqualsIgnoreCase(response.headers.Get("Connection"), "close") || stopping_ || core_.stopping) {
      keepAlive_ = false;
    }
    bool bodyAllowed = BodyAllowed(status);
    std::uint64_t length = response.body.size() + (response.file ? response.file->size() : 0);
    BuildHead(head_, status, request.version(), response.headers,
              bodyAllowed ? std::optional<std::uint64_t>(length) : std::nullopt, false, keepAlive_);
    sendBody_ = bodyAllowed && request.method() != Method::Head;
    std::array<net::const_buffer, 2> buffers = {
        net::buffer(head_), net::buffer(sendBody_ ? std::string_view(response.body) : "")};
    phase_ = Phase::Writing;
    Expire(core_.options.writeTimeout);
    net::async_write(stream_, buffers, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->Close();
      self->fileOffset_ = 0;
      self->SendFile();
    });
  }

  void SendFile() {
    const auto& file = Access::response(ctx_).file;
    if (!sendBody_ || !file || fileOffset_ >= file->size()) return Finish();
    if (!fileBuffer_) fileBuffer_ = std::make_unique<char[]>(kFileChunk);
    std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kFileChunk, file->size() - fileOffset_));
    ssize_t n;
    do {
      n = ::pread(file->fd(), fileBuffer_.get(), want, static_cast<off_t>(fileOffset_));
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      // The file shrank or failed: the promised length cannot be kept.
      core_.Log("reading a file response failed");
      return Close();
    }
    fileOffset_ += static_cast<std::uint64_t>(n);
    Expire(core_.options.writeTimeout);
    net::async_write(stream_, net::buffer(fileBuffer_.get(), static_cast<std::size_t>(n)),
                     [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec) return self->Close();
                       self->SendFile();
                     });
  }

  void Finish() {
    if (keepAlive_ && !stopping_ && !core_.stopping) return ReadRequest();
    LingerClose();
  }

  void ReplyError(int status, std::string_view text) {
    phase_ = Phase::Writing;
    keepAlive_ = false;
    Headers headers;
    headers.Add("Content-Type", "text/plain; charset=utf-8");
    BuildHead(head_, status, 11, headers, text.size(), false, false);
    head_.append(text);
    Expire(core_.options.writeTimeout);
    net::async_write(stream_, net::buffer(head_),
                     [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec) return self->Close();
                       self->LingerClose();
                     });
  }

  // ---- streaming

  void StartStream() {
    Response& response = Access::response(ctx_);
    const Request& request = ctx_.request();
    int status = ValidStatus(response.status);
    bool bodyAllowed = BodyAllowed(status) && request.method() != Method::Head;
    chunked_ = request.version() >= 11;
    // Only the chunked coding marks where a streamed body ends; without it
    // the end of the connection does.
    if (!chunked_ || EqualsIgnoreCase(response.headers.Get("Connection"), "close") || stopping_ ||
        core_.stopping) {
      keepAlive_ = false;
    }
    BuildHead(head_, status, request.version(), response.headers, std::nullopt, chunked_ && bodyAllowed,
              keepAlive_);
    framing_.clear();
    buffers_.clear();
    buffers_.push_back(net::buffer(head_));
    if (bodyAllowed && !response.body.empty()) {
      framing_.reserve(32);
      AppendFrame(response.body);
    }
    phase_ = Phase::Streaming;
    Expire(core_.options.writeTimeout);
    net::async_write(stream_, buffers_,
                     [self = this->shared_from_this(), bodyAllowed](beast::error_code ec, std::size_t) {
                       if (ec) return self->Close();
                       if (self->phase_ != Phase::Streaming) return;
                       if (!bodyAllowed) {
                         Access::stream(self->ctx_)->End();
                         return self->Finish();
                       }
                       self->Lowest().expires_never();
                       self->WatchClient();
                       Access::stream(self->ctx_)->Attach(self->weak_from_this());
                     });
  }

  // Frames one chunk into buffers_; framing_ must have room reserved, as the
  // buffers point into it.
  void AppendFrame(std::string_view chunk) {
    if (chunked_) {
      std::size_t at = framing_.size();
      AppendHex(framing_, chunk.size());
      framing_.append(kCRLF);
      buffers_.push_back(net::buffer(framing_.data() + at, framing_.size() - at));
    }
    buffers_.push_back(net::buffer(chunk.data(), chunk.size()));
    if (chunked_) buffers_.push_back(net::buffer(kCRLF.data(), kCRLF.size()));
  }

  // Reading during a stream tells when the client goes away. What it sends
  // meanwhile is kept for the next request on a kept connection; a client
  // that sends more than a request head's worth is dropped.
  void WatchClient() {
    std::size_t room = buffer_.max_size() - buffer_.size();
    if (room == 0) {
      core_.Log("stream dropped: the client sent too much while it was streamed to");
      return Close();
    }
    watching_ = true;
    stream_.async_read_some(buffer_.prepare(std::min(room, kReadChunk)),
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->watching_ = false;
                              self->buffer_.commit(n);
                              if (self->phase_ == Phase::Resuming) {
                                if (ec && ec != net::error::operation_aborted) return self->Close();
                                return self->ReadRequest();
                              }
                              if (self->phase_ != Phase::Streaming) return;
                              if (ec) return self->Close();
                              self->WatchClient();
                            });
  }

  // The last chunk is out: on a kept connection the next request is read as
  // soon as the read that watched the client has given back what it got.
  void EndStream() {
    Access::stream(ctx_)->End();
    if (!keepAlive_ || stopping_ || core_.stopping) return Close();
    phase_ = Phase::Resuming;
    if (!watching_) return ReadRequest();
    beast::error_code ignored;
    Lowest().socket().cancel(ignored);
  }

  void PumpStream() {
    if (phase_ != Phase::Streaming || streamWriting_) return;
    auto& state = Access::stream(ctx_);
    chunks_.clear();
    auto take = state->TakeChunks(chunks_);
    if (take == detail::StreamState::Take::Abort) {
      core_.Log("stream dropped: the client did not keep up");
      return Close();
    }
    bool finish = take == detail::StreamState::Take::Finish;
    if (chunks_.empty() && !finish) return;
    framing_.clear();
    framing_.reserve(chunks_.size() * (2 * sizeof(std::size_t) + kCRLF.size()));
    buffers_.clear();
    for (const auto& chunk : chunks_) AppendFrame(chunk);
    if (finish && chunked_) buffers_.push_back(net::buffer(kLastChunk.data(), kLastChunk.size()));
    streamWriting_ = true;
    Expire(core_.options.writeTimeout);
    net::async_write(stream_, buffers_,
                     [self = this->shared_from_this(), finish](beast::error_code ec, std::size_t) {
                       self->streamWriting_ = false;
                       if (ec) return self->Close();
                       if (finish) return self->EndStream();
                       self->PumpStream();
                     });
  }

  // ---- closing

  void OnShutdown() {
    stopping_ = true;
    if (phase_ == Phase::Reading || phase_ == Phase::Streaming || phase_ == Phase::Resuming ||
        phase_ == Phase::Closing) {
      Close();
    }
  }

  void LingerClose() {
    phase_ = Phase::Closing;
    ReleaseSpool();
    beast::error_code ec;
    Lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return Close();
    lingered_ = 0;
    Lowest().expires_after(kLingerTime);
    Linger();
  }

  void Linger() {
    Lowest().async_read_some(net::buffer(discard_),
                             [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                               self->lingered_ += n;
                               if (ec || self->lingered_ > kLingerBytes) return self->Close();
                               self->Linger();
                             });
  }

  void Close() {
    if (phase_ == Phase::Closed) return;
    phase_ = Phase::Closed;
    ReleaseSpool();
    beast::error_code ec;
    Lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
    Lowest().close();
    if (auto& stream = Access::stream(ctx_)) stream->End();
  }

  Core& core_;
  Stream stream_;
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

using PlainSession = Session<beast::tcp_stream>;

}  // namespace serving

// The threads run in pairs, each pair its own event loop, and connections go
// to the loops in turn: a loop's queue and timers are shared by two threads
// instead of all, and a handler that blocks leaves its loop's other thread
// serving the loop's other connections.
struct Server::Impl : serving::Core {
  Impl(ServerOptions o, HandlerFunc h) : Core(std::move(o), std::move(h)) {}

  static constexpr unsigned kThreadsPerLoop = 2;
  static std::vector<std::unique_ptr<serving::net::io_context>> Loops(unsigned threads) {
    std::vector<std::unique_ptr<serving::net::io_context>> loops;
    for (unsigned i = 0; i < std::max(1u, threads / kThreadsPerLoop); ++i) {
      loops.push_back(std::make_unique<serving::net::io_context>(kThreadsPerLoop));
    }
    return loops;
  }

  void Accept() {
    acceptor.async_accept(serving::net::make_strand(*loops[nextLoop++ % loops.size()]),
                          [this](serving::beast::error_code ec, serving::tcp::socket socket) {
                            OnAccept(ec, std::move(socket));
                          });
  }

  void OnAccept(serving::beast::error_code ec, serving::tcp::socket socket) {
    if (ec == serving::net::error::operation_aborted || stopping) return;
    if (ec) {
      // Out of descriptors, typically: try again shortly instead of spinning.
      Log("accept failed: " + ec.message());
      acceptRetry.expires_after(std::chrono::milliseconds(50));
      acceptRetry.async_wait([this](serving::beast::error_code waitError) {
        if (!waitError && !stopping) Accept();
      });
      return;
    }
    if (!RoomForOneMore()) {
      serving::beast::error_code ignored;
      socket.close(ignored);
      Accept();
      return;
    }
    auto session =
        std::make_shared<serving::PlainSession>(*this, serving::beast::tcp_stream(std::move(socket)));
    Register(session);
    session->Start();
    Accept();
  }

  void RunThread(serving::net::io_context& ioc) {
    while (true) {
      try {
        ioc.run();
        break;
      } catch (const std::exception& e) {
        Log(std::string("server thread: ") + e.what());
      } catch (...) {
        Log("server thread: unknown exception");
      }
    }
    {
      std::lock_guard lock(runMutex);
      ++finishedThreads;
    }
    runDone.notify_all();
  }

  std::mutex lifecycleMutex;  // guards state, port and threads (Start and Stop)
  enum class State { Idle, Running, Stopped } state = State::Idle;
  std::uint16_t port = 0;

  std::mutex runMutex;  // guards finishedThreads
  std::condition_variable runDone;
  std::size_t finishedThreads = 0;

  const std::vector<std::unique_ptr<serving::net::io_context>> loops = Loops(options.threads);
  std::size_t nextLoop = 0;  // used by the accepting handler only
  std::vector<serving::net::executor_work_guard<serving::net::io_context::executor_type>> work;
  serving::tcp::acceptor acceptor{serving::net::make_strand(*loops.front())};
  serving::net::steady_timer acceptRetry{acceptor.get_executor()};
  std::vector<std::jthread> threads;
};

Server::Server(ServerOptions options, HandlerFunc handler)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(handler))) {}

Server::~Server() { Stop(); }

std::expected<void, Error> Server::Start() {
  namespace net = serving::net;
  std::lock_guard lock(impl_->lifecycleMutex);
  if (impl_->state == Impl::State::Running) return std::unexpected(Error{500, "server already started"});
  if (impl_->state == Impl::State::Stopped) return std::unexpected(Error{500, "server stopped"});
  const ServerOptions& o = impl_->options;
  std::string where = "listen tcp " +
                      (o.address.find(':') != std::string::npos ? "[" + o.address + "]" : o.address) + ":" +
                      std::to_string(o.port) + ": ";
  serving::beast::error_code ec;
  auto address = net::ip::make_address(o.address, ec);
  if (ec) return std::unexpected(Error{500, where + "invalid address"});
  serving::tcp::endpoint endpoint(address, o.port);
  auto& acceptor = impl_->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    serving::beast::error_code ignored;
    acceptor.close(ignored);
    return std::unexpected(Error{500, where + ec.message()});
  }
  impl_->port = acceptor.local_endpoint(ec).port();
  for (auto& loop : impl_->loops) impl_->work.push_back(serving::net::make_work_guard(*loop));
  impl_->Accept();
  for (unsigned i = 0; i < std::max(1u, o.threads); ++i) {
    auto* loop = impl_->loops[i % impl_->loops.size()].get();
    impl_->threads.emplace_back([impl = impl_.get(), loop] { impl->RunThread(*loop); });
  }
  impl_->state = Impl::State::Running;
  return {};
}

std::uint16_t Server::Port() const {
  std::lock_guard lock(impl_->lifecycleMutex);
  return impl_->port;
}

void Server::Stop() {
  namespace net = serving::net;
  std::lock_guard lock(impl_->lifecycleMutex);
  if (impl_->state != Impl::State::Running) {
    impl_->state = Impl::State::Stopped;
    return;
  }
  for (auto& loop : impl_->loops) {
    if (loop->get_executor().running_in_this_thread()) {
      throw std::logic_error("Server::Stop called from one of the server's threads");
    }
  }
  impl_->stopping = true;
  net::post(impl_->acceptor.get_executor(), [impl = impl_.get()] {
    serving::beast::error_code ec;
    impl->acceptor.close(ec);
    impl->acceptRetry.cancel();
  });
  for (auto& session : impl_->LiveSessions()) session->Shutdown();
  impl_->work.clear();
  {
    std::unique_lock runLock(impl_->runMutex);
    impl_->runDone.wait_for(runLock, impl_->options.stopTimeout,
                            [&] { return impl_->finishedThreads == impl_->threads.size(); });
  }
  for (auto& loop : impl_->loops) loop->stop();
  impl_->threads.clear();
  impl_->state = Impl::State::Stopped;
}

}  // namespace common::http
