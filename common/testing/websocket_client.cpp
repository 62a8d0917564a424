/*
 * Drives a blocking WebSocket connection through Beast, over plain TCP or TLS. Open connects the
 * socket, wraps it in the matching stream type, runs the TLS handshake if asked and then the
 * upgrade; Read, Close and CloseCode visit whichever stream is held. Failures are returned as
 * values, with the text kept in a shared error string that Open clears, so Error() is meaningful
 * only after a call that failed.
 */
#include "common/testing/websocket_client.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <variant>

namespace common::testing {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;

using Plain = ws::stream<net::ip::tcp::socket>;
using Secure = ws::stream<beast::ssl_stream<net::ip::tcp::socket>>;

}  // namespace

struct WebSocketClient::Impl {
  WebSocketOptions options;
  // Declared before the stream, so it is destroyed after it: the socket inside the stream needs
  // its io_context until the end.
  net::io_context io;
  net::ssl::context tls{net::ssl::context::tls_client};
  // Holds monostate until Open has a connected socket; the visitors below turn that state into
  // "not open" or 0.
  std::variant<std::monostate, Plain, Secure> stream;
  unsigned status = 0;
  std::string error;

  // Returns false so that callers can record the failure and leave in one statement.
  bool Fail(const beast::error_code& ec, const char* step) {
    error = std::string(step) + ": " + ec.message();
    return false;
  }

  template <typename Stream>
  bool Upgrade(Stream& s, const std::string& target) {
    if (!options.origin.empty()) {
      // The decorator edits the upgrade request while the handshake builds it, so it has to be set
      // before that call. It copies the origin and does not refer back to the options.
      s.set_option(ws::stream_base::decorator(
          [origin = options.origin](ws::request_type& r) { r.set("Origin", origin); }));
    }
    std::string host =
        options.host.empty() ? options.address + ":" + std::to_string(options.port) : options.host;
    ws::response_type answer;
    beast::error_code ec;
    s.handshake(answer, host, target, ec);
    // Taken before ec is looked at, because a refused upgrade sets ec too and its status, such as
    // 403, must still reach the caller.
    status = answer.result_int();
    return ec ? Fail(ec, "upgrade") : true;
  }
};

WebSocketClient::WebSocketClient(WebSocketOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
}

// Defined here because unique_ptr can delete Impl only where the type is complete.
WebSocketClient::~WebSocketClient() = default;

bool WebSocketClient::Open(const std::string& target) {
  Impl& m = *impl_;
  m.status = 0;
  m.error.clear();
  net::ip::tcp::socket socket(m.io);
  beast::error_code ec;
  socket.connect({net::ip::make_address(m.options.address, ec), m.options.port}, ec);
  if (ec) return m.Fail(ec, "connect");
  if (m.options.readLimit.count() > 0) {
    timeval limit{static_cast<time_t>(m.options.readLimit.count()), 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  if (!m.options.tls) return m.Upgrade(m.stream.emplace<Plain>(std::move(socket)), target);
  Secure& s = m.stream.emplace<Secure>(std::move(socket), m.tls);
  // TLS has to be up before the upgrade request is written, since that request travels inside it.
  s.next_layer().handshake(net::ssl::stream_base::client, ec);
  if (ec) return m.Fail(ec, "TLS");
  return m.Upgrade(s, target);
}

unsigned WebSocketClient::Status() const { return impl_->status; }
const std::string& WebSocketClient::Error() const { return impl_->error; }

std::optional<std::string> WebSocketClient::Read() {
  Impl& m = *impl_;
  return std::visit(
      [&](auto& s) -> std::optional<std::string> {
        if constexpr (std::is_same_v<std::decay_t<decltype(s)>, std::monostate>) {
          m.error = "not open";
          return std::nullopt;
        } else {
          beast::flat_buffer buffer;
          beast::error_code ec;
          // Returns after a whole message, however many frames carried it. Beast also answers
          // pings and closes while it is inside this call.
          s.read(buffer, ec);
          if (ec) {
            m.Fail(ec, "read");
            return std::nullopt;
          }
          return beast::buffers_to_string(buffer.data());
        }
      },
      m.stream);
}

bool WebSocketClient::Close() {
  Impl& m = *impl_;
  return std::visit(
      [&](auto& s) {
        if constexpr (std::is_same_v<std::decay_t<decltype(s)>, std::monostate>) {
          m.error = "not open";
          return false;
        } else {
          beast::error_code ec;
          s.close(ws::close_code::normal, ec);
          return ec ? m.Fail(ec, "close") : true;
        }
      },
      m.stream);
}

int WebSocketClient::CloseCode() const {
  return std::visit(
      [](const auto& s) -> int {
        if constexpr (std::is_same_v<std::decay_t<decltype(s)>, std::monostate>) {
          return 0;
        } else {
          // Beast leaves the code at 0 until a close frame with a code has been received.
          return static_cast<int>(s.reason().code);
        }
      },
      impl_->stream);
}

}  // namespace common::testing
