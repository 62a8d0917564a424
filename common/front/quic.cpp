// The QUIC listener: the UDP socket, new connections (with their limits and
// the Retry that makes a client prove its address under load) and the
// dispatch of datagrams to the connection they belong to.
#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <cstring>

#include "common/front/quic_internal.hpp"

namespace common::front::detail {

namespace {

// Runs one UDP socket for the QUIC connections and keeps the state they share. Start loads the TLS
// material, binds the socket and spawns the listener on the first context; the listener then takes
// one datagram at a time and looks up its connection id. A known id sends a copy of the datagram
// to the context of its connection; an unknown one may open a connection, within the limits, or
// draw an answer that needs no state. The id map is guarded by a mutex. Stop closes the socket and
// empties the map.
constexpr std::size_t kReceiveSize = 64 * 1024;

// Keeps the exact bytes, zeros included, as a connection id is binary and not a C string.
std::string CidKey(const std::uint8_t* data, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

// The client's address as text (IPv4 for a mapped address), the key of the
// per-address count.
std::string AddressText(const SocketAddress& a) {
  // An address of another family leaves the text empty, which Accept turns into a refusal.
  char text[INET6_ADDRSTRLEN] = {};
  if (a.storage.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&a.storage);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
  } else if (a.storage.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a.storage);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      // The IPv4 address is the last 4 of the 16 bytes, hence the offset of 12.
      inet_ntop(AF_INET, reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr) + 12, text, sizeof(text));
    } else {
      inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text));
    }
  }
  return text;
}

void Random(std::uint8_t* data, std::size_t size) { gnutls_rnd(GNUTLS_RND_RANDOM, data, size); }

}  // namespace

// Nanoseconds, the unit of ngtcp2's timestamps. Retry tokens are stamped and checked with this
// same clock, so their age can be told.
ngtcp2_tstamp QuicNow() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

QuicServer::Shared::Shared(QuicOptions o, std::vector<net::io_context*> c, H3Handler h)
    : options(std::move(o)),
      contexts(std::move(c)),
      handler(std::move(h)),
      perAddress(options.maxConnectionsPerAddress) {}

QuicServer::Shared::~Shared() {
  // Start may not have run, or may have failed between the two allocations, so each is freed only
  // if set.
  if (priority != nullptr) gnutls_priority_deinit(priority);
  if (credentials != nullptr) gnutls_certificate_free_credentials(credentials);
}

void QuicServer::Shared::Log(std::string_view line) const {
  if (!options.errorLog) return;
  // An exception from the logger must not unwind into the code that was only reporting a failure.
  try {
    options.errorLog(line);
  } catch (...) {
  }
}

void QuicServer::Shared::Send(const ngtcp2_addr& to, const std::uint8_t* data, std::size_t size) const {
  if (!socket) return;
  ssize_t n;
  // Sends without waiting, so a full socket buffer does not stall the calling thread. Only an
  // interrupted call is repeated; after another error the datagram is dropped, as if lost on the
  // network.
  do {
    n = ::sendto(socket->native_handle(), data, size, MSG_DONTWAIT, to.addr, to.addrlen);
  } while (n < 0 && errno == EINTR);
}

void QuicServer::Shared::Bind(std::string cid, std::shared_ptr<QuicConnection> connection) {
  std::lock_guard lock(mutex_);
  ids_[std::move(cid)] = std::move(connection);
}

void QuicServer::Shared::Unbind(const std::string& cid) {
  // Locals are destroyed in reverse order, so this one, declared before the lock, goes after it.
  // If it held the last reference, a connection destructor that came back to this map would
  // otherwise block on the mutex.
  std::shared_ptr<QuicConnection> gone;  // let go of outside the lock
  std::lock_guard lock(mutex_);
  auto found = ids_.find(cid);
  if (found == ids_.end()) return;
  gone = std::move(found->second);
  ids_.erase(found);
}

// Returns an owning pointer, so the connection stays alive for the caller even if it is unbound
// right after.
std::shared_ptr<QuicConnection> QuicServer::Shared::Find(const std::string& cid) {
  std::lock_guard lock(mutex_);
  auto found = ids_.find(cid);
  return found == ids_.end() ? nullptr : found->second;
}

