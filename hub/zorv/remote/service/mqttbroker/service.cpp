/*
 * Runs the hub's MQTT broker in this process and reports it started only once a real MQTT
 * handshake on the plain port has succeeded. The constructor turns the settings into one broker
 * configuration; Start adds the key lookup, builds the broker unless the port is already taken,
 * and hands over to WaitReady, which repeats TryMqttConnect until it succeeds, the bound runs out
 * or the hub stops. Dial does the TCP part for both the port probe and the MQTT attempt.
 */
#include "hub/zorv/remote/service/mqttbroker/service.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/mqtt/codec.hpp"
#include "hub/pkg/quarn/broker/broker.hpp"
#include "hub/runtime/bootstrap/service_root.hpp"
#include "hub/runtime/env/env.hpp"
#include "hub/zorv/remote/service/dps/interface.hpp"

namespace hub::remote::mqttbroker {

namespace {

using Clock = std::chrono::steady_clock;

// Owns one socket and closes it on destruction, so the early returns below need no close of their
// own. Copying is barred because two owners would close the same descriptor twice; a negative
// value stands for no socket.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Clamped at 0 because poll takes a negative time-out as waiting for ever. A deadline 5 ms in the
// past gives 0, and poll then looks once and returns.
int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// A TCP connection to "host:port" made before the deadline (none: the
// system's own connect time-out), or the reason it was not.
std::expected<std::unique_ptr<Fd>, std::string> Dial(std::string_view address,
                                                     std::optional<Clock::time_point> deadline) {
  // The last colon splits host from port, so an IPv6 literal keeps its own: "[::1]:1883" gives
  // "[::1]" and "1883", and the brackets come off before the lookup.
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos)
    return std::unexpected(fmt::format("address {}: missing port", address));
  std::string host(address.substr(0, colon));
  std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  // An empty host becomes a null node, which without AI_PASSIVE resolves to the loopback address.
  // AI_NUMERICSERV makes a port given as a service name fail here.
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return std::unexpected(fmt::format("dial tcp {}: {}", address, ::gai_strerror(rc)));
  }
  std::string error = "no address";
  // Addresses are tried in turn until one connects; `error` keeps the latest failure, and a socket
  // that failed is closed when its Fd leaves the iteration.
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    auto fd = std::make_unique<Fd>(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (fd->get() < 0) {
      error = std::strerror(errno);
      continue;
    }
    // With a deadline the connect must not block: it returns EINPROGRESS and the poll below bounds
    // the wait. The socket stays non-blocking afterwards, so TryMqttConnect has to poll before
    // each send and recv.
    if (deadline) ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK);
    if (::connect(fd->get(), ai->ai_addr, ai->ai_addrlen) == 0) {
      ::freeaddrinfo(found);
      return fd;
    }
    if (errno != EINPROGRESS) {
      error = std::strerror(errno);
      continue;
    }
    pollfd p{fd->get(), POLLOUT, 0};
    int ready = ::poll(&p, 1, deadline ? RemainingMs(*deadline) : -1);
    int soError = 0;
    socklen_t len = sizeof soError;
    // A refused connect makes the socket ready too, so readiness alone proves nothing; SO_ERROR
    // holds the outcome.
    if (ready == 1 && ::getsockopt(fd->get(), SOL_SOCKET, SO_ERROR, &soError, &len) == 0 && soError == 0) {
      ::freeaddrinfo(found);
      return fd;
    }
    error = ready == 0 ? "i/o timeout" : std::strerror(soError != 0 ? soError : errno);
  }
  ::freeaddrinfo(found);
  return std::unexpected(fmt::format("dial tcp {}: connect: {}", address, error));
}

}  // namespace

// A malformed address or a failed lookup gives false as well, just like a closed port.
bool isPortOpen(std::string_view address) { return Dial(address, std::nullopt).has_value(); }

