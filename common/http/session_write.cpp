// A connection's responses: whole ones, files, refusals and streams.
#include <boost/asio/write.hpp>
#include <boost/beast/http/status.hpp>

#include "common/http/session.hpp"

namespace common::http::serving {

namespace {

// Bytes above 127 fail whether char is signed (negative, so below the blank) or unsigned (caught
// by the second test).
bool IsTokenChar(char c) {
  if (c <= ' ' || c >= 127) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

// Keeps the status line at three digits: a handler's 0 or 1000 goes out as 500.
int ValidStatus(int status) { return status >= 100 && status <= 999 ? status : 500; }

bool BodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

// Digits come out lowest first and are then appended in reverse: 300 leaves c, 2, 1 in buf and
// appends "12c". The do-while makes zero yield "0" instead of nothing.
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
    // A handler's "close" is not looked at here; the callers have already turned it into keepAlive
    // = false.
    if (EqualsIgnoreCase(name, "Connection")) {
      keepAliveNamed = keepAliveNamed || EqualsIgnoreCase(value, "keep-alive");
      continue;
    }
    if (name.empty() || EqualsIgnoreCase(name, "Content-Length") ||
        EqualsIgnoreCase(name, "Transfer-Encoding")) {
      continue;
    }
    bool valid = true;
    // One bad character drops the whole field, so "X Y" is left out rather than repaired.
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
  // HTTP/1.1 keeps connections by default, so only closing has to be said; an HTTP/1.0 client has
  // to be told that the connection stays.
  if (!keepAlive) {
    out.append("Connection: close\r\n");
  } else if (version < 11 || keepAliveNamed) {
    out.append("Connection: keep-alive\r\n");
  }
  out.append(kCRLF);
}

}  // namespace

void Session::WriteContinue() {
  Write({net::buffer(kContinue.data(), kContinue.size()), net::const_buffer()}, AfterWrite::Continue);
}

// Sends the head and the in-memory body in one write; a file follows piece by piece from
// OnWritten. A body of 10 bytes with a file of 1000 announces Content-Length 1010.
void Session::WriteResponse() {
  Response& response = Access::response(ctx_);
  const Request& request = ctx_.request();
  int status = ValidStatus(response.status);
  // Settled before the head is built, because the Connection field must agree with what Finish
  // does later.
  if (EqualsIgnoreCase(response.headers.Get("Connection"), "close") || stopping_ || core_.stopping) {
    keepAlive_ = false;
  }
  bool bodyAllowed = BodyAllowed(status);
  std::uint64_t length = response.body.size() + (response.file ? response.file->size() : 0);
  BuildHead(head_, status, request.version(), response.headers,
            bodyAllowed ? std::optional<std::uint64_t>(length) : std::nullopt, false, keepAlive_);
  // A HEAD request still gets the length of the body it would have received, but no bytes.
  // SendFile reads this flag too.
  sendBody_ = bodyAllowed && request.method() != Method::Head;
  // The buffers only point into head_ and the response body, so neither may change until OnWritten
  // runs.
  std::array<net::const_buffer, 2> buffers = {net::buffer(head_),
                                              net::buffer(sendBody_ ? std::string_view(response.body) : "")};
  phase_ = Phase::Writing;
  Expire(core_.options.writeTimeout);
  Write(buffers, AfterWrite::Response);
}

// Sends one piece and returns; each completed write calls it again until fileOffset_ reaches the
// size. A file of 150000 bytes goes out as 65536, 65536 and 18928 bytes. A short read is harmless,
// as the offset advances by what was really read.
void Session::SendFile() {
  const auto& file = Access::response(ctx_).file;
  if (!sendBody_ || !file || fileOffset_ >= file->size()) return Finish();
  if (!fileBuffer_) fileBuffer_ = std::make_unique<char[]>(kFileChunk);
  std::size_t want =
      static_cast<std::size_t>(std::min<std::uint64_t>(kFileChunk, file->size() - fileOffset_));
  ssize_t n;
  do {
    // pread takes its offset as an argument and leaves the descriptor's own position alone.
    n = ::pread(file->fd(), fileBuffer_.get(), want, static_cast<off_t>(fileOffset_));
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    // The file shrank or failed: the promised length cannot be kept.
    core_.Log("reading a file response failed");
    return Close();
  }
  fileOffset_ += static_cast<std::uint64_t>(n);
  Expire(core_.options.writeTimeout);
  Write({net::buffer(fileBuffer_.get(), static_cast<std::size_t>(n)), net::const_buffer()},
        AfterWrite::FileChunk);
}

// The end of a complete answer. stopping_ is tested again because a shutdown may have begun after
// the head promised to keep the connection.
void Session::Finish() {
  if (keepAlive_ && !stopping_ && !core_.stopping) return ReadRequest();
  LingerClose();
}

// Answers without a handler's response and always ends the connection. The text is copied behind
// the head in head_, so the caller's view need not outlive this call.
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

// Sends the head of a stream, along with any body the handler had already set. The length is
// unknown, so no Content-Length is written.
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
  // A HEAD, 204 or 304 answer has no body and so names no chunked coding, yet its connection can
  // still be kept.
  BuildHead(head_, status, request.version(), response.headers, std::nullopt, chunked_ && bodyAllowed,
            keepAlive_);
  framing_.clear();
  buffers_.clear();
  buffers_.push_back(net::buffer(head_));
  // An empty body must not be framed: its size line "0" would mark the end of the stream.
  if (bodyAllowed && !response.body.empty()) {
    // Room for one size line: at most 16 hex digits and CRLF with a 64-bit size_t.
    framing_.reserve(32);
    AppendFrame(response.body);
  }
  phase_ = Phase::Streaming;
  Expire(core_.options.writeTimeout);
  WriteBuffers(bodyAllowed ? AfterWrite::StreamHead : AfterWrite::BodilessStreamHead);
}

