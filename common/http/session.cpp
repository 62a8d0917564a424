// A connection: reading each request, the head check, the body plan,
// handing it to the handler, writing its response (whole, a file, a refusal
// or a stream), and the connection's end.
#include "common/http/session.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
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
  // create_directories leaves an existing directory alone and reports no error for it, so only a
  // real failure sets ec.
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    error = "mkdir " + dir.string() + ": " + ec.message();
    return -1;
  }
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // These three codes are how a kernel or file system without O_TMPFILE answers. Any other errno,
  // such as EACCES or ENOSPC, is a real failure that a named file would not cure.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    error = "open " + dir.string() + ": " + std::strerror(errno);
    return -1;
  }
  // A file system without unnamed files: a named one, unlinked at once.
  std::string name = (dir / "body-XXXXXX").string();
  // mkostemp fills in the X characters in place, so name then holds the real path for the unlink
  // below. It opens the file for reading and writing with mode 0600, matching the unnamed case.
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    error = "create " + name + ": " + std::strerror(errno);
    return -1;
  }
  ::unlink(name.c_str());
  return fd;
}

// Bytes above 127 are refused either way: where char is signed they are negative and fall under
// the first test, elsewhere under the second, which also catches DEL (127).
bool IsTokenChar(char c) {
  if (c <= ' ' || c >= 127) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

// A status line needs exactly three digits: 0 or 1000 set by a handler goes out as 500.
int ValidStatus(int status) { return status >= 100 && status <= 999 ? status : 500; }

// HTTP gives 1xx, 204 and 304 responses no body. Sending one would make the client read it as the
// start of the next response.
bool BodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

// Digits come out lowest first and are then copied in reverse: 26 yields 'a' (26 & 15 = 10), then
// '1', and is appended as "1a". The do-while makes 0 come out as "0", and two digits per byte is
// the most the buffer needs.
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
  // A code Beast has no phrase for, such as 299, is sent with an empty reason. The blank after the
  // number stays, as the status line requires it.
  if (known != bhttp::status::unknown) {
    auto reason = bhttp::obsolete_reason(known);
    out.append(reason.data(), reason.size());
  }
  out.append(kCRLF);
  bool keepAliveNamed = false;  // a handler may spell out what HTTP/1.1 implies
  for (auto [name, value] : headers) {
    // Only a wish for keep-alive is noted here. A handler's "close" is turned into keepAlive ==
    // false by the callers before they build the head.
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
  // No value means that no length is announced: for a status without a body, or for a stream whose
  // length is not known yet.
  if (contentLength) {
    out.append("Content-Length: ");
    out.append(std::to_string(*contentLength));
    out.append(kCRLF);
  }
  if (chunked) out.append("Transfer-Encoding: chunked\r\n");
  // HTTP/1.1 connections persist unless told otherwise, HTTP/1.0 ones end unless told otherwise,
  // so each version needs a field only for its exception.
  if (!keepAlive) {
    out.append("Connection: close\r\n");
  } else if (version < 11 || keepAliveNamed) {
    out.append("Connection: keep-alive\r\n");
  }
  out.append(kCRLF);
}

}  // namespace

Session::Session(Core& core, beast::tcp_stream stream)
    : core_(core), stream_(std::move(stream)), buffer_(core.options.headerLimit + kReadChunk) {
  Access::SetLimits(ctx_, core.options.multipartMemoryLimit, core.options.streamBufferLimit);
  Access::SetTrustedProxy(ctx_, &core.options.trustedProxy);
  Access::SetForwardProof(ctx_, &core.options.forwardProof);
  beast::error_code ec;
  // The peer may be gone already. The error is then swallowed and the request simply carries no
  // remote address; the first read ends the session.
  auto peer = Lowest().socket().remote_endpoint(ec);
  if (!ec) ctx_.request().SetRemote(peer.address().to_string(), peer.port());
}

// Pending reads, writes and posted calls each hold a shared_ptr to the session, so this runs only
// when none is left. After HandOver() it is also the place where a spool slot still held is given
// back, since Close() does nothing by then.
Session::~Session() {
  ReleaseSpool();
  core_.Deregister(this);
  if (auto& stream = Access::stream(ctx_)) stream->End();
}

void Session::Start() {
  // Moves the first step onto the stream's executor, where the session's other steps run too.
  net::dispatch(stream_.get_executor(), [self = this->shared_from_this()] { self->ReadRequest(); });
}

void Session::Shutdown() {
  // post queues the call even if the caller is already on the executor, so the session's state
  // does not change underneath the caller.
  net::post(stream_.get_executor(), [self = this->shared_from_this()] { self->OnShutdown(); });
}

