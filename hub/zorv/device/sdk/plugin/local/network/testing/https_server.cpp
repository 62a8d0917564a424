/*
 * Runs a TLS server on its own threads: one drives the acceptor, and each accepted connection gets
 * a thread that reads one request, records it, asks the handler and writes the answer. A
 * connection carries one exchange and is then closed. The seen requests, the stop flag and the
 * connection threads share one mutex, which is not held while the handler runs, so handlers may
 * run at the same time. Destruction ends accepting and wakes hanging connections before it joins
 * their threads.
 */
#include "hub/zorv/device/sdk/plugin/local/network/testing/https_server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace hub::device::network::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

struct HttpsServer::Impl {
  asio::io_context ioc;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};
  Handler handler;
  std::thread acceptThread;

  mutable std::mutex mutex;  // guards seen, stopping, connections
  std::condition_variable stopped;
  std::vector<SeenRequest> seen;
  bool stopping = false;
  std::vector<std::thread> connections;

  // Blocking calls on the connection's own thread. A failed handshake, read or parse ends the
  // connection with nothing recorded and the handler not asked.
  void Serve(tcp::socket socket) {
    asio::ssl::stream<tcp::socket> stream(std::move(socket), tls);
    boost::system::error_code ec;
    stream.handshake(asio::ssl::stream_base::server, ec);
    if (ec) return;
    // The request is parsed from what plain reads bring: Beast's composed
    // read and write over a TLS stream cost more to compile than this test
    // server is worth.
    http::request_parser<http::string_body> parser;
    // Without eager parsing put() stops once the header is complete, even with body bytes at hand.
    parser.eager(true);
    std::string pending;
    char chunk[4096];
    while (!parser.is_done()) {
      std::size_t n = stream.read_some(asio::buffer(chunk), ec);
      if (ec) return;
      pending.append(chunk, n);
      std::size_t used = parser.put(asio::buffer(pending), ec);
      // Not a failure: the bytes put() did not take stay in `pending` and are offered again
      // together with the next read.
      if (ec == http::error::need_more) {
        ec = {};
      } else if (ec) {
        return;
      }
      pending.erase(0, used);
      // A complete header followed by body bytes already at hand.
      while (!parser.is_done() && used != 0 && !pending.empty()) {
        // When put() takes nothing, `used` is 0 and the loop ends, so the outer loop reads more
        // instead of offering the same bytes forever.
        used = parser.put(asio::buffer(pending), ec);
        if (ec == http::error::need_more) {
          ec = {};
        } else if (ec) {
          return;
        }
        pending.erase(0, used);
      }
    }
    const auto& req = parser.get();
    SeenRequest r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    r.body = req.body();
    if (auto it = req.find(http::field::authorization); it != req.end()) {
      r.hasAuthorization = true;
      r.authorization = std::string(it->value());
    }
    if (auto it = req.find(http::field::content_type); it != req.end())
      r.contentType = std::string(it->value());
    {
      // Recorded before the handler is asked, so a request that is left hanging shows up in
      // Requests() too.
      std::lock_guard lock(mutex);
      seen.push_back(r);
    }
    Answer answer = handler(r);
    if (answer.kind == Answer::Kind::Hang) {
      std::unique_lock lock(mutex);
      // The predicate also covers a stop that came before this wait; a bare wait would miss that
      // notification.
      stopped.wait(lock, [&] { return stopping; });
      return;
    }
    if (answer.kind == Answer::Kind::Raw) {
      asio::write(stream, asio::buffer(answer.body), ec);
      stream.next_layer().shutdown(tcp::socket::shutdown_both, ec);
      return;
    }
    if (answer.kind == Answer::Kind::Truncated) {
      // The announced length is fixed at 1000, so the body has to be shorter: after 10 bytes the
      // client still waits for 990 when the connection ends.
      std::string head = "HTTP/1.1 " + std::to_string(answer.status) +
                         " OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\n" + answer.body;
      asio::write(stream, asio::buffer(head), ec);
      // Shuts down the TCP socket under the TLS stream, so the client gets no TLS close
      // notification.
      stream.next_layer().shutdown(tcp::socket::shutdown_both, ec);
      return;
    }
    std::string reason(http::obsolete_reason(static_cast<http::status>(answer.status)));
    std::string res = "HTTP/1.1 " + std::to_string(answer.status) + " " + reason +
                      "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                      std::to_string(answer.body.size()) + "\r\n\r\n" + answer.body;
    asio::write(stream, asio::buffer(res), ec);
    stream.shutdown(ec);
  }

  void Accept() {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec) return;
      {
        // Checking the flag and adding the thread under one lock means no connection is added once
        // `stopping` is set.
        std::lock_guard lock(mutex);
        if (stopping) return;
        connections.emplace_back([this, s = std::move(socket)]() mutable { Serve(std::move(s)); });
      }
      Accept();
    });
  }
};

HttpsServer::HttpsServer(const KeyPair& identity, Handler handler, std::uint16_t port) : impl_(new Impl) {
  impl_->handler = std::move(handler);
  impl_->tls.use_certificate_chain(asio::buffer(identity.certPem));
  impl_->tls.use_private_key(asio::buffer(identity.keyPem), asio::ssl::context::pem);
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  // The first accept must be pending before run() starts, since run() returns at once when the
  // io_context has no work.
  impl_->Accept();
  impl_->acceptThread = std::thread([this] { impl_->ioc.run(); });
}

HttpsServer::~HttpsServer() {
  // Posted so that the acceptor is closed on the thread that uses it. The cancelled accept is not
  // renewed, which lets run() return.
  asio::post(impl_->ioc, [this] { impl_->acceptor.close(); });
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->stopped.notify_all();
  impl_->acceptThread.join();
  {
    std::lock_guard lock(impl_->mutex);
    connections.swap(impl_->connections);
  }
  // Joined without the mutex, because Serve() takes it to record requests and to wake from a hang.
  for (auto& t : connections) t.join();
}

std::vector<SeenRequest> HttpsServer::Requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->seen;
}

}  // namespace hub::device::network::testing
