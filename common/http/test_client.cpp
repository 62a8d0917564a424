/*
 * Talks to a server on the loopback address through a blocking socket. Receive is the one place
 * that reads: it waits for data up to a deadline and appends it to pending_, where Read, ReadUntil
 * and WaitClosed look for what they need. Only Read removes bytes, so whatever the others saw
 * stays available. A descriptor of -1 stands for no connection, and sending or receiving then
 * fails at once.
 */
#include "common/http/test_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>

#include "common/http/headers.hpp"

namespace common::http::testing {

namespace bhttp = boost::beast::http;

std::string TestResponse::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (EqualsIgnoreCase(n, name)) return v;
  }
  return {};
}

bool TestResponse::HasHeader(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (EqualsIgnoreCase(n, name)) return true;
  }
  return false;
}

TestClient::TestClient(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connect leaves fd_ at -1, which connected() reports.
  if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Close();
}

TestClient::~TestClient() { Close(); }

bool TestClient::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    if (fd_ < 0) return false;
    // With MSG_NOSIGNAL a connection closed by the server gives an error here instead of a SIGPIPE
    // that would end the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // send may take only part of the bytes; the loop continues with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

int TestClient::Receive(std::chrono::steady_clock::time_point deadline) {
  if (fd_ < 0) return -1;
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // Whole milliseconds only: a remainder of 0.4 ms counts as time-out. It also keeps a negative
  // value from poll, which would wait without end.
  if (left.count() <= 0) return 0;
  pollfd p{fd_, POLLIN, 0};
  int ready = ::poll(&p, 1, static_cast<int>(left.count()));
  if (ready == 0) return 0;
  if (ready < 0) return errno == EINTR ? 0 : -1;
  char buf[16384];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  // Zero means the server closed its side; errors are reported the same way.
  if (n <= 0) return -1;
  pending_.append(buf, static_cast<std::size_t>(n));
  return 1;
}

std::optional<TestResponse> TestClient::Read(std::chrono::milliseconds timeout, bool headRequest) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (!pending_.empty()) {
      // A fresh parser each round, because parsing restarts at the first byte of pending_ whenever
      // more has arrived.
      bhttp::response_parser<bhttp::string_body> parser;
      parser.body_limit(boost::none);
      // Eager parsing lets one put go on from the head into the body.
      parser.eager(true);
      // An answer to HEAD may announce a length although no body follows; without skip the parser
      // would wait for it.
      if (headRequest) parser.skip(true);
      boost::beast::error_code ec;
      std::size_t used = parser.put(boost::asio::buffer(pending_), ec);
      if (!ec && parser.is_done()) {
        const auto& message = parser.get();
        TestResponse out;
        out.status = static_cast<int>(message.result_int());
        out.version = message.version();
        for (const auto& field : message) {
          out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        }
        out.body = message.body();
        out.keepAlive = message.keep_alive();
        // Bytes after this response belong to the next one and stay for the following Read.
        pending_.erase(0, used);
        return out;
      }
      // need_more only means incomplete; other errors are malformed input that more bytes cannot
      // mend.
      if (ec && ec != bhttp::error::need_more) return std::nullopt;
    }
    int got = Receive(deadline);
    if (got <= 0) return std::nullopt;
  }
}

bool TestClient::ReadUntil(std::string_view text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Searches everything pending, so text split over two receives is found, as is text that came
  // before this call.
  while (pending_.find(text) == std::string::npos) {
    if (Receive(deadline) <= 0) return false;
  }
  return true;
}

bool TestClient::WaitClosed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int got = Receive(deadline);
    if (got < 0) return true;
    if (got == 0) return false;
  }
}

void TestClient::ShutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void TestClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Nothing is escaped or checked. A body "hi" adds "Content-Length: 2"; an empty body adds no
// length.
std::string RequestText(std::string_view method, std::string_view target,
                        std::vector<std::pair<std::string, std::string>> headers, std::string_view body) {
  std::string out(method);
  out.append(" ");
  out.append(target);
  out.append(" HTTP/1.1\r\nHost: localhost\r\n");
  for (const auto& [n, v] : headers) out.append(n + ": " + v + "\r\n");
  if (!body.empty()) out.append("Content-Length: " + std::to_string(body.size()) + "\r\n");
  out.append("\r\n");
  out.append(body);
  return out;
}

}  // namespace common::http::testing
