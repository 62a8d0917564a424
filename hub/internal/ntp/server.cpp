#include "hub/internal/ntp/server.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "hub/internal/ntp/sntp.hpp"

namespace hub::ntp {

namespace asio = boost::asio;
using udp = asio::ip::udp;

// Datagrams handled per system call: a burst of requests costs one
// recvmmsg and one sendmmsg rather than two calls each.
constexpr unsigned kBatch = 64;
// Batches answered before the loop turns to its other work (the close that
// Stop posts): a flood that never lets the queue run dry must not keep the
// server from stopping.
constexpr unsigned kBatchesPerWake = 16;
// Failed sends are printed at most this often: anyone can make them fail
// (a request from port 0 cannot be answered), and a line per datagram would
// let a flood fill the hub's log.
constexpr std::chrono::seconds kFailureReportInterval{1};

struct Server::Impl {
  asio::io_context io{1};
  udp::socket socket{io};
  std::jthread loop;
  std::uint16_t port = 0;
  bool stopped = false;
  std::chrono::steady_clock::time_point lastFailureReport{};
  bool failureReported = false;
  unsigned long unreportedFailures = 0;

  // Datagrams up to 512 bytes are read; only the first 48 matter.
  std::array<std::array<std::uint8_t, 512>, kBatch> requests{};
  std::array<std::array<std::uint8_t, kPacketSize>, kBatch> answers{};
  std::array<sockaddr_storage, kBatch> peers{};
  std::array<iovec, kBatch> in{};
  std::array<iovec, kBatch> out{};
  std::array<mmsghdr, kBatch> received{};
  std::array<mmsghdr, kBatch> sent{};

  // Waits until the socket is readable, then answers what has arrived.
  void Receive() {
    socket.async_wait(udp::socket::wait_read, [this](const boost::system::error_code& ec) {
      if (ec == asio::error::operation_aborted || !socket.is_open()) return;
      if (!ec) Drain();
      Receive();
    });
  }

  void Drain() {
    const int fd = socket.native_handle();
    for (unsigned batch = 0; batch < kBatchesPerWake; ++batch) {
      for (unsigned i = 0; i < kBatch; ++i) {
        in[i] = {requests[i].data(), requests[i].size()};
        received[i].msg_hdr = msghdr{};
        received[i].msg_hdr.msg_name = &peers[i];
        received[i].msg_hdr.msg_namelen = sizeof peers[i];
        received[i].msg_hdr.msg_iov = &in[i];
        received[i].msg_hdr.msg_iovlen = 1;
      }
      int n = ::recvmmsg(fd, received.data(), kBatch, MSG_DONTWAIT, nullptr);
      if (n <= 0) return;  // nothing more (EAGAIN) or an error the next wait reports
      auto now = ToNtpTime(std::chrono::system_clock::now());
      unsigned answered = 0;
      for (int i = 0; i < n; ++i) {
        std::span<const std::uint8_t> request(requests[i].data(), received[i].msg_len);
        if (!Answer(request, now, answers[answered])) continue;
        out[answered] = {answers[answered].data(), kPacketSize};
        sent[answered].msg_hdr = msghdr{};
        sent[answered].msg_hdr.msg_name = &peers[i];
        sent[answered].msg_hdr.msg_namelen = received[i].msg_hdr.msg_namelen;
        sent[answered].msg_hdr.msg_iov = &out[answered];
        sent[answered].msg_hdr.msg_iovlen = 1;
        ++answered;
      }
      Send(fd, answered);
      if (static_cast<unsigned>(n) < kBatch) return;
    }
  }

  void Send(int fd, unsigned count) {
    unsigned done = 0;
    while (done < count) {
      int n = ::sendmmsg(fd, sent.data() + done, count - done, MSG_DONTWAIT);
      if (n > 0) {
        done += static_cast<unsigned>(n);
        continue;
      }
      // A full send queue drops the rest (the clients ask again); an error
      // names the answer that failed and the others still go.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      ReportFailure(errno);
      ++done;
    }
  }

  void ReportFailure(int error) {
    auto now = std::chrono::steady_clock::now();
    if (failureReported && now - lastFailureReport < kFailureReportInterval) {
      ++unreportedFailures;
      return;
    }
    if (unreportedFailures == 0) {
      std::printf("sntp: answer: %s\n", std::strerror(error));
    } else {
      std::printf("sntp: answer: %s (%lu failed answers before it not printed)\n", std::strerror(error),
                  unreportedFailures);
    }
    std::fflush(stdout);
    failureReported = true;
    lastFailureReport = now;
    unreportedFailures = 0;
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Stop(); }

std::expected<std::unique_ptr<Server>, std::string> Server::Listen(std::uint16_t port) {
  auto impl = std::make_unique<Impl>();
  boost::system::error_code ec;
  impl->socket.open(udp::v6(), ec);
  if (!ec) {
    impl->socket.set_option(asio::ip::v6_only(false), ec);
    if (!ec) impl->socket.bind(udp::endpoint(udp::v6(), port), ec);
    if (ec) impl->socket.close();
  }
  if (!impl->socket.is_open()) {
    // A host without IPv6 still has its IPv4 addresses.
    boost::system::error_code v4;
    impl->socket.open(udp::v4(), v4);
    if (!v4) impl->socket.bind(udp::endpoint(udp::v4(), port), v4);
    if (v4) return std::unexpected("listen udp :" + std::to_string(port) + ": " + v4.message());
  }
  impl->socket.non_blocking(true, ec);
  if (ec) return std::unexpected("listen udp :" + std::to_string(port) + ": " + ec.message());
  impl->port = impl->socket.local_endpoint(ec).port();
  impl->Receive();
  auto* raw = impl.get();
  impl->loop = std::jthread([raw] { raw->io.run(); });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::uint16_t Server::Port() const { return impl_->port; }

void Server::Stop() {
  if (!impl_ || impl_->stopped) return;
  impl_->stopped = true;
  // The socket belongs to the loop's thread: it closes it there.
  asio::post(impl_->io, [impl = impl_.get()] {
    boost::system::error_code ignored;
    impl->socket.close(ignored);
  });
  if (impl_->loop.joinable()) impl_->loop.join();
}

}  // namespace hub::ntp
