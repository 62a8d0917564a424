#pragma once

// A byte stream to a client or an upstream, plain TCP or TLS, behind one
// type. Beast's HTTP operations and Asio's composed writes are compiled for
// this one stream instead of once per kind of stream, and the TLS stream's
// own layered operations once, in transport.cpp, for one handler type.

#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <cstddef>
#include <memory>
#include <span>

#include "common/front/worker.hpp"

struct ssl_st;

namespace common::front::detail {

class Transport {
 public:
  using executor_type = net::any_io_executor;

  // Plain TCP.
  explicit Transport(beast::tcp_stream tcp);
  // TLS over TCP, with the context's settings.
  Transport(beast::tcp_stream tcp, ssl::context& tls);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  executor_type get_executor() noexcept { return Tcp().get_executor(); }
  // The TCP layer: its time limits, cancel and close.
  beast::tcp_stream& Tcp() { return *tcp_; }
  bool Secure() const;
  // The TLS connection, for settings before the handshake; null for plain TCP.
  ssl_st* NativeHandle();

  // Ends with the handshake's error, if any. Plain TCP has none to make.
  awaitable<beast::error_code> Handshake(ssl::stream_base::handshake_type type);
  // A TLS close_notify; nothing for plain TCP.
  awaitable<beast::error_code> Shutdown();

  // The AsyncReadStream and AsyncWriteStream operations.
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    net::mutable_buffer first;
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
      first = *it;
      if (first.size() != 0) break;
    }
    return net::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, net::mutable_buffer buffer) { ReadSome(buffer, Handler(std::move(handler))); }, token,
        first);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    std::size_t count = 0;
    for (auto it = net::buffer_sequence_begin(buffers);
         it != net::buffer_sequence_end(buffers) && count < gather_.size(); ++it) {
      net::const_buffer b = *it;
      if (b.size() != 0) gather_[count++] = b;
    }
    return net::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, std::size_t n) {
          WriteSome(std::span<const net::const_buffer>(gather_.data(), n), Handler(std::move(handler)));
        },
        token, count);
  }

 private:
  using Handler = net::any_completion_handler<void(beast::error_code, std::size_t)>;
  struct Tls;

  void ReadSome(net::mutable_buffer buffer, Handler handler);
  void WriteSome(std::span<const net::const_buffer> buffers, Handler handler);

  std::unique_ptr<beast::tcp_stream> plain_;
  std::unique_ptr<Tls> tls_;
  beast::tcp_stream* tcp_;
  // The pieces of the write in progress (one at a time per stream).
  std::array<net::const_buffer, 16> gather_;
};

}  // namespace common::front::detail
