#pragma once

// A small blocking HTTP/3 client for the tests, on ngtcp2, nghttp3 and
// GnuTLS: it sends exactly the fields it is given (the Debian client
// cannot add any), accepts any certificate and hands it back, and can stop
// a response part way (an event stream) or a connection after its first
// packet (a handshake that never ends).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace common::front::testing {

using namespace std::chrono_literals;

struct H3Request {
  std::string method = "GET";
  std::string path = "/";
  std::string authority = "localhost";
  std::string scheme = "https";
  // After the pseudo-header fields, as they are (names are not lowered).
  std::vector<std::pair<std::string, std::string>> fields;
  // The last of `fields` goes out this many times more. The QPACK encoder
  // puts a field of a known name of up to 3/4 of the table into it, and
  // refers to it after, once it has the server's settings (see afterPrevious).
  std::size_t repeatLast = 0;
  std::string body;
  // The body goes out, and then nothing: the stream stays open as if the
  // client had stopped in the middle of it.
  bool holdOpen = false;
  // Once the head is out, the client gives the request up by resetting its
  // side of the stream (RESET_STREAM only).
  bool cancel = false;
  // Goes out only once every request before it has its answer.
  bool afterPrevious = false;
  // When set, these bytes go out on the request's stream as they are, in
  // place of the head and body above, and the stream stays open: a request
  // the server never sees the end of.
  std::string raw;
};

struct H3Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
  // The server reset the stream, or it ended without an answer.
  bool reset = false;
  bool complete = false;
  // The value of the first field of that (lower-case) name; empty when none.
  std::string Field(const std::string& name) const;
};

struct H3Options {
  std::chrono::milliseconds timeout = 10s;
  // Called with each request's body so far; true: enough, the stream is cancelled.
  std::function<bool(std::size_t request, const std::string& body)> enough;
  // When enough: only ask the server to stop sending (STOP_SENDING), and
  // leave our side of the stream as it is.
  bool stopSendingOnly = false;
};

struct H3Result {
  // Empty when every request got its answer (or was reset by the server).
  std::string error;
  // The transport error code of a CONNECTION_CLOSE from the server, if one came.
  std::uint64_t closeCode = 0;
  bool closed = false;
  // How many Retry packets the server sent before it took the connection.
  int retries = 0;
  // The server's certificate (DER), once the handshake completed.
  std::string certificate;
  std::vector<H3Response> responses;
};

class H3Client {
 public:
  H3Client(std::string host, std::uint16_t port, H3Options options = {});
  ~H3Client();
  H3Client(const H3Client&) = delete;
  H3Client& operator=(const H3Client&) = delete;

  // Opens the socket and sends the first flight only; false when it cannot.
  bool Begin();
  // Begins if needed, sends the requests on one connection and waits for
  // their answers.
  H3Result Fetch(std::vector<H3Request> requests);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One connection, the given requests, their answers.
H3Result H3Fetch(const std::string& host, std::uint16_t port, std::vector<H3Request> requests,
                 H3Options options = {});

}  // namespace common::front::testing