void QuicServer::Shared::DropAll() {
  // Same order as in Unbind: the swap empties the map under the lock, and the references go once
  // it is released.
  std::unordered_map<std::string, std::shared_ptr<QuicConnection>> gone;
  std::lock_guard lock(mutex_);
  gone.swap(ids_);
}

namespace {

class Listener {
 public:
  explicit Listener(std::shared_ptr<QuicServer::Shared> shared) : s_(std::move(shared)) {}

  net::awaitable<void> Run() {
    // A UDP payload is below 65,536 bytes, so a datagram fits whole. The buffer is reused on the
    // next round, which is why Post copies.
    std::vector<std::uint8_t> buffer(kReceiveSize);
    for (;;) {
      net::ip::udp::endpoint from;
      auto [ec, n] = co_await s_->socket->async_receive_from(net::buffer(buffer), from, kTuple);
      if (ec == net::error::operation_aborted || !s_->socket->is_open()) co_return;
      // A failed receive costs one round and does not end the listener.
      if (ec) continue;
      SocketAddress remote;
      remote.length = static_cast<socklen_t>(from.size());
      std::memcpy(&remote.storage, from.data(), remote.length);
      Dispatch(std::span<const std::uint8_t>(buffer.data(), n), remote);
    }
  }

 private:
  void Dispatch(std::span<const std::uint8_t> data, const SocketAddress& remote) {
    ngtcp2_version_cid vc{};
    // Short-header packets do not carry the length of their connection id, so kCidLength must
    // match the ids this server hands out.
    int rv = ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), kCidLength);
    if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
      // Only for a datagram as large as an Initial must be, so that the
      // answer is never larger than what provoked it.
      if (data.size() >= NGTCP2_MAX_UDP_PAYLOAD_SIZE) SendVersionNegotiation(vc, remote);
      return;
    }
    if (rv != 0) return;
    if (auto connection = s_->Find(CidKey(vc.dcid, vc.dcidlen))) {
      Post(connection, data, remote);
      return;
    }
    ngtcp2_pkt_hd hd{};
    // Only a packet that can open a connection gets past here; others with an unknown id, such as
    // late ones for a connection already gone, are dropped without an answer.
    if (ngtcp2_accept(&hd, data.data(), data.size()) != 0) return;
    Accept(hd, data, remote);
  }

  void Post(const std::shared_ptr<QuicConnection>& connection, std::span<const std::uint8_t> data,
            const SocketAddress& remote) {
    // The connection works on its own context, not the listener's. The captured pointer keeps it
    // alive until the handler has run, even if its ids are unbound before that.
    net::post(connection->Context(),
              [connection, packet = std::vector<std::uint8_t>(data.begin(), data.end()), remote]() mutable {
                connection->OnPacket(std::move(packet), remote);
              });
  }

  void Accept(const ngtcp2_pkt_hd& hd, std::span<const std::uint8_t> data, const SocketAddress& remote) {
    const QuicOptions& o = s_->options;
    ngtcp2_addr to{const_cast<ngtcp2_sockaddr*>(remote.Get()), remote.length};
    // The cheapest check comes first: at the limit, not even a token is verified.
    if (s_->connections.load() >= o.maxConnections) {
      Refuse(hd, to, NGTCP2_CONNECTION_REFUSED);
      return;
    }
    ngtcp2_cid odcid{};
    const ngtcp2_cid* validated = nullptr;
    // The first byte marks a token from a Retry; a token of another kind is treated as if there
    // were none.
    if (hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
      // The token must have been made with this secret for the same version, address and
      // connection id, and be no older than tokenLifetime: 10 s is 10,000 ms, times 1,000,000
      // gives 10,000,000,000 ns. On success odcid holds the id from the client's first Initial,
      // before the Retry.
      if (ngtcp2_crypto_verify_retry_token(
              &odcid, hd.token.base, hd.token.len, s_->secret.data(), s_->secret.size(), hd.version,
              remote.Get(), remote.length, &hd.dcid,
              static_cast<ngtcp2_duration>(o.tokenLifetime.count()) * NGTCP2_MILLISECONDS, QuicNow()) != 0) {
        Refuse(hd, to, NGTCP2_INVALID_TOKEN);
        return;
      }
      validated = &odcid;
    } else if (s_->handshakes.load() >= o.retryAbove) {
      // Loaded: no state for a client until it shows that it receives at
      // its address, so that a flood from forged addresses costs nothing.
      SendRetry(hd, to, remote);
      return;
    }
    std::string peer = AddressText(remote);
    // TryAdd takes a place for the address, so it comes after the other checks: a refusal before
    // it has nothing to give back.
    if (peer.empty() || !s_->perAddress.TryAdd(peer)) {
      Refuse(hd, to, NGTCP2_CONNECTION_REFUSED);
      return;
    }
    ++s_->connections;
    ++s_->handshakes;
    // Contexts take turns: with 3 of them, counter values 4, 5 and 6 give contexts 1, 2 and 0.
    const std::size_t context = s_->next++ % s_->contexts.size();
    auto connection = std::make_shared<QuicConnection>(s_, context, remote, std::move(peer));
    if (!connection->Init(hd, validated)) return;  // uncounted by the connection
    // The first datagram takes the same way as later ones, so it is handled on the connection's
    // context although the connection was built on the listener's.
    Post(connection, data, remote);
  }

  // A CONNECTION_CLOSE without any state: the client learns at once.
  void Refuse(const ngtcp2_pkt_hd& hd, const ngtcp2_addr& to, std::uint64_t code) {
    std::array<std::uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> out{};
    // The ids change places: the client's source id becomes the destination, by which the client
    // recognises the answer.
    auto n = ngtcp2_crypto_write_connection_close(out.data(), out.size(), hd.version, &hd.scid, &hd.dcid,
                                                  code, nullptr, 0);
    if (n > 0) s_->Send(to, out.data(), static_cast<std::size_t>(n));
  }

  void SendRetry(const ngtcp2_pkt_hd& hd, const ngtcp2_addr& to, const SocketAddress& remote) {
    ngtcp2_cid scid{};
    scid.datalen = kCidLength;
    // The client addresses its next Initial to this id, and Accept then checks the token against
    // it as hd.dcid.
    Random(scid.data, scid.datalen);
    std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token{};
    auto tokenLength =
        ngtcp2_crypto_generate_retry_token(token.data(), s_->secret.data(), s_->secret.size(), hd.version,
                                           remote.Get(), remote.length, &scid, &hd.dcid, QuicNow());
    if (tokenLength < 0) return;
    std::array<std::uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> out{};
    auto n = ngtcp2_crypto_write_retry(out.data(), out.size(), hd.version, &hd.scid, &scid, &hd.dcid,
                                       token.data(), static_cast<std::size_t>(tokenLength));
    if (n > 0) s_->Send(to, out.data(), static_cast<std::size_t>(n));
  }

  void SendVersionNegotiation(const ngtcp2_version_cid& vc, const SocketAddress& remote) {
    std::array<std::uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> out{};
    const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    std::uint8_t unused = 0;
    // Random filler for the bits of the first byte that version negotiation leaves without
    // meaning.
    Random(&unused, 1);
    auto n = ngtcp2_pkt_write_version_negotiation(out.data(), out.size(), unused, vc.scid, vc.scidlen,
                                                  vc.dcid, vc.dcidlen, versions, 1);
    ngtcp2_addr to{const_cast<ngtcp2_sockaddr*>(remote.Get()), remote.length};
    if (n > 0) s_->Send(to, out.data(), static_cast<std::size_t>(n));
  }

  std::shared_ptr<QuicServer::Shared> s_;
};

}  // namespace

