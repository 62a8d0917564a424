#pragma once

// A blocking MQTT client over a plain socket for tests: it writes exactly the
// bytes a test gives and reads back exactly what the broker sent.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/mqtt/codec.hpp"

namespace hub::quarn::broker::testing {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

inline Bytes Hex(std::string_view text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(text.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

inline std::string HexOf(std::span<const std::uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

class RawClient {
 public:
  explicit RawClient(std::uint16_t port, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { Drop(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }

  // Closes the socket without DISCONNECT.
  void Drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool SendBytes(std::span<const std::uint8_t> bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }
  bool Send(const common::mqtt::Packet& packet) {
    auto bytes = common::mqtt::Encode(packet);
    return bytes && SendBytes(*bytes);
  }

  // Up to `n` bytes as they arrive within the time-out; fewer at the end of
  // the stream.
  Bytes ReadBytes(std::size_t n, std::chrono::milliseconds timeout = 3s) {
    Bytes out;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out.size() < n && Fill(deadline)) {
      std::size_t take = std::min(n - out.size(), buffer_.size());
      out.insert(out.end(), buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(take));
      buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(take));
    }
    return out;
  }

  // The next packet within the time-out; none on time-out or end of stream.
  std::optional<common::mqtt::Packet> Next(std::chrono::milliseconds timeout = 3s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      std::span<const std::uint8_t> input(buffer_);
      auto next = decoder_.Next(input);
      buffer_.erase(buffer_.begin(),
                    buffer_.begin() + static_cast<std::ptrdiff_t>(buffer_.size() - input.size()));
      if (!next) return std::nullopt;
      if (*next) return std::move(**next);
      if (!Fill(deadline)) return std::nullopt;
    }
  }

  template <class T>
  std::optional<T> NextAs(std::chrono::milliseconds timeout = 3s) {
    auto packet = Next(timeout);
    if (!packet || !std::holds_alternative<T>(*packet)) return std::nullopt;
    return std::get<T>(std::move(*packet));
  }

  // True once the broker has closed the connection (within the time-out);
  // whatever else arrives first is discarded.
  bool WaitClosed(std::chrono::milliseconds timeout = 3s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (Fill(deadline)) buffer_.clear();
    return eof_;
  }

  bool eof() const { return eof_; }

  // MQTT 3.1.1 CONNECT with the common fields; the CONNACK is read.
  std::optional<common::mqtt::ConnAck> Login(common::mqtt::Connect connect) {
    if (!Send(connect)) return std::nullopt;
    return NextAs<common::mqtt::ConnAck>();
  }

 private:
  // Reads what is there, waiting until the deadline; false on time-out or end.
  bool Fill(std::chrono::steady_clock::time_point deadline) {
    if (fd_ < 0 || eof_) return false;
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    std::uint8_t chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buffer_.insert(buffer_.end(), chunk, chunk + n);
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  Bytes buffer_;
  common::mqtt::Decoder decoder_;
};

}  // namespace hub::quarn::broker::testing