void Session::StreamReady() {
  // Extra calls do no harm: PumpStream() returns at once while a write is running, and OnWritten()
  // pumps again when that write is done.
  net::post(stream_.get_executor(), [self = this->shared_from_this()] { self->PumpStream(); });
}

// The start of each round on the connection, for the first request and again after a response or
// stream that keeps the connection. The previous request's spool file and slot go first, so a
// session never holds more than one slot.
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
  // Bytes left over from the previous read already belong to this request, so there is no idle
  // wait; reading more first could block on a client that has sent everything.
  if (buffer_.size() > 0) return BeginRequest();  // pipelined
  // The idle time covers only the wait for the first bytes. BeginRequest() replaces it with the
  // request's own deadline.
  Expire(core_.options.idleTimeout);
  ReadSome(buffer_.prepare(kReadChunk), AfterRead::Request);
}

void Session::BeginRequest() {
  // A shutdown can close the session after the first read has completed but before its handler
  // runs.
  if (phase_ != Phase::Reading) return;
  requestStart_ = std::chrono::steady_clock::now();
  const auto header = core_.options.headerTimeout;
  const auto whole = core_.options.readTimeout;
  // The shorter of the two limits applies while the head is read, and zero or less means that a
  // limit is not set. With 5 s for the head and 30 s for the whole, 5 s counts; with 30 s and 10
  // s, the 10 s do.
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
      // Only the head was limited; without this its deadline would go on running against the body.
      Lowest().expires_never();
    } else {
      auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                         requestStart_);
      // With 30 s for the whole request and 4 s spent on the head, 26 s remain. The floor of 1 ms
      // keeps a used-up budget from turning into zero or less, which these options treat as no
      // limit.
      Expire(std::max(whole - spent, std::chrono::milliseconds(1)));
    }
  }
  // Settled once, before the head check: the check logs the client's
  // address and must never see the proof itself.
  Access::SettleForwardProof(ctx_);
  if (core_.options.admit && !Admit()) return;
  // A request without a body is complete already and needs neither limit nor plan. When either
  // step returns false, it has started the answer itself, so nothing more may be done here.
  if (!parser_->is_done()) {
    if (core_.options.bodyPlan ? !PlanBody() : !LimitBody(core_.options.bodyLimit)) return;
  }
  const Request& request = ctx_.request();
  // The client is holding its body back until told to go on. Asking for it this late means a
  // request refused by the checks above never has to send it. HTTP/1.0 has no interim responses.
  if (!parser_->is_done() && request.version() >= 11 &&
      EqualsIgnoreCase(request.headers().Get("Expect"), "100-continue")) {
    return WriteContinue();
  }
  ReadBody();
}

// Returns true when the request may go on. On false an answer is already being written: a 500 if
// the check threw, otherwise whatever response the check left in the context.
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
  // A refusal always goes out as a plain response, so a hijack or stream the check has set is
  // dropped here.
  Access::hijack(ctx_) = nullptr;
  if (auto& stream = Access::stream(ctx_)) {
    stream->End();
    stream.reset();
  }
  WriteResponse();
  return false;
}

bool Session::LimitBody(std::uint64_t limit) {
  // A chunked body declares no length and passes this test; the parser's limit then stops it in
  // mid-read and OnReadError() answers 413. With a limit of 1000, a declared 1000 passes and 1001
  // is refused.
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
  // A plan can tighten the server's limit but not raise it: a plan of 5 MB under a server limit of
  // 1 MB gives 1 MB.
  if (!LimitBody(std::min(plan.limit, core_.options.bodyLimit))) return false;
  if (plan.spoolDir.empty()) return true;
  if (!core_.TakeSpoolSlot()) {
    ReplyError(503, "503 Service Unavailable");
    return false;
  }
  // Noted before the file is opened, so that ReleaseSpool() returns the slot even if opening
  // fails.
  holdsSpoolSlot_ = true;
  std::string error;
  int fd = OpenSpoolFile(plan.spoolDir, error);
  if (fd < 0) {
    core_.Log("spooling the body of " + std::string(ctx_.request().path()) + " failed: " + error);
    ReplyError(500, "500 Internal Server Error");
    return false;
  }
  // The descriptor belongs to the request from here on; ReleaseSpool() lets go of it through
  // Reset().
  ctx_.request().spooledBody().Adopt(fd);
  return true;
}

