// A connection's requests: reading each one, the head check, the body plan,
// handing it to the handler, and the connection's end.
#include "common/http/session.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>

#include "common/http/hijack.hpp"

namespace common::http::serving {

namespace {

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

}  // namespace

Session::Session(Core& core, beast::tcp_stream stream)
    : core_(core), stream_(std::move(stream)), buffer_(core.options.headerLimit + kReadChunk) {
  Access::SetLimits(ctx_, core.options.multipartMemoryLimit, core.options.streamBufferLimit);
  Access::SetTrustedProxy(ctx_, &core.options.trustedProxy);
  Access::SetForwardProof(ctx_, &core.options.forwardProof);
  beast::error_code ec;
  auto peer = Lowest().socket().remote_endpoint(ec);
  if (!ec) ctx_.request().SetRemote(peer.address().to_string(), peer.port());
}

Session::~Session() {
  ReleaseSpool();
  core_.Deregister(this);
  if (auto& stream = Access::stream(ctx_)) stream->End();
}

void Session::Start() {
  net::dispatch(stream_.get_executor(), [self = this->shared_from_this()] { self->ReadRequest(); });
}

void Session::Shutdown() {
  net::post(stream_.get_executor(), [self = this->shared_from_this()] { self->OnShutdown(); });
}

void Session::StreamReady() {
  net::post(stream_.get_executor(), [self = this->shared_from_this()] { self->PumpStream(); });
}

void Session::ReadRequest() {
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
  ReadSome(buffer_.prepare(kReadChunk), AfterRead::Request);
}

void Session::BeginRequest() {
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

void Session::OnHeader() {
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
    return WriteContinue();
  }
  ReadBody();
}

bool Session::Admit() {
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

bool Session::LimitBody(std::uint64_t limit) {
  auto length = parser_->content_length();
  if (length && *length > limit) {
    ReplyError(413, "413 Request Entity Too Large");
    return false;
  }
  parser_->body_limit(limit);  // counts chunks from here on
  return true;
}

bool Session::PlanBody() {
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

void Session::ReleaseSpool() {
  ctx_.request().spooledBody().Reset();
  if (holdsSpoolSlot_) core_.ReleaseSpoolSlot();
  holdsSpoolSlot_ = false;
}

void Session::ReadBody() {
  if (parser_->is_done()) return Dispatch();
  bhttp::async_read(stream_, buffer_, *parser_,
                    [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                      if (ec) return self->OnReadError(ec);
                      self->Dispatch();
                    });
}

void Session::OnReadError(beast::error_code ec) {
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

void Session::Dispatch() {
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

void Session::HandOver() {
  HijackHandler handler = std::move(Access::hijack(ctx_));
  Access::hijack(ctx_) = nullptr;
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
}

void Session::WatchClient() {
  std::size_t room = buffer_.max_size() - buffer_.size();
  if (room == 0) {
    core_.Log("stream dropped: the client sent too much while it was streamed to");
    return Close();
  }
  watching_ = true;
  ReadSome(buffer_.prepare(std::min(room, kReadChunk)), AfterRead::Watch);
}

void Session::OnShutdown() {
  stopping_ = true;
  if (phase_ == Phase::Reading || phase_ == Phase::Streaming || phase_ == Phase::Resuming ||
      phase_ == Phase::Closing) {
    Close();
  }
}

void Session::LingerClose() {
  phase_ = Phase::Closing;
  ReleaseSpool();
  beast::error_code ec;
  Lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return Close();
  lingered_ = 0;
  Lowest().expires_after(kLingerTime);
  Linger();
}

void Session::Linger() { ReadSome(net::buffer(discard_), AfterRead::Linger); }

void Session::Close() {
  if (phase_ == Phase::Closed) return;
  phase_ = Phase::Closed;
  ReleaseSpool();
  beast::error_code ec;
  Lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
  Lowest().close();
  if (auto& stream = Access::stream(ctx_)) stream->End();
}

struct Session::Read {
  void operator()(beast::error_code ec, std::size_t n) const { self->OnRead(after, ec, n); }
  std::shared_ptr<Session> self;
  AfterRead after;
};

void Session::ReadSome(net::mutable_buffer room, AfterRead after) {
  stream_.async_read_some(room, Read{shared_from_this(), after});
}

void Session::OnRead(AfterRead after, beast::error_code ec, std::size_t n) {
  switch (after) {
    case AfterRead::Request:
      if (ec) return Close();
      buffer_.commit(n);
      return BeginRequest();
    case AfterRead::Watch:
      watching_ = false;
      buffer_.commit(n);
      if (phase_ == Phase::Resuming) {
        if (ec && ec != net::error::operation_aborted) return Close();
        return ReadRequest();
      }
      if (phase_ != Phase::Streaming) return;
      if (ec) return Close();
      return WatchClient();
    case AfterRead::Linger:
      lingered_ += n;
      if (ec || lingered_ > kLingerBytes) return Close();
      return Linger();
  }
}

void StartSession(Core& core, tcp::socket socket) {
  auto session = std::make_shared<Session>(core, beast::tcp_stream(std::move(socket)));
  core.Register(session);
  session->Start();
}

}  // namespace common::http::serving
