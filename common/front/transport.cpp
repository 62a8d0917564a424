// The one place where the TLS stream's operations are compiled.
#include "common/front/transport.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

namespace common::front::detail {

struct Transport::Tls {
  Tls(beast::tcp_stream tcp, ssl::context& context) : stream(std::move(tcp), context) {}
  beast::ssl_stream<beast::tcp_stream> stream;
};

Transport::Transport(beast::tcp_stream tcp)
    : plain_(std::make_unique<beast::tcp_stream>(std::move(tcp))), tcp_(plain_.get()) {}

Transport::Transport(beast::tcp_stream tcp, ssl::context& tls)
    : tls_(std::make_unique<Tls>(std::move(tcp), tls)), tcp_(&beast::get_lowest_layer(tls_->stream)) {}

Transport::~Transport() = default;

bool Transport::Secure() const { return tls_ != nullptr; }

ssl_st* Transport::NativeHandle() { return tls_ ? tls_->stream.native_handle() : nullptr; }

awaitable<beast::error_code> Transport::Handshake(ssl::stream_base::handshake_type type) {
  if (!tls_) co_return beast::error_code{};
  auto [ec] = co_await tls_->stream.async_handshake(type, kTuple);
  co_return ec;
}

awaitable<beast::error_code> Transport::Shutdown() {
  if (!tls_) co_return beast::error_code{};
  auto [ec] = co_await tls_->stream.async_shutdown(kTuple);
  co_return ec;
}

// The erased handler's own executor type cannot be required to never block,
// which the streams need for completions they post: the handler runs on the
// stream's executor instead (the caller's too, as every connection has one
// thread). Its cancellation slot and allocator pass through.
void Transport::ReadSome(net::mutable_buffer buffer, Handler handler) {
  auto bound = net::bind_executor(get_executor(), std::move(handler));
  if (tls_) {
    tls_->stream.async_read_some(buffer, std::move(bound));
  } else {
    plain_->async_read_some(buffer, std::move(bound));
  }
}

void Transport::WriteSome(std::span<const net::const_buffer> buffers, Handler handler) {
  auto bound = net::bind_executor(get_executor(), std::move(handler));
  if (tls_) {
    tls_->stream.async_write_some(buffers, std::move(bound));
  } else {
    plain_->async_write_some(buffers, std::move(bound));
  }
}

}  // namespace common::front::detail