// May be called repeatedly, and is, from several ways out of a request: the flag makes sure that a
// slot is given back once only.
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
  // Close() cancels a pending read, whose error then arrives here; by that time there is nobody
  // left to answer.
  if (phase_ != Phase::Reading) return;
  // Asked before ec is looked at: when writing the spool file fails, the fault is the server's,
  // whatever error the read ended with.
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
  // Errors of Beast's HTTP category mean malformed input, except these two, which mean that the
  // client stopped sending. Those get no answer and fall through to Close().
  bool parseError = ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
                    ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
  if (parseError) return ReplyError(400, "400 Bad Request");
  Close();  // time-out (the stream closed the socket already), reset, end of input
}

void Session::Dispatch() {
  phase_ = Phase::Handling;
  // Starts from what the request's version and Connection field allow. Later steps only ever lower
  // it to false.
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
    // Nothing of the final response has been sent yet, so a half-built one can be thrown away
    // whole and replaced by a plain 500.
    Access::ClearResponse(ctx_);
    ctx_.String(500, "500 Internal Server Error");
  }
  // The handler only leaves its result in the context; it is acted on here, a hijack before a
  // stream and a stream before the plain response.
  if (Access::hijack(ctx_)) return HandOver();
  if (Access::stream(ctx_)) return StartStream();
  WriteResponse();
}

void Session::HandOver() {
  HijackHandler handler = std::move(Access::hijack(ctx_));
  Access::hijack(ctx_) = nullptr;
  // Set before the stream is moved away: Close() and OnShutdown() then leave the connection alone.
  phase_ = Phase::Closed;  // the connection is no longer ours
  auto data = buffer_.data();
  // The client may have sent bytes beyond this request, which were read along with it. They are
  // part of the new owner's input and would be lost if not passed on.
  std::string buffered(static_cast<const char*>(data.data()), data.size());
  buffer_.consume(buffer_.size());
  // The deadline armed for reading the request would otherwise still be running on the stream the
  // new owner receives.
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

// Keeps one read open while a stream is sent, since that is how a client's leaving is noticed.
// Bytes that do arrive are kept as the start of the next request, up to the buffer's maximum size.
void Session::WatchClient() {
  std::size_t room = buffer_.max_size() - buffer_.size();
  if (room == 0) {
    core_.Log("stream dropped: the client sent too much while it was streamed to");
    return Close();
  }
  watching_ = true;
  // Capped to the free room because prepare() throws when asked to grow the buffer beyond its
  // maximum.
  ReadSome(buffer_.prepare(std::min(room, kReadChunk)), AfterRead::Watch);
}

void Session::OnShutdown() {
  stopping_ = true;
  // A response in the middle of being written is left to finish; Finish() then sees stopping_ and
  // ends the connection.
  if (phase_ == Phase::Reading || phase_ == Phase::Streaming || phase_ == Phase::Resuming ||
      phase_ == Phase::Closing) {
    Close();
  }
}

// Closing a socket with unread input makes TCP send a reset, which can wipe out the response
// before the client has read it. So only the sending side is shut, and input is thrown away until
// the client closes, kLingerBytes is exceeded or the time is up.
void Session::LingerClose() {
  phase_ = Phase::Closing;
  ReleaseSpool();
  beast::error_code ec;
  Lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return Close();
  lingered_ = 0;
  // Set once for the whole linger and not renewed per read, so a client that trickles bytes cannot
  // prolong it.
  Lowest().expires_after(kLingerTime);
  Linger();
}

void Session::Linger() { ReadSome(net::buffer(discard_), AfterRead::Linger); }

void Session::Close() {
  if (phase_ == Phase::Closed) return;
  // Set before the socket is closed, so that the handlers of the operations this cancels find the
  // session closed and do not start new ones.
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
      // Runs on errors too, where n is usually 0. Whatever was received must not be lost, as it
      // may begin the next request.
      buffer_.commit(n);
      if (phase_ == Phase::Resuming) {
        // EndStream() cancelled this read to get the buffer back, so being aborted is the expected
        // outcome. The read may also have completed just before the cancel, which is equally fine.
        if (ec && ec != net::error::operation_aborted) return Close();
        return ReadRequest();
      }
      if (phase_ != Phase::Streaming) return;
      // The client has gone or ended its input: Close() also ends the stream, so the stream's
      // state learns of it.
      if (ec) return Close();
      return WatchClient();
    case AfterRead::Linger:
      lingered_ += n;
      if (ec || lingered_ > kLingerBytes) return Close();
      return Linger();
  }
}

