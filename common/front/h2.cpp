// HTTP/2 connections: one nghttp2 server session over the TLS stream, its
// frames read and written by two coroutines, and each request stream served
// as an Exchange by the shared serving logic in a coroutine of its own.
#include "common/front/h2.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/status.hpp>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/front/exchange.hpp"
#include "common/front/h2_head.hpp"
#include "common/front/io.hpp"
#include "common/front/serve.hpp"
#include "common/front/transport.hpp"

namespace common::front::detail {

namespace {

namespace http = beast::http;

// Flow control: what a client may send ahead on one stream, and on the
// whole connection, before the server has passed it on. A stream whose
// upstream takes its body slowly holds at most its window.
constexpr std::int32_t kStreamWindow = 64 * 1024 - 1;
constexpr std::int32_t kConnectionWindow = 1 << 20;
// Frames that cost work but carry no request (PING, SETTINGS, PRIORITY,
// empty DATA, frames of unknown types): a client may send a burst of them,
// then so many a second; more ends the connection with ENHANCE_YOUR_CALM.
constexpr double kIdleFrameBurst = 1000;
constexpr double kIdleFramesPerSecond = 200;
// Stream resets by the client ("rapid reset"): nghttp2's own token bucket.
constexpr std::uint64_t kResetBurst = 200;
constexpr std::uint64_t kResetsPerSecond = 33;
// CONTINUATION frames after one HEADERS frame.
constexpr std::size_t kMaxContinuations = 8;
// What goes to the socket in one write at most.
constexpr std::size_t kWriteBatch = 64 * 1024;
constexpr std::size_t kReadChunk = 16 * 1024;

// Wakes one waiting coroutine; a wake with no one waiting is kept for the
// next wait. One thread only.
class Signal {
 public:
  explicit Signal(const net::any_io_executor& executor) : timer_(executor) {}

  void Notify() {
    set_ = true;
    timer_.cancel();
  }

  // True when notified, false when the deadline came first.
  awaitable<bool> Wait(Clock::time_point deadline) {
    if (!set_) {
      timer_.expires_at(deadline);
      co_await timer_.async_wait(kTuple);
    }
    bool was = set_;
    set_ = false;
    co_return was;
  }

 private:
  net::steady_timer timer_;
  bool set_ = false;
};

bool IsConnectionSpecific(std::string_view lower) {
  return lower == "connection" || lower == "keep-alive" || lower == "proxy-connection" ||
         lower == "transfer-encoding" || lower == "upgrade" || lower == "te";
}

nghttp2_nv Nv(std::string_view name, std::string_view value) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

class Connection;

class Stream final : public Exchange {
 public:
  Stream(Connection& c, std::int32_t id);
  ~Stream() override;

  http::request_header<>& Head() override { return head; }
  std::string_view Peer() const override;
  std::string_view Scheme() const override { return "https"; }
  unsigned Version() const override { return 20; }
  bool BodyDone() const override { return inEnded && inAt == in.size(); }
  std::optional<std::uint64_t> BodyLength() const override { return length; }
  awaitable<BodyPiece> ReadBody(std::span<char> room) override;
  awaitable<bool> Discard() override;
  awaitable<bool> Continue() override;
  void CloseAfter() override {}
  awaitable<bool> WriteHead(http::response_header<>& head, bool end) override;
  awaitable<bool> WriteBody(std::span<const char> piece, bool end) override;
  awaitable<bool> WriteAnswer(http::response_header<>& head, std::string_view body) override;
  bool MayUpgrade() const override { return false; }
  awaitable<void> Tunnel(UpstreamConn&, http::response_header<>&) override { co_return; }

  // An answer of the stream's own, before the serving logic sees it.
  awaitable<bool> AnswerText(http::status status);
  // Puts out what nghttp2 takes of the answer's body now.
  ssize_t Produce(std::uint8_t* buf, std::size_t length, std::uint32_t* flags);
  // Waits until nghttp2 has taken the piece of the body, and with `end`
  // until the answer's last frame is out; false when the stream or the
  // connection ends first, or no progress is made within the write time.
  awaitable<bool> WaitOut(bool end);
  bool Gone() const;

