#pragma once

// One request and its answer, whatever protocol carried them: the seam
// between how a request arrived (HTTP/1.1 on a TLS connection, an HTTP/2
// stream, an HTTP/3 stream) and what the front server does with it (the
// route, then static files, or the authentication check and the proxying,
// or an answer of its own). The serving logic (serve.hpp) is written once
// against this interface; each protocol implements it for one request.
//
// What an implementation promises the serving logic:
//  - Head() is checked already: within ServerOptions::headerLimit, in valid
//    form, without the protocol's own framing (no pseudo-header fields, no
//    connection-specific fields on HTTP/2 and HTTP/3), and with the
//    authority the client addressed in the Host field. A body longer than
//    its Content-Length or ServerOptions::bodyLimit never reaches ReadBody.
//  - ReadBody keeps the body's pace (ServerOptions::bodyMinBytes within
//    every bodyRateWindow, readTimeout between pieces) and says Slow when it
//    was not kept; it never buffers more of a body than the protocol's flow
//    control lets the client send ahead.
//  - WriteHead, WriteBody and WriteAnswer add the configured fixed fields
//    and map the head onto the protocol; a write that cannot go on within
//    ServerOptions::writeTimeout fails. They drop what the protocol must not
//    carry (on HTTP/2 and HTTP/3: Connection, Keep-Alive, Proxy-Connection,
//    Transfer-Encoding, Upgrade, TE). A streamed body goes out as its pieces
//    come, never held back to be sent whole.
//  - All calls come from the thread that runs the exchange, one at a time.
//
// Everything here runs on one thread; nothing needs a lock.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace common::front::detail {

struct UpstreamConn;

class Exchange {
 public:
  // How a read of the request body ended.
  enum class Read {
    Data,    // `bytes` of the body are in the room (0 only at the end)
    Slow,    // the client kept no pace: nothing was answered yet, answer 408 and end
    Failed,  // the client went away, broke the protocol or sent too much: end, answer nothing
  };
  struct BodyPiece {
    Read result = Read::Failed;
    std::size_t bytes = 0;
  };

  virtual ~Exchange() = default;

  // The request head: method, target (as the client sent it), Host (the
  // authority) and the other fields. The serving logic may change the
  // fields and take the head apart (it moves it into the forwarded
  // request); the method and target it read before stay valid until the
  // exchange ends.
  virtual boost::beast::http::request_header<>& Head() = 0;
  // The client's address as text (IPv4 for a mapped address).
  virtual std::string_view Peer() const = 0;
  // The scheme the client used: "https".
  virtual std::string_view Scheme() const = 0;
  // The request's protocol version as Beast counts it: 11, 20 or 30.
  virtual unsigned Version() const = 0;

  // Whether the whole body has been read (true at once for a request
  // without one).
  virtual bool BodyDone() const = 0;
  // The body's length when the client declared one.
  virtual std::optional<std::uint64_t> BodyLength() const = 0;
  // Reads the next piece of the body into `room` (never more than its
  // size), as it comes.
  virtual boost::asio::awaitable<BodyPiece> ReadBody(std::span<char> room) = 0;
  // Drops the rest of a body no one takes, as far as the protocol needs it
  // (HTTP/1.1 reads it, up to a bound, to reach the next request; HTTP/2
  // and HTTP/3 tell the client to stop sending it). False when the
  // connection cannot serve another request after this one.
  virtual boost::asio::awaitable<bool> Discard() = 0;
  // A client that asked for "100 Continue" before it sends its body hears
  // it now. False when the client is gone.
  virtual boost::asio::awaitable<bool> Continue() = 0;

  // After this exchange the connection ends (HTTP/1.1: the answer says
  // "Connection: close"); nothing on protocols where a stream ends alone.
  virtual void CloseAfter() = 0;
  // The answer's head. `end`: no body follows (a HEAD request, 204, 304);
  // otherwise the body comes through WriteBody, framed by its
  // Content-Length when the head has one, else as the protocol frames an
  // open-ended body.
  virtual boost::asio::awaitable<bool> WriteHead(boost::beast::http::response_header<>& head, bool end) = 0;
  // The next piece of the answer's body; `end` with the last one (which may
  // be empty). Returns once the piece is on its way, so that `piece` may be
  // reused.
  virtual boost::asio::awaitable<bool> WriteBody(std::span<const char> piece, bool end) = 0;
  // A whole answer at once: the server's own answers and refusals. The
  // body's length is set here.
  virtual boost::asio::awaitable<bool> WriteAnswer(boost::beast::http::response_header<>& head,
                                                   std::string_view body) = 0;

  // Whether the client may have its connection turned into a tunnel by a
  // "101 Switching Protocols" (HTTP/1.1 only; false on HTTP/2 and HTTP/3,
  // where no Upgrade is forwarded).
  virtual bool MayUpgrade() const = 0;
  // Writes the 101 head and passes bytes both ways between the client and
  // `upstream` until either ends. Only called when MayUpgrade(); always ends
  // the connection.
  virtual boost::asio::awaitable<void> Tunnel(UpstreamConn& upstream, boost::beast::http::response_header<>& head) = 0;

  // The upstream connection the serving logic waits on now, or null. A
  // protocol whose client can end one request while others go on (an
  // HTTP/2 or HTTP/3 stream reset) closes it, so that the serving ends
  // instead of waiting for the upstream.
  UpstreamConn* upstream = nullptr;
  // Set by such a protocol when the client ended the request before its
  // answer did: no one reads the answer, so nothing is tried again.
  bool abandoned = false;
};

}  // namespace common::front::detail