void StartSession(Core& core, tcp::socket socket) {
  // The session must be owned by a shared_ptr before Start(), which calls shared_from_this().
  auto session = std::make_shared<Session>(core, beast::tcp_stream(std::move(socket)));
  core.Register(session);
  session->Start();
}

void Session::WriteContinue() {
  // The phase stays Reading and the deadline is not renewed: the wait for the body still counts
  // against the request's time. The empty second buffer only fills the array.
  Write({net::buffer(kContinue.data(), kContinue.size()), net::const_buffer()}, AfterWrite::Continue);
}

void Session::WriteResponse() {
  Response& response = Access::response(ctx_);
  const Request& request = ctx_.request();
  int status = ValidStatus(response.status);
  if (EqualsIgnoreCase(response.headers.Get("Connection"), "close") || stopping_ || core_.stopping) {
    keepAlive_ = false;
  }
  bool bodyAllowed = BodyAllowed(status);
  // The in-memory body goes first and the file follows: 10 bytes of body and a file of 1000
  // announce 1010. A HEAD request is told the same length although nothing is sent after the head.
  std::uint64_t length = response.body.size() + (response.file ? response.file->size() : 0);
  BuildHead(head_, status, request.version(), response.headers,
            bodyAllowed ? std::optional<std::uint64_t>(length) : std::nullopt, false, keepAlive_);
  sendBody_ = bodyAllowed && request.method() != Method::Head;
  // The buffers only point at head_ and the response's body; both must stay untouched until
  // OnWritten() is called.
  std::array<net::const_buffer, 2> buffers = {net::buffer(head_),
                                              net::buffer(sendBody_ ? std::string_view(response.body) : "")};
  phase_ = Phase::Writing;
  Expire(core_.options.writeTimeout);
  Write(buffers, AfterWrite::Response);
}

// Sends one piece per call and is called again from OnWritten() until the offset reaches the
// file's size. A file of two and a half kFileChunk takes three writes; with no file or no body to
// send it goes straight to Finish().
void Session::SendFile() {
  const auto& file = Access::response(ctx_).file;
  if (!sendBody_ || !file || fileOffset_ >= file->size()) return Finish();
  if (!fileBuffer_) fileBuffer_ = std::make_unique<char[]>(kFileChunk);
  std::size_t want =
      static_cast<std::size_t>(std::min<std::uint64_t>(kFileChunk, file->size() - fileOffset_));
  ssize_t n;
  do {
    // Reading at an explicit offset neither uses nor moves the descriptor's own position.
    n = ::pread(file->fd(), fileBuffer_.get(), want, static_cast<off_t>(fileOffset_));
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    // The file shrank or failed: the promised length cannot be kept.
    core_.Log("reading a file response failed");
    // Cutting the connection short is the only way left to show the client that the body is
    // incomplete, since the length has already been sent.
    return Close();
  }
  fileOffset_ += static_cast<std::uint64_t>(n);
  // Renewed for each piece, so the limit is on a client that stalls and not on the size of the
  // file.
  Expire(core_.options.writeTimeout);
  Write({net::buffer(fileBuffer_.get(), static_cast<std::size_t>(n)), net::const_buffer()},
        AfterWrite::FileChunk);
}

void Session::Finish() {
  if (keepAlive_ && !stopping_ && !core_.stopping) return ReadRequest();
  LingerClose();
}

// Answers without using the context's response, for requests that fail before the handler's turn.
// The rest of the request may be unread, so the connection cannot be reused. HTTP/1.1 is written
// whatever the client sent, as its version may never have been parsed.
void Session::ReplyError(int status, std::string_view text) {
  phase_ = Phase::Writing;
  keepAlive_ = false;
  Headers headers;
  headers.Add("Content-Type", "text/plain; charset=utf-8");
  BuildHead(head_, status, 11, headers, text.size(), false, false);
  head_.append(text);
  Expire(core_.options.writeTimeout);
  Write({net::buffer(head_), net::const_buffer()}, AfterWrite::Refusal);
}

void Session::StartStream() {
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
  // An empty body must not become a frame: in the chunked coding a chunk of size 0 ends the body.
  if (bodyAllowed && !response.body.empty()) {
    // Room for the one size line, at most 16 hex digits and a line break with a 64-bit size, so
    // that framing_ does not move while buffers_ points into it.
    framing_.reserve(32);
    AppendFrame(response.body);
  }
  phase_ = Phase::Streaming;
  Expire(core_.options.writeTimeout);
  WriteBuffers(bodyAllowed ? AfterWrite::StreamHead : AfterWrite::BodilessStreamHead);
}