  Connection& c;
  const std::int32_t id;
  // The header block as it comes, and its size as HTTP/2 counts it.
  std::vector<std::pair<std::string, std::string>> raw;
  std::size_t rawSize = 0;
  bool tooLarge = false;
  http::request_header<> head;
  std::optional<std::uint64_t> length;
  // Received body bytes not yet read (at most the stream's window).
  std::string in;
  std::size_t inAt = 0;
  bool inEnded = false;
  bool discarding = false;
  bool failed = false;  // the client sent more than it may
  std::uint64_t received = 0;
  // The piece of the answer's body nghttp2 takes from.
  std::span<const char> out;
  bool outEnd = false;
  bool submitted = false;
  bool answerEnded = false;
  bool closed = false;
  Signal signal;
  // The body's pace.
  std::size_t paceBytes = 0;
  Clock::duration paceWaited{};
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Worker& worker, Transport& transport, std::string_view peer)
      : w(worker),
        s(worker.shared),
        o(worker.shared.options),
        t(&transport),
        peer(peer),
        wake(transport.get_executor()),
        idle(transport.get_executor()),
        writerDone(transport.get_executor()) {}
  ~Connection() {
    if (session) nghttp2_session_del(session);
  }

  bool Open();
  awaitable<void> Run();

  void Start(Stream& stream);
  // One frame that carries no request; false when the client has sent too many.
  bool Spend();
  Stream* Find(std::int32_t id) {
    return static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, id));
  }

  Worker& w;
  const Shared& s;
  const ServerOptions& o;
  Transport* t;
  const std::string peer;
  nghttp2_session* session = nullptr;
  // The streams nghttp2 knows, by id; a stream's coroutine holds it too.
  std::unordered_map<std::int32_t, std::shared_ptr<Stream>> streams;
  // Stream objects alive: open streams and those whose coroutine still runs
  // after a reset. New streams beyond the limit are refused.
  std::size_t load = 0;
  std::size_t handlers = 0;
  Signal wake;
  Signal idle;
  Signal writerDone;
  bool writerRunning = false;
  bool stopping = false;
  bool dead = false;
  Clock::time_point lastActive = Clock::now();
  // When the header block being received began: HTTP/2 lets no other frame
  // in between, so a block left unfinished holds the whole connection.
  std::optional<Clock::time_point> headSince;
  double tokens = kIdleFrameBurst;
  Clock::time_point tokensAt = Clock::now();

 private:
  awaitable<void> Writer();
};

Stream::Stream(Connection& conn, std::int32_t streamId) : c(conn), id(streamId), signal(conn.t->get_executor()) {
  ++c.load;
}

Stream::~Stream() { --c.load; }

std::string_view Stream::Peer() const { return c.peer; }

bool Stream::Gone() const { return closed || c.dead; }

awaitable<Exchange::BodyPiece> Stream::ReadBody(std::span<char> room) {
  for (;;) {
    if (inAt < in.size()) {
      std::size_t n = std::min(room.size(), in.size() - inAt);
      std::memcpy(room.data(), in.data() + inAt, n);
      inAt += n;
      if (inAt == in.size()) {
        in.clear();
        inAt = 0;
      }
      // Taken: the client may send as much again.
      if (!Gone()) {
        nghttp2_session_consume(c.session, id, n);
        c.wake.Notify();
      }
      paceBytes += n;
      if (paceBytes >= c.o.bodyMinBytes) {
        paceBytes = 0;
        paceWaited = {};
      }
      co_return BodyPiece{Read::Data, n};
    }
    if (inEnded) co_return BodyPiece{Read::Data, 0};
    if (failed || Gone()) co_return BodyPiece{Read::Failed, 0};
    auto budget = std::min<Clock::duration>(c.o.readTimeout, c.o.bodyRateWindow - paceWaited);
    if (budget <= Clock::duration::zero()) co_return BodyPiece{Read::Slow, 0};
    auto began = Clock::now();
    bool notified = co_await signal.Wait(began + budget);
    paceWaited += Clock::now() - began;
    if (!notified && inAt == in.size() && !inEnded && !failed && !Gone()) co_return BodyPiece{Read::Slow, 0};
  }
}

awaitable<bool> Stream::Discard() {
  discarding = true;
  if (inAt < in.size() && !Gone()) nghttp2_session_consume(c.session, id, in.size() - inAt);
  in.clear();
  inAt = 0;
  c.wake.Notify();
  co_return true;
}