QuicServer::QuicServer(QuicOptions options, std::vector<net::io_context*> contexts, H3Handler handler)
    : shared_(std::make_shared<Shared>(std::move(options), std::move(contexts), std::move(handler))) {}

QuicServer::~QuicServer() { Stop(); }

std::expected<void, std::string> QuicServer::Start() {
  Shared& s = *shared_;
  if (s.socket || s.contexts.empty()) return std::unexpected("QUIC server already started");
  const QuicOptions& o = s.options;
  if (gnutls_certificate_allocate_credentials(&s.credentials) != 0) {
    return std::unexpected("QUIC: no memory for the certificate");
  }
  int rv = gnutls_certificate_set_x509_key_file(s.credentials, o.certificateFile.c_str(), o.keyFile.c_str(),
                                                GNUTLS_X509_FMT_PEM);
  if (rv != 0) {
    return std::unexpected("QUIC: loading the certificate " + o.certificateFile + " and key " + o.keyFile +
                           ": " + gnutls_strerror(rv));
  }
  // TLS 1.3 only, as QUIC requires, with the suites QUIC defines.
  rv = gnutls_priority_init(
      &s.priority,
      "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
      "+AES-128-CCM:%DISABLE_TLS13_COMPAT_MODE",
      nullptr);
  if (rv != 0) return std::unexpected(std::string("QUIC: TLS priorities: ") + gnutls_strerror(rv));
  // This secret keys the Retry tokens, so it has to be set before the listener runs.
  if (gnutls_rnd(GNUTLS_RND_KEY, s.secret.data(), s.secret.size()) != 0) {
    return std::unexpected("QUIC: no random key");
  }

  // Brackets keep the colons of an IPv6 address apart from the one before the port.
  std::string where = "listen udp " +
                      (o.address.find(':') != std::string::npos ? "[" + o.address + "]" : o.address) + ":" +
                      std::to_string(o.port) + ": ";
  // Stays local until the bind has succeeded, because a set s.socket is what marks the server as
  // started.
  auto socket = std::make_unique<net::ip::udp::socket>(*s.contexts[0]);
  beast::error_code ec;
  auto bind = [&](const net::ip::address& address, bool dual) {
    ec = {};
    beast::error_code ignored;
    // Closing first gives the second attempt a fresh socket. The v6_only option has to be cleared
    // before the bind to take effect.
    socket->close(ignored);
    socket->open(address.is_v6() ? net::ip::udp::v6() : net::ip::udp::v4(), ec);
    if (!ec && dual) socket->set_option(net::ip::v6_only(false), ec);
    if (!ec) socket->bind(net::ip::udp::endpoint(address, o.port), ec);
  };
  // One IPv6 socket also takes IPv4 clients, as mapped addresses; if it cannot be opened or bound,
  // IPv4 alone is tried.
  if (o.address.empty()) {
    bind(net::ip::address_v6::any(), true);
    if (ec) bind(net::ip::address_v4::any(), false);
  } else {
    auto address = net::ip::make_address(o.address, ec);
    if (ec) return std::unexpected(where + "invalid address");
    bind(address, false);
  }
  if (ec) return std::unexpected(where + ec.message());
  // Room for bursts of Initials while the thread is busy, and for bursts of
  // answers: what does not fit is dropped and sent again later.
  socket->set_option(net::socket_base::receive_buffer_size(4 << 20), ec);
  socket->set_option(net::socket_base::send_buffer_size(4 << 20), ec);
  socket->non_blocking(true, ec);
  // This call overwrites ec, so a refused buffer size does not fail the start. The port is read
  // back because with port 0 the system picks one.
  auto endpoint = socket->local_endpoint(ec);
  if (ec) return std::unexpected(where + ec.message());
  s.port = endpoint.port();
  s.local.length = static_cast<socklen_t>(endpoint.size());
  std::memcpy(&s.local.storage, endpoint.data(), s.local.length);
  s.socket = std::move(socket);
  // Spawned last, as the listener needs the socket and the secret. The lambda's copy of the
  // pointer keeps the Listener alive while Run is suspended.
  auto listener = std::make_shared<Listener>(shared_);
  net::co_spawn(
      *s.contexts[0], [listener]() { return listener->Run(); }, net::detached);
  return {};
}

std::uint16_t QuicServer::Port() const { return shared_->port; }

std::size_t QuicServer::Connections() const { return shared_->connections.load(); }

void QuicServer::Stop() {
  // Makes a repeated call do nothing, such as the destructor's after an explicit Stop.
  if (!shared_->socket) return;
  beast::error_code ignored;
  shared_->socket->close(ignored);
  shared_->socket.reset();
  shared_->DropAll();
}

}  // namespace common::front::detail
