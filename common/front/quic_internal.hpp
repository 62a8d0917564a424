#pragma once

// What the QUIC listener (quic.cpp) and its connections (quic_conn.cpp)
// share. Includes ngtcp2, nghttp3 and GnuTLS: only those two include it.

#include <gnutls/gnutls.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <boost/asio/ip/udp.hpp>
#include <mutex>
#include <unordered_map>

#include "common/front/quic.hpp"
#include "common/front/worker.hpp"

namespace common::front::detail {

inline constexpr std::size_t kCidLength = 16;
inline constexpr std::size_t kMaxPacket = NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE;

// A socket address as ngtcp2 takes it.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  const ngtcp2_sockaddr* Get() const { return reinterpret_cast<const ngtcp2_sockaddr*>(&storage); }
  ngtcp2_sockaddr* Get() { return reinterpret_cast<ngtcp2_sockaddr*>(&storage); }
};

ngtcp2_tstamp QuicNow();

struct QuicServer::Shared {
  Shared(QuicOptions o, std::vector<net::io_context*> c, H3Handler h);
  ~Shared();

  void Log(std::string_view line) const;
  // One datagram to `to`; dropped when the socket cannot take it now (QUIC
  // sends again what was lost).
  void Send(const ngtcp2_addr& to, const std::uint8_t* data, std::size_t size) const;

  // Connection ids to their connection. Only the listener's thread adds
  // a new connection; each connection adds and removes its own ids.
  void Bind(std::string cid, std::shared_ptr<QuicConnection> connection);
  void Unbind(const std::string& cid);
  std::shared_ptr<QuicConnection> Find(const std::string& cid);
  // Lets go of every connection (at stop).
  void DropAll();

  const QuicOptions options;
  const std::vector<net::io_context*> contexts;
  const H3Handler handler;
  gnutls_certificate_credentials_t credentials = nullptr;
  gnutls_priority_t priority = nullptr;
  // Keys of the Retry tokens and stateless reset tokens, made at start.
  std::array<std::uint8_t, 32> secret{};
  std::unique_ptr<net::ip::udp::socket> socket;  // on contexts[0]
  SocketAddress local;
  std::uint16_t port = 0;

  std::atomic<std::size_t> connections{0};
  std::atomic<std::size_t> handshakes{0};
  AddressCounts perAddress;
  std::size_t next = 0;  // the listener's thread only

 private:
  std::mutex mutex_;  // guards ids_
  std::unordered_map<std::string, std::shared_ptr<QuicConnection>> ids_;
};

// One QUIC connection with its HTTP/3 session, on one thread.
class QuicConnection : public std::enable_shared_from_this<QuicConnection> {
 public:
  QuicConnection(std::shared_ptr<QuicServer::Shared> shared, std::size_t context, SocketAddress remote,
                 std::string peer);
  ~QuicConnection();

  // Sets the connection up for a client's first Initial packet; `odcid`
  // is the id the client first used when it came back after a Retry.
  // False when it cannot be (nothing was bound then).
  bool Init(const ngtcp2_pkt_hd& hd, const ngtcp2_cid* odcid);
  // On the connection's thread.
  void OnPacket(std::vector<std::uint8_t> packet, SocketAddress from);

  net::io_context& Context() { return ioc_; }
  std::size_t HeaderLimit() const { return shared_->options.headerLimit; }

  // For H3Stream, on the connection's thread.
  void Consumed(std::int64_t stream, std::size_t bytes);
  void Resume(std::int64_t stream);
  bool Submit(H3Stream& stream, unsigned status,
              const std::vector<std::pair<std::string, std::string>>& fields);
  bool Inform(std::int64_t stream, unsigned status);
  void ShutdownStream(std::int64_t stream, std::uint64_t code);
  void ShutdownRead(std::int64_t stream);
  void ScheduleWrite();
  // Lets the client open one more request stream.
  void GiveStreamBack();

 private:
  struct Callbacks;

  bool SetUpHttp3();
  // Sends what ngtcp2 and nghttp3 have to send; false when the connection failed.
  bool WriteAll();
  void ArmTimer();
  void OnTimer();
  // Sends a CONNECTION_CLOSE for `error` (a library error code) and ends.
  void Fail(int error, bool application);
  // Unbinds, uncounts and lets every stream go. Once.
  void Close();
  void StartRequest(const std::shared_ptr<H3Stream>& stream);
  // The stream is closed: its handler, if any, finds it gone.
  void DropStream(std::int64_t id);
  // The client reset it or wants no more of it.
  void FailStream(std::int64_t id);

 public:
  // Drops what the stream holds of its body and gives its room back.
  void DropInput(H3Stream& stream);

 private:
  std::shared_ptr<QuicServer::Shared> shared_;
  const std::size_t context_;
  net::io_context& ioc_;
  SocketAddress remote_;
  const std::string peer_;
  ngtcp2_crypto_conn_ref ref_{};
  ngtcp2_conn* conn_ = nullptr;
  nghttp3_conn* h3_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  net::steady_timer timer_;
  std::vector<std::string> ids_;
  std::unordered_map<std::int64_t, std::shared_ptr<H3Stream>> streams_;
  // Request streams whose head went far past the limit while nghttp3 read
  // them: reset once it returns.
  std::vector<std::int64_t> overrun_;
  bool handshaking_ = true;
  bool closed_ = false;
  bool writeQueued_ = false;
  // The HTTP/3 error code a failed connection closes with.
  std::uint64_t closeError_ = 0;
};

}  // namespace common::front::detail