awaitable<bool> Stream::Continue() {
  if (BodyDone() || Gone()) co_return !Gone();
  nghttp2_nv nv = Nv(":status", "100");
  nghttp2_submit_headers(c.session, NGHTTP2_FLAG_NONE, id, nullptr, &nv, 1, nullptr);
  c.wake.Notify();
  co_return true;
}

ssize_t Stream::Produce(std::uint8_t* buf, std::size_t size, std::uint32_t* flags) {
  std::size_t n = std::min(size, out.size());
  if (n != 0) std::memcpy(buf, out.data(), n);
  out = out.subspan(n);
  if (out.empty()) {
    if (outEnd) *flags |= NGHTTP2_DATA_FLAG_EOF;
    signal.Notify();
  }
  if (n == 0 && !outEnd) return NGHTTP2_ERR_DEFERRED;
  return static_cast<ssize_t>(n);
}

awaitable<bool> Stream::WaitOut(bool end) {
  auto progress = out.size();
  for (;;) {
    if (out.empty() && (!end || answerEnded)) co_return true;
    if (Gone()) co_return false;
    bool notified = co_await signal.Wait(Clock::now() + c.o.writeTimeout);
    if (!notified && out.size() == progress && !(out.empty() && (!end || answerEnded))) co_return false;
    progress = out.size();
  }
}

awaitable<bool> Stream::WriteHead(http::response_header<>& res, bool end) {
  if (Gone() || submitted) co_return false;
  SetFixed(c.s, res, true);
  std::string status = std::to_string(res.result_int());
  std::vector<std::string> names;
  std::vector<nghttp2_nv> nva;
  std::size_t count = static_cast<std::size_t>(std::distance(res.begin(), res.end()));
  names.reserve(count);
  nva.reserve(count + 1);
  nva.push_back(Nv(":status", status));
  for (const auto& f : res) {
    std::string& name = names.emplace_back(f.name_string());
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // HTTP/2 frames its own messages and has no connection-wide fields.
    if (IsConnectionSpecific(name)) continue;
    nva.push_back(Nv(name, f.value()));
  }
  submitted = true;
  int rv;
  if (end) {
    rv = nghttp2_submit_response(c.session, id, nva.data(), nva.size(), nullptr);
  } else {
    nghttp2_data_provider provider{};
    provider.source.ptr = this;
    provider.read_callback = [](nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t size,
                                std::uint32_t* flags, nghttp2_data_source* source, void*) -> ssize_t {
      return static_cast<Stream*>(source->ptr)->Produce(buf, size, flags);
    };
    rv = nghttp2_submit_response(c.session, id, nva.data(), nva.size(), &provider);
  }
  if (rv != 0) co_return false;
  c.wake.Notify();
  if (!end) co_return true;
  bool ok = co_await WaitOut(true);
  co_return ok;
}

awaitable<bool> Stream::WriteBody(std::span<const char> piece, bool end) {
  if (!submitted || Gone() || answerEnded) co_return false;
  if (piece.empty() && !end) co_return true;
  out = piece;
  outEnd = end;
  nghttp2_session_resume_data(c.session, id);
  c.wake.Notify();
  bool ok = co_await WaitOut(end);
  out = {};
  co_return ok;
}

awaitable<bool> Stream::WriteAnswer(http::response_header<>& res, std::string_view body) {
  res.set(http::field::content_length, std::to_string(body.size()));
  // A HEAD answer carries no DATA: the client resets a stream that does.
  if (head.method() == http::verb::head) co_return co_await WriteHead(res, true);
  bool ok = co_await WriteHead(res, body.empty());
  if (ok && !body.empty()) ok = co_await WriteBody(body, true);
  co_return ok;
}

awaitable<bool> Stream::AnswerText(http::status status) {
  http::response_header<> res;
  res.result(status);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  std::string body = std::to_string(static_cast<unsigned>(status)) + " " + std::string(http::obsolete_reason(status));
  co_await Discard();
  co_return co_await WriteAnswer(res, body);
}