std::expected<void, std::string> TryMqttConnect(std::string_view address, std::chrono::milliseconds timeout) {
  // One deadline covers the connect, the CONNECT and the CONNACK together: with 2 s allowed and
  // 500 ms spent connecting, 1.5 s are left for the rest.
  auto deadline = Clock::now() + timeout;
  auto fd = Dial(address, deadline);
  if (!fd) return std::unexpected(fd.error());
  int sock = (*fd)->get();
  common::mqtt::Connect connect;
  connect.clean_session = true;
  connect.keep_alive = 30;
  auto bytes = common::mqtt::Encode(connect);
  if (!bytes) return std::unexpected(bytes.error().message);
  std::size_t sent = 0;
  while (sent < bytes->size()) {
    pollfd p{sock, POLLOUT, 0};
    if (::poll(&p, 1, RemainingMs(deadline)) != 1) return std::unexpected("i/o timeout writing CONNECT");
    // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a SIGPIPE that could end
    // the hub. A short write advances `sent`; EAGAIN and EINTR go round again under the same
    // deadline.
    ssize_t n = ::send(sock, bytes->data() + sent, bytes->size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EINTR) return std::unexpected(std::strerror(errno));
    if (n > 0) sent += static_cast<std::size_t>(n);
  }
  // An MQTT 3.1.1 CONNACK is 4 bytes: type, remaining length 2, flags, return code. TCP may
  // deliver them in pieces, hence the loop.
  std::array<std::uint8_t, 4> connack{};
  std::size_t got = 0;
  while (got < connack.size()) {
    pollfd p{sock, POLLIN, 0};
    if (::poll(&p, 1, RemainingMs(deadline)) != 1) return std::unexpected("i/o timeout waiting for CONNACK");
    ssize_t n = ::recv(sock, connack.data() + got, connack.size() - got, 0);
    if (n == 0) return std::unexpected("connection closed before CONNACK");
    if (n < 0 && errno != EAGAIN && errno != EINTR) return std::unexpected(std::strerror(errno));
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  if (connack[0] != 0x20 || connack[1] != 0x02) return std::unexpected("not an MQTT broker: no CONNACK");
  if (connack[3] != 0) return std::unexpected(fmt::format("connection refused, code {}", connack[3]));
  static constexpr std::array<std::uint8_t, 2> kDisconnect{0xE0, 0x00};
  (void)::send(sock, kDisconnect.data(), kDisconnect.size(), MSG_NOSIGNAL);
  return {};
}

Service::Service(bootstrap::ServiceRootPtr root, ReadinessWait wait)
    : root_(std::move(root)), logger_(root_->GetLogger()), wait_(wait) {
  auto conf = root_->GetConfMap();
  auto [port, hasPort] = conf.GetString("mqtt.broker.port");
  if (!hasPort) logger_->Panicln("remoteDeviceHub.mqtt.broker.port is not set");
  auto [tlsPort, hasTlsPort] = conf.GetString("mqtt.broker.tlsPort");
  if (!hasTlsPort) logger_->Panicln("remoteDeviceHub.mqtt.broker.tlsPort is not set");

  config_ = std::make_shared<const quarn::broker::Config>(quarn::broker::DefaultConfig());
  // Built from a plain Config and not from DefaultConfig, so a field left out here keeps the
  // struct's own initial value.
  auto secure = std::make_shared<quarn::broker::Config>();
  secure->Worker = 4096;
  secure->HTTPPort.clear();
  secure->Host = "0.0.0.0";
  secure->Port = port;
  secure->TlsHost.clear();
  secure->TlsPort = tlsPort;
  auto certs = env::RootDir().DefaultDir.Path() / "certs" / "dm";
  secure->TlsInfo.Verify = false;
  secure->TlsInfo.CaFile.clear();
  secure->TlsInfo.CertFile = (certs / "cert.pem").string();
  secure->TlsInfo.KeyFile = (certs / "privkey.pem").string();
  secure->TlsInfo.PSK = true;
  secure->Debug = false;
  secureConfig_ = std::move(secure);
}

Service::~Service() = default;

quarn::broker::PSKLookup Service::getDevicePSK() const {
  auto dps = bootstrap::GetInterface<dps::DPSInterface>(*root_);
  if (!dps) {
    logger_->Warn("failed to get dps service");
    return nullptr;
  }
  return [dps = std::move(*dps)](std::string_view identity) { return dps->GetPSK(identity); };
}

std::expected<void, std::string> Service::Start() {
  auto& config = *secureConfig_;
  // Has to be set before NewBroker is given the configuration. Without provisioning the lookup is
  // empty, yet the broker is still built.
  config.TlsInfo.PSKGetKey = getDevicePSK();
  std::string address = config.Host + ":" + config.Port;
  // A taken port is not an error by itself: neither listener is started, and WaitReady finds out
  // whether the holder answers MQTT.
  if (isPortOpen(address)) {
    logger_->Warnf("Port {} is already in use.\n", config.Port);
  } else {
    auto made = quarn::broker::NewBroker(config);
    if (!made) logger_->Fatalf("Secure Broker ({}) error: {}\n", config.Port, made.error().message);
    secureBroker_ = std::move(*made);
    secureBroker_->Start();
    // A device whose key is withdrawn loses the connections it holds too,
    // not only its next handshake.
    if (auto dps = bootstrap::GetInterface<dps::DPSInterface>(*root_)) {
      // Weak, so that the listener kept by provisioning does not hold the broker past Stop; a
      // revocation after that finds nothing to close.
      std::weak_ptr<quarn::broker::Broker> broker = secureBroker_;
      (*dps)->AddPSKRevokedListener([broker](const std::string& enrollmentID) {
        if (auto running = broker.lock()) running->CloseIdentity(enrollmentID);
      });
    }
  }
  return WaitReady();
}

std::expected<void, std::string> Service::WaitReady() {
  const auto& config = *secureConfig_;
  std::string address = config.Host + ":" + config.Port;
  auto deadline = Clock::now() + wait_.bound;
  std::stop_token stop = root_->Context();
  std::mutex mutex;
  std::condition_variable_any wake;
  for (;;) {
    auto connected = TryMqttConnect(address, wait_.attempt);
    if (connected) return {};
    logger_->Infof("broker is not ready, retrying..., err: {}", connected.error());
    // Gives up when the next pause would reach the bound, but an attempt already begun runs to its
    // end. With the defaults and a silent port, attempts end at about 2.0, 4.2, 6.4, 8.6 and 10.8
    // s, and the last one fails the start.
    if (Clock::now() + wait_.pause >= deadline) {
      return std::unexpected(fmt::format("broker on {} is not ready after {} ms, err: {}", address,
                                         wait_.bound.count(), connected.error()));
    }
    std::unique_lock lock(mutex);
    // Nothing notifies `wake`; it serves as a sleep that a stop request cuts short. The predicate
    // is constantly false, so wait_for returns false for a time-out and a stop alike, and
    // stop_requested tells them apart.
    if (wake.wait_for(lock, stop, wait_.pause, [] { return false; }) || stop.stop_requested()) {
      return std::unexpected("the hub stopped before the broker was ready");
    }
  }
}

std::expected<void, std::string> Service::Stop() {
  // The broker's listeners and connections end here rather than with the
  // process, so that its threads are gone before the hub exits.
  broker_.reset();
  secureBroker_.reset();
  return {};
}

bootstrap::ServicePtr New(const bootstrap::ServiceRootPtr& root) { return std::make_shared<Service>(root); }

}  // namespace hub::remote::mqttbroker