// A chunk of 26 bytes becomes "1a", a line break, the data and another line break; unchunked, just
// the data. Nothing is copied but the size line, so the caller must reserve framing_ beforehand
// and keep the chunk alive until the write is done.
void Session::AppendFrame(std::string_view chunk) {
  if (chunked_) {
    std::size_t at = framing_.size();
    AppendHex(framing_, chunk.size());
    framing_.append(kCRLF);
    buffers_.push_back(net::buffer(framing_.data() + at, framing_.size() - at));
  }
  buffers_.push_back(net::buffer(chunk.data(), chunk.size()));
  if (chunked_) buffers_.push_back(net::buffer(kCRLF.data(), kCRLF.size()));
}

void Session::EndStream() {
  Access::stream(ctx_)->End();
  if (!keepAlive_ || stopping_ || core_.stopping) return Close();
  // The watching read still owns part of buffer_, so the next request cannot begin until it has
  // returned. Cancelling it makes OnRead() run, which sees this phase and calls ReadRequest().
  phase_ = Phase::Resuming;
  if (!watching_) return ReadRequest();
  beast::error_code ignored;
  Lowest().socket().cancel(ignored);
}

void Session::PumpStream() {
  // One write at a time: overlapping ones would mix their bytes and overwrite chunks_, framing_
  // and buffers_ while still in use.
  if (phase_ != Phase::Streaming || streamWriting_) return;
  auto& state = Access::stream(ctx_);
  chunks_.clear();
  auto take = state->TakeChunks(chunks_);
  if (take == detail::StreamState::Take::Abort) {
    core_.Log("stream dropped: the client did not keep up");
    return Close();
  }
  bool finish = take == detail::StreamState::Take::Finish;
  // Nothing is waiting: the next StreamReady() starts the pump again.
  if (chunks_.empty() && !finish) return;
  framing_.clear();
  // With a 64-bit size each chunk needs at most 16 + 2 = 18 bytes, so three chunks reserve 54.
  // Growing later would move the string and leave earlier entries of buffers_ pointing at freed
  // memory.
  framing_.reserve(chunks_.size() * (2 * sizeof(std::size_t) + kCRLF.size()));
  buffers_.clear();
  for (const auto& chunk : chunks_) AppendFrame(chunk);
  if (finish && chunked_) buffers_.push_back(net::buffer(kLastChunk.data(), kLastChunk.size()));
  streamWriting_ = true;
  Expire(core_.options.writeTimeout);
  WriteBuffers(finish ? AfterWrite::LastChunks : AfterWrite::Chunks);
}

struct Session::Written {
  void operator()(beast::error_code ec, std::size_t) const { self->OnWritten(after, ec); }
  std::shared_ptr<Session> self;
  AfterWrite after;
};

void Session::Write(std::array<net::const_buffer, 2> buffers, AfterWrite after) {
  net::async_write(stream_, buffers, Written{shared_from_this(), after});
}

// Only the list of buffers is copied by async_write, not the bytes. What it points at, head_,
// framing_ and the chunks, must stay as it is until OnWritten().
void Session::WriteBuffers(AfterWrite after) {
  net::async_write(stream_, buffers_, Written{shared_from_this(), after});
}

void Session::OnWritten(AfterWrite after, beast::error_code ec) {
  if (after == AfterWrite::Chunks || after == AfterWrite::LastChunks) streamWriting_ = false;
  if (ec) return Close();
  switch (after) {
    case AfterWrite::Continue:
      return ReadBody();
    case AfterWrite::Response:
      fileOffset_ = 0;
      return SendFile();
    case AfterWrite::FileChunk:
      return SendFile();
    case AfterWrite::Refusal:
      return LingerClose();
    case AfterWrite::StreamHead:
      // The session may have been closed by a shutdown while the head was being written.
      if (phase_ != Phase::Streaming) return;
      // Lifted before the watching read starts, because a client that stays silent during a stream
      // is normal.
      Lowest().expires_never();
      WatchClient();
      // Attached only now, so that no chunk can overtake the head. The weak pointer keeps the
      // stream's state from holding a closed session alive.
      Access::stream(ctx_)->Attach(weak_from_this());
      return;
    case AfterWrite::BodilessStreamHead:
      if (phase_ != Phase::Streaming) return;
      // No body may follow this head, so the stream ends at once and the connection goes on as
      // after a plain response.
      Access::stream(ctx_)->End();
      return Finish();
    case AfterWrite::Chunks:
      // Picks up the chunks that gathered while this write was running.
      return PumpStream();
    case AfterWrite::LastChunks:
      return EndStream();
  }
}

}  // namespace common::http::serving