awaitable<void> RunStream(std::shared_ptr<Connection> conn, std::shared_ptr<Stream> s) {
  // Held in locals, not in the parameters: when a stop destroys this frame
  // unfinished, g++ 12 may release the parameter copies connection first,
  // and a stream refers to its connection until it is gone. Locals go in
  // reverse order: the stream, then the connection.
  std::shared_ptr<Connection> c = std::move(conn);
  std::shared_ptr<Stream> stream = std::move(s);
  ++c->handlers;
  try {
    if (stream->tooLarge) {
      co_await stream->AnswerText(http::status::request_header_fields_too_large);
    } else if (stream->length && *stream->length > c->o.bodyLimit) {
      co_await stream->AnswerText(http::status::payload_too_large);
    } else {
      // Whether the serving went as it should matters no more here: a
      // stream whose answer did not end is reset either way.
      co_await Serve(c->w, *stream);
    }
  } catch (const std::exception& e) {
    c->s.Log(std::string("HTTP/2 stream failed: ") + e.what());
  }
  if (!stream->Gone()) {
    // An answer cut short is reset; a whole answer to a request whose body
    // no one wants any more tells the client to stop sending it.
    if (!stream->answerEnded) {
      nghttp2_submit_rst_stream(c->session, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_INTERNAL_ERROR);
    } else if (!stream->inEnded) {
      nghttp2_submit_rst_stream(c->session, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_NO_ERROR);
    }
    c->wake.Notify();
  }
  stream.reset();
  if (--c->handlers == 0) c->idle.Notify();
}

void Connection::Start(Stream& stream) {
  lastActive = Clock::now();
  std::vector<H2Field> fields;
  fields.reserve(stream.raw.size());
  for (const auto& [name, value] : stream.raw) fields.push_back({name, value});
  if (!stream.tooLarge) {
    auto mapped = MapH2Head(fields, o.headerLimit);
    if (!mapped && mapped.error() == H2HeadError::Malformed) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_PROTOCOL_ERROR);
      return;
    }
    if (!mapped) {
      stream.tooLarge = true;
    } else {
      stream.head = std::move(mapped->head);
      stream.length = mapped->contentLength;
    }
  }
  stream.raw.clear();
  stream.raw.shrink_to_fit();
  auto found = streams.find(stream.id);
  if (found == streams.end()) return;
  net::co_spawn(w.ioc, RunStream(shared_from_this(), found->second), net::detached);
}

bool Connection::Spend() {
  auto now = Clock::now();
  tokens = std::min(kIdleFrameBurst,
                    tokens + std::chrono::duration<double>(now - tokensAt).count() * kIdleFramesPerSecond);
  tokensAt = now;
  if (tokens < 1) return false;
  tokens -= 1;
  return true;
}

// The session's callbacks; user data is the Connection.
Connection& Of(void* user) { return *static_cast<Connection*>(user); }

int OnBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  Connection& c = Of(user);
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  c.headSince = Clock::now();
  if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  if (c.load >= c.o.maxConcurrentStreams) {
    // Streams whose work goes on after the client reset them count too, so
    // that opening and resetting streams cannot pile up work.
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_REFUSED_STREAM);
    return 0;
  }
  auto stream = std::make_shared<Stream>(c, frame->hd.stream_id);
  nghttp2_session_set_stream_user_data(session, frame->hd.stream_id, stream.get());
  c.streams.emplace(frame->hd.stream_id, std::move(stream));
  return 0;
}

int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t nameLength,
             const std::uint8_t* value, std::size_t valueLength, std::uint8_t, void* user) {
  Connection& c = Of(user);
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  Stream* stream = c.Find(frame->hd.stream_id);
  // A block no one will serve (a refused stream, or one far past the
  // limit) is dropped here, so that the library only decodes the rest of
  // it and checks nothing more; the stream is reset.
  if (stream == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  stream->rawSize += nameLength + valueLength + kH2FieldOverhead;
  if (stream->rawSize > c.o.headerLimit * kHeaderListOverrun) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  // Somewhat past the limit the fields are only counted, for the 431.
  if (stream->rawSize > c.o.headerLimit) {
    stream->tooLarge = true;
    stream->raw.clear();
    return 0;
  }
  // Trailers are counted but not passed on.
  if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  stream->raw.emplace_back(std::string(reinterpret_cast<const char*>(name), nameLength),
                           std::string(reinterpret_cast<const char*>(value), valueLength));
  return 0;
}

int OnFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  Connection& c = Of(user);
  bool idleFrame = false;
  switch (frame->hd.type) {
    case NGHTTP2_PING:
    case NGHTTP2_SETTINGS:
      idleFrame = (frame->hd.flags & NGHTTP2_FLAG_ACK) == 0;
      break;
    case NGHTTP2_PRIORITY:
    case NGHTTP2_PRIORITY_UPDATE:
      idleFrame = true;
      break;
    case NGHTTP2_DATA:
      idleFrame = frame->hd.length == 0 && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0;
      break;
    default:
      break;
  }
  if (idleFrame && !c.Spend()) {
    nghttp2_session_terminate_session(session, NGHTTP2_ENHANCE_YOUR_CALM);
    return 0;
  }
  if (frame->hd.type == NGHTTP2_HEADERS) c.headSince.reset();
  Stream* stream = c.Find(frame->hd.stream_id);
  if (stream == nullptr) return 0;
  bool ends = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (frame->hd.type == NGHTTP2_HEADERS) {
    if (ends) stream->inEnded = true;
    if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) c.Start(*stream);
    stream->signal.Notify();
  } else if (frame->hd.type == NGHTTP2_DATA) {
    c.lastActive = Clock::now();
    if (ends) stream->inEnded = true;
    stream->signal.Notify();
  }
  return 0;
}

