#pragma once

// A blocking HTTP/1.1 client over a plain socket for the server's tests: it
// sends exact bytes (also malformed ones) and reads responses with time-outs,
// so a misbehaving server fails a test instead of hanging it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace common::http::testing {

using namespace std::chrono_literals;

struct TestResponse {
  int status = 0;
  unsigned version = 11;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool keepAlive = true;

  // The first value of a header; empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

class TestClient {
 public:
  explicit TestClient(std::uint16_t port);
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  // False when the server has closed the connection.
  bool Send(std::string_view bytes);
  // One response; nullopt when the connection ended or nothing complete
  // arrived in time. `headRequest` reads a response without a body.
  std::optional<TestResponse> Read(std::chrono::milliseconds timeout = 5s, bool headRequest = false);
  // Raw bytes until `text` appeared (true) or the time-out or end (false).
  bool ReadUntil(std::string_view text, std::chrono::milliseconds timeout = 5s);
  // True when the server closed the connection within the time-out; bytes
  // arriving first are kept in raw().
  bool WaitClosed(std::chrono::milliseconds timeout = 5s);
  void ShutdownWrite();
  void Close();
  // Everything received and not yet consumed by Read.
  const std::string& raw() const { return pending_; }

 private:
  // Appends what arrives within the deadline; 0 on time-out, -1 at the end.
  int Receive(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string pending_;
};

// A request line plus headers (and a Content-Length for a body).
std::string RequestText(std::string_view method, std::string_view target,
                        std::vector<std::pair<std::string, std::string>> headers = {},
                        std::string_view body = {});

}  // namespace common::http::testing
