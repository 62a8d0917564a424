// The exchange of one HTTP/3 stream: its checked head in Beast's form, its
// body read at the pace the other protocols keep, and answers mapped onto
// HTTP/3 (lower-case names, no connection-specific fields).
#include "common/front/h3exchange.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>
#include <charconv>

#include "common/front/exchange.hpp"
#include "common/front/quic.hpp"
#include "common/front/serve.hpp"
#include "common/front/worker.hpp"

namespace common::front::detail {

namespace {

namespace http = beast::http;

bool IsConnectionSpecific(std::string_view name) {
  for (std::string_view n : {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade", "te"}) {
    if (beast::iequals(name, n)) return true;
  }
  return false;
}

class H3Exchange final : public Exchange {
 public:
  H3Exchange(Worker& worker, std::shared_ptr<H3Stream> stream)
      : s_(worker.shared), o_(worker.shared.options), stream_(std::move(stream)) {
    const H3Head& head = stream_->Head();
    req_.method_string(head.method);
    req_.target(head.path);
    // The upstream hears HTTP/1.1 whatever the client spoke.
    req_.version(11);
    req_.set(http::field::host, head.authority);
    for (const auto& [name, value] : head.fields) {
      req_.insert(name, value);
      if (name == "content-length") {
        std::uint64_t n = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        if (ec == std::errc() && end == value.data() + value.size()) length_ = n;
      }
    }
    stream_->onAbort = [this] {
      // The client gave the request up: whatever the serving waits on at
      // the upstream ends now.
      if (upstream != nullptr) upstream->Tcp().close();
    };
  }

  ~H3Exchange() override { stream_->onAbort = nullptr; }

  http::request_header<>& Head() override { return req_; }
  std::string_view Peer() const override { return stream_->Peer(); }
  std::string_view Scheme() const override { return "https"; }
  unsigned Version() const override { return 30; }

  bool BodyDone() const override { return stream_->BodyEnded() || (length_ && *length_ == 0); }
  std::optional<std::uint64_t> BodyLength() const override { return length_; }

  net::awaitable<BodyPiece> ReadBody(std::span<char> room) override {
    if (BodyDone()) co_return BodyPiece{Read::Data, 0};
    // The pace: every window spent waiting must bring bodyMinBytes.
    auto window = std::chrono::duration_cast<std::chrono::milliseconds>(o_.bodyRateWindow - waited_);
    auto wait = std::max(std::chrono::milliseconds(0), std::min(o_.readTimeout, window));
    auto started = Clock::now();
    auto n = co_await stream_->Read(room, wait);
    if (!n) co_return BodyPiece{stream_->Gone() ? Read::Failed : Read::Slow, 0};
    waited_ += Clock::now() - started;
    got_ += *n;
    if (got_ >= o_.bodyMinBytes) {
      got_ = 0;
      waited_ = {};
    }
    total_ += *n;
    const bool over = total_ > o_.bodyLimit || (length_ && total_ > *length_);
    const bool short_ = *n == 0 && length_ && total_ != *length_;
    if (over || short_) {
      // A body that says one length and brings another is no request.
      stream_->Reset();
      co_return BodyPiece{Read::Failed, 0};
    }
    co_return BodyPiece{Read::Data, *n};
  }

  net::awaitable<bool> Discard() override {
    stream_->StopReading();
    co_return true;
  }

  net::awaitable<bool> Continue() override { co_return stream_->Inform(100); }

  void CloseAfter() override {}

  net::awaitable<bool> WriteHead(http::response_header<>& head, bool end) override {
    SetFixed(s_, head, false);
    std::vector<std::pair<std::string, std::string>> fields;
    for (const auto& f : head) {
      if (IsConnectionSpecific(f.name_string())) continue;
      fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }
    if (!stream_->Respond(head.result_int(), fields)) co_return false;
    if (end) co_return stream_->End();
    co_return true;
  }

  net::awaitable<bool> WriteBody(std::span<const char> piece, bool end) override {
    if (!piece.empty() && !co_await stream_->Write(std::string(piece.data(), piece.size()), o_.writeTimeout)) {
      co_return false;
    }
    if (end) co_return stream_->End();
    co_return true;
  }

  net::awaitable<bool> WriteAnswer(http::response_header<>& head, std::string_view body) override {
    head.erase(http::field::transfer_encoding);
    head.set(http::field::content_length, std::to_string(body.size()));
    if (!co_await WriteHead(head, body.empty())) co_return false;
    if (body.empty()) co_return true;
    co_return co_await WriteBody(std::span<const char>(body.data(), body.size()), true);
  }

  bool MayUpgrade() const override { return false; }
  net::awaitable<void> Tunnel(UpstreamConn&, http::response_header<>&) override { co_return; }

 private:
  const Shared& s_;
  const ServerOptions& o_;
  std::shared_ptr<H3Stream> stream_;
  http::request_header<> req_;
  std::optional<std::uint64_t> length_;
  std::uint64_t total_ = 0;
  std::size_t got_ = 0;
  Clock::duration waited_{};
};

}  // namespace

net::awaitable<void> ServeHttp3(Worker& worker, std::shared_ptr<H3Stream> stream) {
  H3Exchange ex(worker, stream);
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

}  // namespace common::front::detail