int OnBeginFrame(nghttp2_session* session, const nghttp2_frame_hd* hd, void* user) {
  // Frames of types this server does not know are read and dropped: they
  // count as frames without a request.
  if (hd->type > NGHTTP2_CONTINUATION && hd->type != NGHTTP2_PRIORITY_UPDATE && !Of(user).Spend()) {
    nghttp2_session_terminate_session(session, NGHTTP2_ENHANCE_YOUR_CALM);
  }
  return 0;
}

// Unknown frame types are taken as extensions only so that their arrival is
// seen (OnBeginFrame); their payload is dropped.
int OnExtensionChunk(nghttp2_session*, const nghttp2_frame_hd*, const std::uint8_t*, std::size_t, void*) { return 0; }

int UnpackExtension(nghttp2_session*, void** payload, const nghttp2_frame_hd*, void*) {
  *payload = nullptr;
  return NGHTTP2_ERR_CANCEL;
}

int OnDataChunk(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t length,
                void* user) {
  Connection& c = Of(user);
  Stream* stream = c.Find(id);
  if (stream == nullptr || stream->discarding || stream->closed || stream->failed) {
    nghttp2_session_consume(session, id, length);
    return 0;
  }
  stream->received += length;
  if (stream->received > c.o.bodyLimit) {
    stream->failed = true;
    nghttp2_session_consume(session, id, length);
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    stream->signal.Notify();
    return 0;
  }
  stream->in.append(reinterpret_cast<const char*>(data), length);
  stream->signal.Notify();
  return 0;
}

int OnFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  Connection& c = Of(user);
  if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
    if (Stream* stream = c.Find(frame->hd.stream_id)) {
      stream->answerEnded = true;
      stream->signal.Notify();
    }
    c.lastActive = Clock::now();
  }
  return 0;
}

int OnStreamClose(nghttp2_session* session, std::int32_t id, std::uint32_t, void* user) {
  Connection& c = Of(user);
  auto found = c.streams.find(id);
  if (found == c.streams.end()) return 0;
  Stream& stream = *found->second;
  stream.closed = true;
  // Body bytes no one will read still count against the connection's
  // window: they are given back, or every cancelled upload would shrink it.
  if (stream.inAt < stream.in.size()) nghttp2_session_consume_connection(session, stream.in.size() - stream.inAt);
  stream.in.clear();
  stream.inAt = 0;
  // Reset before its answer ended: whatever the stream waits for upstream is of no use.
  if (!stream.answerEnded) {
    stream.abandoned = true;
    if (stream.upstream != nullptr) {
      beast::error_code ignored;
      stream.upstream->Tcp().socket().close(ignored);
    }
  }
  stream.signal.Notify();
  c.streams.erase(found);
  return 0;
}