// "hello" becomes the three buffers "5\r\n", "hello" and "\r\n", or just "hello" without chunked
// coding. The chunk's bytes are not copied, so the caller keeps them alive until the write
// completes.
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

// End comes first, so that the writer's later calls fail before the connection turns to another
// request.
void Session::EndStream() {
  Access::stream(ctx_)->End();
  if (!keepAlive_ || stopping_ || core_.stopping) return Close();
  phase_ = Phase::Resuming;
  // Without a pending read there is nothing to cancel whose completion could carry on, so the next
  // request is read directly.
  if (!watching_) return ReadRequest();
  beast::error_code ignored;
  Lowest().socket().cancel(ignored);
}

// Sends everything queued as one gathered write. Only one such write runs at a time: buffers_
// points into chunks_ and framing_, which are refilled here. Chunks arriving meanwhile wait in the
// stream state until OnWritten calls this again.
void Session::PumpStream() {
  if (phase_ != Phase::Streaming || streamWriting_) return;
  auto& state = Access::stream(ctx_);
  chunks_.clear();
  auto take = state->TakeChunks(chunks_);
  if (take == detail::StreamState::Take::Abort) {
    core_.Log("stream dropped: the client did not keep up");
    return Close();
  }
  bool finish = take == detail::StreamState::Take::Finish;
  // A finish with no chunks still goes on, as the last-chunk marker has to be sent.
  if (chunks_.empty() && !finish) return;
  framing_.clear();
  // Reserved for the longest size line of every chunk; a reallocation in AppendFrame would leave
  // earlier buffers dangling.
  framing_.reserve(chunks_.size() * (2 * sizeof(std::size_t) + kCRLF.size()));
  buffers_.clear();
  for (const auto& chunk : chunks_) AppendFrame(chunk);
  if (finish && chunked_) buffers_.push_back(net::buffer(kLastChunk.data(), kLastChunk.size()));
  streamWriting_ = true;
  Expire(core_.options.writeTimeout);
  WriteBuffers(finish ? AfterWrite::LastChunks : AfterWrite::Chunks);
}

// The shared pointer keeps the session, and with it the memory being written, alive until the
// operation completes.
struct Session::Written {
  void operator()(beast::error_code ec, std::size_t) const { self->OnWritten(after, ec); }
  std::shared_ptr<Session> self;
  AfterWrite after;
};

void Session::Write(std::array<net::const_buffer, 2> buffers, AfterWrite after) {
  net::async_write(stream_, buffers, Written{shared_from_this(), after});
}

void Session::WriteBuffers(AfterWrite after) {
  net::async_write(stream_, buffers_, Written{shared_from_this(), after});
}

void Session::OnWritten(AfterWrite after, beast::error_code ec) {
  // Cleared before anything else, or PumpStream below would take the finished write for a running
  // one and return.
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
      // The phase may have moved on while the head was being written; the stream is then no longer
      // attached.
      if (phase_ != Phase::Streaming) return;
      // A stream may stay silent for long, so the head's write time-out must not apply to the read
      // that watches the client.
      Lowest().expires_never();
      WatchClient();
      // Attached only now, so no chunk can overtake the head. Attach wakes the sink itself, which
      // picks up chunks and a close queued earlier.
      Access::stream(ctx_)->Attach(weak_from_this());
      return;
    case AfterWrite::BodilessStreamHead:
      if (phase_ != Phase::Streaming) return;
      Access::stream(ctx_)->End();
      return Finish();
    case AfterWrite::Chunks:
      return PumpStream();
    case AfterWrite::LastChunks:
      return EndStream();
  }
}

}  // namespace common::http::serving
