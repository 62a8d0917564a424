// The exchange of one HTTP/3 stream: its checked head, its body read at the
// pace the other protocols keep, and answers mapped onto HTTP/3 (lower-case
// names, no connection-specific fields).
#include "common/front/h3exchange.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>

#include "common/front/exchange.hpp"
#include "common/front/quic.hpp"
#include "common/front/serve.hpp"
#include "common/front/worker.hpp"

namespace common::front::detail {

namespace {

namespace http = beast::http;

// Compares without regard to case, because the names in an answer's head may come in any spelling,
// such as "Connection".
bool IsConnectionSpecific(std::string_view name) {
  for (std::string_view n :
       {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade", "te"}) {
    if (beast::iequals(name, n)) return true;
  }
  return false;
}

// Lets the shared serving logic work on an HTTP/3 stream through the Exchange interface.
// ServeHttp3 keeps it in its coroutine frame for the whole request. The abort callback holds its
// address, so it must stay in place while that callback is set.
class H3Exchange final : public Exchange {
 public:
  H3Exchange(Worker& worker, std::shared_ptr<H3Stream> stream)
      : s_(worker.shared), o_(worker.shared.options), stream_(std::move(stream)) {
    req_ = std::move(stream_->Head());
    length_ = stream_->ContentLength();
    // Reset before the handler began: no one waits for this answer.
    abandoned = stream_->Gone();
    stream_->onAbort = [this] {
      // The client gave the request up: whatever the serving waits on at
      // the upstream ends now, and nothing is tried again.
      abandoned = true;
      // Closing the socket makes operations pending on it complete with an error, which wakes the
      // serving coroutine. The pointer is null when no upstream connection is in use.
      if (upstream != nullptr) upstream->Tcp().close();
    };
  }

  // The stream is shared and may outlive the exchange; a late abort would otherwise call into a
  // destroyed object.
  ~H3Exchange() override { stream_->onAbort = nullptr; }

  http::request_header<>& Head() override { return req_; }
  std::string_view Peer() const override { return stream_->Peer(); }
  std::string_view Scheme() const override { return "https"; }
  unsigned Version() const override { return 30; }

  // A declared length of 0 completes the body without waiting for the stream's end. With no
  // declared length, only that end does.
  bool BodyDone() const override { return stream_->BodyEnded() || (length_ && *length_ == 0); }
  std::optional<std::uint64_t> BodyLength() const override { return length_; }

  // Data with a count above 0 is a piece of the body, and Data with 0 is its end. Slow means the
  // wait ran out with the client still there; Failed means the stream is gone or the body broke
  // its limits.
  net::awaitable<BodyPiece> ReadBody(std::span<char> room) override {
    if (BodyDone()) co_return BodyPiece{Read::Data, 0};
    // The pace: every window spent waiting must bring bodyMinBytes.
    auto window = std::chrono::duration_cast<std::chrono::milliseconds>(o_.bodyRateWindow - waited_);
    // Waits for the shorter of the read timeout and what is left of the window. With a window of
    // 10 s, 7 s already waited and a read timeout of 5 s, the wait is 3 s. The lower bound of 0
    // covers a read that overran its window.
    auto wait = std::max(std::chrono::milliseconds(0), std::min(o_.readTimeout, window));
    auto started = Clock::now();
    auto n = co_await stream_->Read(room, wait);
    if (!n) co_return BodyPiece{stream_->Gone() ? Read::Failed : Read::Slow, 0};
    // Only time spent inside Read counts, so a slow upstream between two reads is not held against
    // the client.
    waited_ += Clock::now() - started;
    got_ += *n;
    // Bytes add up over several reads. Once they reach the minimum, both counters start afresh and
    // any surplus is dropped, so a fast start earns no credit for a later stall.
    if (got_ >= o_.bodyMinBytes) {
      got_ = 0;
      waited_ = {};
    }
    total_ += *n;
    // With a declared length of 10, reads of 6 and 6 give 12 and fail as over; a read of 6 and
    // then the end fails as short. A total equal to the limit or the length passes.
    const bool over = total_ > o_.bodyLimit || (length_ && total_ > *length_);
    const bool short_ = *n == 0 && length_ && total_ != *length_;
    if (over || short_) {
      // A body that says one length and brings another is no request.
      stream_->Reset();
      co_return BodyPiece{Read::Failed, 0};
    }
    co_return BodyPiece{Read::Data, *n};
  }

  // Nothing is drained: the other requests have streams of their own, so the unread rest of this
  // body does not stand in their way.
  net::awaitable<bool> Discard() override {
    stream_->StopReading();
    co_return true;
  }

  net::awaitable<bool> Continue() override {
    bool ok = stream_->Inform(100);
    co_return ok;
  }

  // An answer ends its own stream, not the connection, so there is nothing to close after it.
  void CloseAfter() override {}

  net::awaitable<bool> WriteHead(http::response_header<>& head, bool end) override {
    // Runs before the copy below, so that the fields it sets are sent too.
    SetFixed(s_, head, false);
    std::vector<std::pair<std::string, std::string>> fields;
    for (const auto& f : head) {
      if (IsConnectionSpecific(f.name_string())) continue;
      fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }
    // The stream is ended only after the head was accepted, and only if no body follows.
    bool ok = stream_->Respond(head.result_int(), fields) && (!end || stream_->End());
    co_return ok;
  }

  net::awaitable<bool> WriteBody(std::span<const char> piece, bool end) override {
    // Each co_await a statement of its own: with some inside conditions,
    // g++ 12 made code here that resumed a finished coroutine.
    if (!piece.empty()) {
      // The piece is only a view of the caller's buffer, so the stream is given a string of its
      // own. The timeout applies to each piece, not to the whole body.
      bool written = co_await stream_->Write(std::string(piece.data(), piece.size()), o_.writeTimeout);
      if (!written) co_return false;
    }
    // An empty piece with `end` set just ends the stream.
    bool ended = !end || stream_->End();
    co_return ended;
  }

  // Sends a complete answer whose length is known, so any transfer coding in the head gives way to
  // content-length. An empty body ends the stream with the head, and no body write follows.
  net::awaitable<bool> WriteAnswer(http::response_header<>& head, std::string_view body) override {
    head.erase(http::field::transfer_encoding);
    head.set(http::field::content_length, std::to_string(body.size()));
    // A HEAD answer announces the body and carries none.
    if (req_.method() == http::verb::head) co_return co_await WriteHead(head, true);
    bool headed = co_await WriteHead(head, body.empty());
    if (!headed || body.empty()) co_return headed;
    bool written = co_await WriteBody(std::span<const char>(body.data(), body.size()), true);
    co_return written;
  }

  // Callers are told that no upgrade is possible, so Tunnel below is a stub that returns without
  // touching the upstream connection.
  bool MayUpgrade() const override { return false; }
  net::awaitable<void> Tunnel(UpstreamConn&, http::response_header<>&) override { co_return; }

 private:
  const Shared& s_;
  const ServerOptions& o_;
  std::shared_ptr<H3Stream> stream_;
  http::request_header<> req_;
  std::optional<std::uint64_t> length_;
  // Counts the whole body and is never reset, unlike got_ and waited_, which cover only the
  // current pace window.
  std::uint64_t total_ = 0;
  std::size_t got_ = 0;
  Clock::duration waited_{};
};

}  // namespace

net::awaitable<void> ServeHttp3(Worker& worker, std::shared_ptr<H3Stream> stream) {
  H3Exchange ex(worker, stream);
  // Refuses a body by its declared length before any of it is read. One without a declared length
  // passes here and is stopped in ReadBody once it exceeds the same limit.
  if (auto length = ex.BodyLength(); length && *length > worker.shared.options.bodyLimit) {
    http::response_header<> head;
    head.result(http::status::payload_too_large);
    head.set(http::field::content_type, "text/plain; charset=utf-8");
    stream->StopReading();
    co_await ex.WriteAnswer(head, "413 Payload Too Large");
    co_return;
  }
  co_await Serve(worker, ex);
}

// Needs at least one worker. The server keeps plain pointers to the workers and a reference to
// their shared state, so both must outlive it.
std::expected<std::unique_ptr<QuicServer>, std::string> StartHttp3(
    const std::vector<std::unique_ptr<Worker>>& workers, std::uint16_t port) {
  const Shared& shared = workers.front()->shared;
  const ServerOptions& o = shared.options;
  QuicOptions q;
  q.address = shared.config.address;
  q.port = port;
  q.certificateFile = shared.config.tls.certificateFile;
  q.keyFile = shared.config.tls.keyFile;
  q.maxConnections = o.maxConnections;
  q.maxConnectionsPerAddress = o.maxConnectionsPerAddress;
  q.handshakeTimeout = o.handshakeTimeout;
  q.idleTimeout = o.idleTimeout;
  q.headerTimeout = o.readTimeout;
  q.maxStreams = o.maxConcurrentStreams;
  q.headerLimit = o.headerLimit;
  q.errorLog = [&shared](std::string_view line) { shared.Log(line); };
  // The two lists are filled in the same order, so a stream's context index also finds the worker
  // that runs that context.
  std::vector<net::io_context*> contexts;
  std::vector<Worker*> byContext;
  for (const auto& w : workers) {
    contexts.push_back(&w->ioc);
    byContext.push_back(w.get());
  }
  auto server =
      std::make_unique<QuicServer>(std::move(q), std::move(contexts),
                                   [byContext = std::move(byContext)](std::shared_ptr<H3Stream> stream) {
                                     Worker& worker = *byContext[stream->Context()];
                                     // The lambda is no coroutine itself: it picks the worker and
                                     // hands back the awaitable, which refers to the worker and
                                     // not to the lambda's captures.
                                     return ServeHttp3(worker, std::move(stream));
                                   });
  // On failure the server is destroyed on return, and the caller gets only the error text.
  if (auto started = server->Start(); !started) return std::unexpected(started.error());
  return server;
}

}  // namespace common::front::detail