bool Connection::Open() {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, OnFrameRecv);
  nghttp2_session_callbacks_set_on_begin_frame_callback(callbacks, OnBeginFrame);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, OnDataChunk);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, OnFrameSend);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, OnStreamClose);
  nghttp2_session_callbacks_set_on_extension_chunk_recv_callback(callbacks, OnExtensionChunk);
  nghttp2_session_callbacks_set_unpack_extension_callback(callbacks, UnpackExtension);
  nghttp2_option* option = nullptr;
  if (nghttp2_option_new(&option) != 0) {
    nghttp2_session_callbacks_del(callbacks);
    return false;
  }
  nghttp2_option_set_no_auto_window_update(option, 1);
  nghttp2_option_set_stream_reset_rate_limit(option, kResetBurst, kResetsPerSecond);
  nghttp2_option_set_max_continuations(option, kMaxContinuations);
  for (unsigned type = NGHTTP2_CONTINUATION + 1; type <= 0xff; ++type) {
    nghttp2_option_set_user_recv_extension_type(option, static_cast<std::uint8_t>(type));
  }
  int rv = nghttp2_session_server_new2(&session, callbacks, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) {
    session = nullptr;
    return false;
  }
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, o.maxConcurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kStreamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, o.headerLimit},
  };
  if (nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) return false;
  return nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, kConnectionWindow) == 0;
}

awaitable<void> Connection::Writer() {
  std::vector<std::uint8_t> batch;
  batch.reserve(kWriteBatch);
  while (!dead) {
    batch.clear();
    while (batch.size() < kWriteBatch) {
      const std::uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session, &data);
      if (n < 0) {
        dead = true;
        break;
      }
      if (n == 0) break;
      batch.insert(batch.end(), data, data + n);
    }
    if (dead) break;
    if (!batch.empty()) {
      t->Tcp().expires_after(o.writeTimeout);
      auto [ec, n] = co_await WriteBytes(*t, net::buffer(batch));
      if (ec) dead = true;
      continue;
    }
    if (stopping || (!nghttp2_session_want_read(session) && !nghttp2_session_want_write(session))) break;
    // Nothing to say: wait for work, or close a connection that has been
    // idle, without streams, for the idle time, or one whose client stopped
    // within a header block for the read time.
    auto deadline = load == 0 ? lastActive + o.idleTimeout : Clock::now() + o.idleTimeout;
    if (headSince) deadline = std::min(deadline, *headSince + o.readTimeout);
    bool notified = co_await wake.Wait(deadline);
    if (notified) continue;
    auto now = Clock::now();
    if (headSince && now >= *headSince + o.readTimeout) {
      nghttp2_session_terminate_session(session, NGHTTP2_PROTOCOL_ERROR);
    } else if (load == 0 && now >= lastActive + o.idleTimeout) {
      nghttp2_session_terminate_session(session, NGHTTP2_NO_ERROR);
    }
  }
  writerRunning = false;
  if (!stopping) {
    // The reader waits on the socket: the connection is over.
    beast::error_code ignored;
    t->Tcp().socket().cancel(ignored);
  }
  writerDone.Notify();
}

awaitable<void> Connection::Run() {
  writerRunning = true;
  net::co_spawn(t->get_executor(), [self = shared_from_this()]() -> awaitable<void> { co_await self->Writer(); },
                net::detached);
  auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kReadChunk);
  while (!dead && nghttp2_session_want_read(session)) {
    t->Tcp().expires_never();
    auto [ec, n] = co_await ReadBytes(*t, net::buffer(buffer.get(), kReadChunk));
    if (ec) break;
    ssize_t used = nghttp2_session_mem_recv(session, buffer.get(), n);
    if (used < 0) {
      // Broken or flooding: a GOAWAY if the client still listens, then the end.
      nghttp2_session_terminate_session(session, NGHTTP2_PROTOCOL_ERROR);
    }
    wake.Notify();
    if (used < 0) break;
  }
  stopping = true;
  wake.Notify();
  while (writerRunning) co_await writerDone.Wait(Clock::time_point::max());
  dead = true;
  // Whatever the streams still wait for ends now.
  auto open = std::move(streams);
  for (auto& [id, stream] : open) {
    stream->closed = true;
    stream->abandoned = !stream->answerEnded;
    if (stream->upstream != nullptr) {
      beast::error_code ignored;
      stream->upstream->Tcp().socket().close(ignored);
    }
    stream->signal.Notify();
  }
  open.clear();
  while (handlers > 0) co_await idle.Wait(Clock::time_point::max());
}

}  // namespace

awaitable<void> ServeH2(Worker& worker, Transport& stream, std::string_view peer) {
  auto connection = std::make_shared<Connection>(worker, stream, peer);
  if (!connection->Open()) co_return;
  co_await connection->Run();
  // Streams' coroutines may still hold the connection; the transport is
  // not theirs to touch after this.
  connection->t = nullptr;
}

}  // namespace common::front::detail
