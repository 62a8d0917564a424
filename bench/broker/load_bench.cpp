// The device broker (quarn-harness) and Debian's mosquitto under the same
// client load, in one run: QoS 0 fan-out from one publisher to 100
// subscribers, QoS 1 point to point between 500 publishers and 500
// subscribers, memory per idle connection at 10,000 connections, and TLS-PSK
// handshakes per second (also through a key lookup of one SQLite query per
// handshake, with --sqlite-harness, and through a running hub's broker, whose
// provisioning service looks each device's key up, with --prax-*).
//
// The clients are our codec over plain sockets, as in bench/ipc: packets are
// encoded before the clock starts and many sockets share one poll loop, so
// that the broker, not the client, is what limits the rates.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/mqtt/codec.hpp"

// Measures MQTT brokers one load at a time and prints a median per broker and load. Run turns
// Settings into a list of started Broker objects, then calls each load function with every broker
// that qualifies for it. The MQTT loads open their clients with Open, which finishes the handshake
// byte by byte, and the two message loads then hand the connections to PollLoop; the TLS load uses
// OpenSSL threads instead. Clean-up rests on destructors: a Conn closes its socket, and a Broker
// stops its process and removes its folder.
extern char** environ;

namespace bench::broker {

namespace fs = std::filesystem;
namespace mqtt = common::mqtt;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kIdentity = "bench";
constexpr std::string_view kKeyHex = "000102030405060708090a0b0c0d0e0f";

// Defaults for a run, overwritten by the command line in main. The subscriber count, the number of
// pairs and the TLS thread count have no option. The first two also appear in the load titles in
// Run ("1 -> 100", "1,000 clients"), so a change here needs a change there.
struct Settings {
  std::string harness;
  // The broker with one SQLite query per handshake; empty: not run.
  std::string sqliteHarness;
  std::string loads = "all";
  std::string mosquitto = "/usr/sbin/mosquitto";
  std::string brokers = "both";
  int repeat = 3;
  std::size_t fanoutSubscribers = 100;
  std::size_t fanoutMessages = 20'000;
  std::size_t pairs = 500;
  std::size_t pairMessages = 100;
  std::size_t idleConnections = 10'000;
  unsigned tlsThreads = 4;
  double tlsSeconds = 3;
  // A running hub (not started here): its TLS-PSK port and one registered
  // device's enrolment id and key; port 0: not run.
  std::uint16_t praxTlsPort = 0;
  std::string praxIdentity;
  std::string praxKeyHex;
};

// The identity and key a client offers in the TLS-PSK handshake.
struct PskCredential {
  std::string identity;
  std::vector<unsigned char> key;
};

// Turns a hex key into bytes, two digits at a time. Empty text, an odd number of digits, a non-hex
// character or a key longer than OpenSSL's PSK_MAX_PSK_LEN gives nullopt, so a credential that
// exists holds at least one byte.
std::optional<PskCredential> MakeCredential(std::string identity, std::string_view hex) {
  if (hex.empty() || hex.size() % 2 != 0 || hex.size() / 2 > PSK_MAX_PSK_LEN) return std::nullopt;
  PskCredential c{std::move(identity), {}};
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    unsigned value = 0;
    for (char d : hex.substr(i, 2)) {
      int digit = std::isdigit(static_cast<unsigned char>(d)) ? d - '0'
                  : (d >= 'a' && d <= 'f')                    ? d - 'a' + 10
                  : (d >= 'A' && d <= 'F')                    ? d - 'A' + 10
                                                              : -1;
      if (digit < 0) return std::nullopt;
      // For the pair "1f" the first digit leaves 1, and the second gives 1 * 16 + 15 = 31.
      value = value * 16 + static_cast<unsigned>(digit);
    }
    c.key.push_back(static_cast<unsigned char>(value));
  }
  return c;
}

// ---------------------------------------------------------------- sockets and clients

int ConnectTcp(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Nagle's algorithm would hold back small packets such as acknowledgements while earlier data is
  // unconfirmed, which would add client-side waits to the figures.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Writes the whole span on a blocking socket. send may take only part of it, so the span shrinks
// by what was taken; an interrupted call is repeated. False means the connection failed, possibly
// after part of the bytes had gone out.
bool SendAll(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

std::vector<std::uint8_t> Encoded(const mqtt::Packet& packet) {
  auto bytes = mqtt::Encode(packet);
  if (!bytes) throw std::runtime_error(bytes.error().message);
  return *bytes;
}

// One connection with its decoder; blocking reads with a time-out.
struct Conn {
  // Owned by the object and closed in its destructor, which is why copying is deleted: two copies
  // would close the same descriptor.
  int fd = -1;
  mqtt::Decoder decoder{1 << 20};
  // Bytes waiting to be sent. PollLoop sends and clears them after it has handled everything from
  // one read, so the replies to a batch of packets leave in one call.
  std::vector<std::uint8_t> out;

  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() {
    if (fd >= 0) ::close(fd);
  }

  // Waits for one whole packet. The deadline covers the packet as a whole rather than each byte,
  // so a peer that trickles data cannot extend it. A time-out, a closed connection and a decoding
  // error all come back as nullopt.
  std::optional<mqtt::Packet> Next(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    std::uint8_t chunk[4096];
    for (;;) {
      // An empty input asks the decoder for a packet it can already complete, before anything
      // waits on the socket.
      std::span<const std::uint8_t> none;
      auto next = decoder.Next(none);
      if (next && *next) return std::move(**next);
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left <= 0ms || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      // One byte at a time before the handshake is over, so nothing of the
      // load that follows is read here.
      ssize_t n = ::recv(fd, chunk, 1, 0);
      if (n <= 0) return std::nullopt;
      std::span<const std::uint8_t> input(chunk, static_cast<std::size_t>(n));
      auto packet = decoder.Next(input);
      if (!packet) return std::nullopt;
      if (*packet) return std::move(**packet);
    }
  }
};

// Connects and, if asked, subscribes, waiting up to 10 seconds for each reply. Since it returns
// only after the SubAck, the subscription is in place before a load starts its publishers. On
// failure the unique_ptr closes the socket and the caller gets nullptr.
std::unique_ptr<Conn> Open(std::uint16_t port, const std::string& id,
                           std::optional<std::pair<std::string, mqtt::QoS>> subscribe = {}) {
  auto c = std::make_unique<Conn>();
  c->fd = ConnectTcp(port);
  if (c->fd < 0) return nullptr;
  mqtt::Connect connect;
  connect.client_id = id;
  if (!SendAll(c->fd, Encoded(connect))) return nullptr;
  auto ack = c->Next(10s);
  if (!ack || !std::holds_alternative<mqtt::ConnAck>(*ack)) return nullptr;
  if (subscribe) {
    if (!SendAll(c->fd, Encoded(mqtt::Subscribe{1, {{subscribe->first, subscribe->second}}}))) return nullptr;
    auto sub = c->Next(10s);
    if (!sub || !std::holds_alternative<mqtt::SubAck>(*sub)) return nullptr;
  }
  return c;
}

// ---------------------------------------------------------------- the brokers

std::expected<pid_t, std::string> Spawn(const std::vector<std::string>& args, const fs::path& output) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> argv;
  // The pointers refer into args, which outlives the spawn call; the list must end with a null
  // pointer.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns its error number directly instead of setting errno, so rc is what strerror
  // gets.
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(fmt::format("cannot start {}: {}", args[0], std::strerror(rc)));
  return pid;
}

// Binding to port 0 lets the kernel choose an unused loopback port, and getsockname reads back
// which one. The socket is closed again so that the broker can bind the port itself.
std::uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

std::string ReadText(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A broker program in a folder of its own, stopped and removed with the object.
class Broker {
 public:
  Broker(std::string name) : name_(std::move(name)) {}
  ~Broker() {
    // Only a process that Start spawned and has not yet reaped has a positive pid here. waitpid
    // comes before the folder is removed, so the broker no longer uses its files by then.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ignored;
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
  }

  // Prepares the credential, ports and configuration for the broker that name_ selects, starts it
  // and waits until both of its ports accept connections. On an error the object can simply be
  // destroyed; the destructor clears up whatever was already made.
  std::expected<void, std::string> Start(const Settings& settings) {
    if (name_ == "prax") {
      // Started by the caller: only its TLS-PSK port and one device of it.
      tlsPort_ = settings.praxTlsPort;
      auto credential = MakeCredential(settings.praxIdentity, settings.praxKeyHex);
      if (!credential) return std::unexpected("--prax-psk is not a key in hex");
      credential_ = std::move(*credential);
      int fd = ConnectTcp(tlsPort_);
      if (fd < 0) return std::unexpected(fmt::format("nothing listens on port {}", tlsPort_));
      ::close(fd);
      return {};
    }
    // The dereference relies on kKeyHex being valid: its 32 hex digits make a 16-byte key.
    credential_ = *MakeCredential(std::string(kIdentity), kKeyHex);
    std::string pattern = (fs::temp_directory_path() / "bench-broker-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern holds the real name afterwards. dir_
    // is set only once that has worked, because the destructor deletes whatever dir_ names.
    if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected("mkdtemp failed");
    dir_ = pattern;
    port_ = FreePort();
    tlsPort_ = FreePort();
    std::vector<std::string> args;
    if (name_ == "quarn-sqlite") {
      args = {settings.sqliteHarness,   "--port", std::to_string(port_),       "--tls-port",
              std::to_string(tlsPort_), "--db",   (dir_ / "keys.db").string(), "--identity",
              std::string(kIdentity),   "--key",  std::string(kKeyHex)};
    } else if (name_ == "quarn") {
      args = {settings.harness,
              "--host",
              "127.0.0.1",
              "--port",
              std::to_string(port_),
              "--tls-port",
              std::to_string(tlsPort_),
              "--psk",
              fmt::format("{}={}", kIdentity, kKeyHex)};
    } else {
      std::ofstream(dir_ / "psk") << kIdentity << ":" << kKeyHex << "\n";
      // Its defaults otherwise; no persistence, quiet, the current user, and
      // a TLS-PSK listener limited to what the device broker offers.
      std::ofstream conf(dir_ / "mosquitto.conf");
      conf << "per_listener_settings true\n"
           << "persistence false\nlog_dest stderr\nlog_type error\nlog_type warning\n"
           << "user " << (::geteuid() == 0 ? "root" : "mosquitto") << "\n"
           << "listener " << port_ << " 127.0.0.1\nallow_anonymous true\n"
           << "listener " << tlsPort_ << " 127.0.0.1\nallow_anonymous true\n"
           << "psk_hint bench\npsk_file " << (dir_ / "psk").string() << "\n"
           << "tls_version tlsv1.2\nciphers PSK-AES128-CBC-SHA:PSK-AES256-CBC-SHA\n";
      // Closing flushes the file, which has to be complete on disk before the spawned broker reads
      // it.
      conf.close();
      args = {settings.mosquitto, "-c", (dir_ / "mosquitto.conf").string()};
    }
    auto pid = Spawn(args, dir_ / "output.log");
    if (!pid) return std::unexpected(pid.error());
    pid_ = *pid;
    // Tries again every 20 ms for up to 10 seconds. Each round first checks whether the process
    // has ended, so a broker that rejects its configuration is reported with its output at once
    // instead of after the full wait.
    for (auto deadline = Clock::now() + 10s; Clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // waitpid has already reaped the process, and its number may be reused, so the destructor
        // must not signal it.
        pid_ = -1;
        return std::unexpected(name_ + " ended: " + ReadText(dir_ / "output.log"));
      }
      int a = ConnectTcp(port_);
      // The second port is tried only once the first accepts. Both have to answer, since the loads
      // use the plain port as well as the TLS one.
      int b = a >= 0 ? ConnectTcp(tlsPort_) : -1;
      if (a >= 0) ::close(a);
      if (b >= 0) ::close(b);
      if (a >= 0 && b >= 0) return {};
    }
    return std::unexpected(name_ + " does not listen: " + ReadText(dir_ / "output.log"));
  }

  // Resident memory in KiB.
  long RssKiB() const {
    std::ifstream in(fmt::format("/proc/{}/status", pid_));
    std::string line;
    while (std::getline(in, line)) {
      // A line such as "VmRSS:   5120 kB" yields 5120: substr drops the six characters of the
      // label, and stol skips the blanks and stops before the unit. Without such a line the result
      // is -1.
      if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    return -1;
  }

  const std::string& name() const { return name_; }
  std::uint16_t port() const { return port_; }
  std::uint16_t tlsPort() const { return tlsPort_; }
  const PskCredential& credential() const { return credential_; }

 private:
  std::string name_;
  PskCredential credential_;
  fs::path dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::uint16_t tlsPort_ = 0;
};

// ---------------------------------------------------------------- the loads

struct Result {
  double rate = 0;       // per second
  double completed = 0;  // share of what was expected
};

// Reads every connection until `done` says so or the time-out; `onPacket`
// sees each packet and may queue bytes to send back in the connection's `out`.
template <class OnPacket, class Done>
bool PollLoop(std::vector<std::unique_ptr<Conn>>& conns, OnPacket&& onPacket, Done&& done,
              std::chrono::seconds timeout) {
  std::vector<pollfd> fds(conns.size());
  for (std::size_t i = 0; i < conns.size(); ++i) fds[i] = {conns[i]->fd, POLLIN, 0};
  std::vector<std::uint8_t> buffer(256 << 10);
  auto deadline = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    // The wait ends after 100 ms even when nothing arrives, so that done and the deadline are
    // still checked while the broker is silent.
    int ready = ::poll(fds.data(), fds.size(), 100);
    if (ready <= 0) continue;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      ssize_t n = ::recv(fds[i].fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) {
        // poll skips negative descriptors, so a closed connection is no longer watched. The Conn
        // keeps its own fd and still closes it later.
        fds[i].fd = -1;
        continue;
      }
      std::span<const std::uint8_t> input(buffer.data(), static_cast<std::size_t>(n));
      auto& c = *conns[i];
      // One read can hold many packets and end inside another. The decoder consumes input as it
      // goes and keeps an unfinished packet for the next read; no packet or a decoding error ends
      // the loop for this connection.
      while (!input.empty()) {
        auto packet = c.decoder.Next(input);
        if (!packet || !*packet) break;
        onPacket(i, **packet);
      }
      if (!c.out.empty()) {
        SendAll(c.fd, c.out);
        c.out.clear();
      }
    }
  }
  return true;
}

// Every subscriber is connected and subscribed before the clock starts, and the messages are
// encoded into one block. With the defaults, 20,000 messages to 100 subscribers make 2,000,000
// expected deliveries, and the rate counts deliveries, not messages sent.
std::expected<Result, std::string> Fanout(const Broker& broker, const Settings& s) {
  std::vector<std::unique_ptr<Conn>> subs;
  for (std::size_t i = 0; i < s.fanoutSubscribers; ++i) {
    auto c = Open(broker.port(), fmt::format("fan-sub-{}", i),
                  std::pair{std::string("bench/fan"), mqtt::QoS::kAtMostOnce});
    if (!c) return std::unexpected("a fan-out subscriber could not connect");
    subs.push_back(std::move(c));
  }
  auto pub = Open(broker.port(), "fan-pub");
  if (!pub) return std::unexpected("the publisher could not connect");
  std::vector<std::uint8_t> burst;
  mqtt::Publish p;
  p.topic = "bench/fan";
  p.payload = mqtt::Payload(std::string(64, 'x'));
  for (std::size_t i = 0; i < s.fanoutMessages; ++i) (void)mqtt::Encode(p, burst);

  std::size_t expected = s.fanoutMessages * s.fanoutSubscribers;
  std::size_t received = 0;
  auto start = Clock::now();
  // Sending needs its own thread: the burst is large and send blocks, so if this thread sent it,
  // nobody would read the subscribers while the broker's outgoing data piled up. sender is
  // declared after pub and burst, so it is joined before either is destroyed.
  std::jthread sender([&] { SendAll(pub->fd, burst); });
  PollLoop(
      subs,
      [&](std::size_t, const mqtt::Packet& packet) {
        // Adds 1 for a Publish and 0 for any other packet.
        received += std::holds_alternative<mqtt::Publish>(packet);
      },
      [&] { return received >= expected; }, 60s);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return Result{static_cast<double>(received) / seconds,
                static_cast<double>(received) / static_cast<double>(expected)};
}

std::expected<Result, std::string> PointToPoint(const Broker& broker, const Settings& s) {
  // Pair 3, for example, has its subscriber at index 6 and its publisher at index 7.
  std::vector<std::unique_ptr<Conn>> conns;  // subscriber i at 2i, its publisher at 2i+1
  for (std::size_t i = 0; i < s.pairs; ++i) {
    auto sub = Open(broker.port(), fmt::format("p2p-sub-{}", i),
                    std::pair{fmt::format("bench/p2p/{}", i), mqtt::QoS::kAtLeastOnce});
    auto pub = Open(broker.port(), fmt::format("p2p-pub-{}", i));
    if (!sub || !pub) return std::unexpected("a point-to-point client could not connect");
    conns.push_back(std::move(sub));
    conns.push_back(std::move(pub));
  }
  std::vector<std::vector<std::uint8_t>> bursts(s.pairs);
  for (std::size_t i = 0; i < s.pairs; ++i) {
    mqtt::Publish p;
    p.topic = fmt::format("bench/p2p/{}", i);
    p.payload = mqtt::Payload(std::string(64, 'x'));
    p.qos = mqtt::QoS::kAtLeastOnce;
    for (std::size_t m = 0; m < s.pairMessages; ++m) {
      // MQTT does not allow packet id 0 with QoS 1, so ids start at 1. The field has 16 bits,
      // which is why --pair-messages stops at 65535. Ids may repeat across publishers because each
      // connection has its own.
      p.packet_id = static_cast<std::uint16_t>(m + 1);
      (void)mqtt::Encode(p, bursts[i]);
    }
  }
  std::size_t expected = s.pairs * s.pairMessages;
  std::size_t delivered = 0;
  std::size_t acknowledged = 0;
  auto start = Clock::now();
  for (std::size_t i = 0; i < s.pairs; ++i) {
    // out only holds the burst while it is sent. It must be empty again before PollLoop starts, or
    // PollLoop would send the same messages a second time.
    conns[2 * i + 1]->out = std::move(bursts[i]);
    SendAll(conns[2 * i + 1]->fd, conns[2 * i + 1]->out);
    conns[2 * i + 1]->out.clear();
  }
  PollLoop(
      conns,
      [&](std::size_t index, const mqtt::Packet& packet) {
        if (const auto* publish = std::get_if<mqtt::Publish>(&packet)) {
          ++delivered;
          // A PUBACK written by hand: packet type, remaining length 2, then the id with its high
          // byte first. Id 300 becomes 0x01 0x2C. It goes into out, so the acknowledgements of one
          // read are sent together.
          std::uint8_t ack[4] = {0x40, 0x02, static_cast<std::uint8_t>(publish->packet_id >> 8),
                                 static_cast<std::uint8_t>(publish->packet_id & 0xFF)};
          conns[index]->out.insert(conns[index]->out.end(), ack, ack + 4);
        } else if (std::holds_alternative<mqtt::PubAck>(packet)) {
          ++acknowledged;
        }
      },
      [&] { return delivered >= expected && acknowledged >= expected; }, 60s);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return Result{static_cast<double>(delivered) / seconds,
                static_cast<double>(delivered) / static_cast<double>(expected)};
}

// KiB of the broker's resident memory per idle MQTT connection.
std::expected<Result, std::string> IdleMemory(const Broker& broker, const Settings& s) {
  long before = broker.RssKiB();
  // The connections have to stay open until the second reading, so they live in this vector and
  // close when the function returns. A growth of 80,000 KiB over 10,000 connections would give 8
  // KiB each.
  std::vector<std::unique_ptr<Conn>> idle;
  idle.reserve(s.idleConnections);
  for (std::size_t i = 0; i < s.idleConnections; ++i) {
    auto c = Open(broker.port(), fmt::format("idle-{}", i));
    if (!c) return std::unexpected(fmt::format("idle connection {} could not connect", i));
    idle.push_back(std::move(c));
  }
  // Gives the broker a second to finish its work on the last connections before its memory is
  // read.
  std::this_thread::sleep_for(1s);
  long after = broker.RssKiB();
  return Result{static_cast<double>(after - before) / static_cast<double>(s.idleConnections), 1};
}

// OpenSSL calls this during each handshake to get the identity and key. The identity is copied
// with its terminating zero, hence the + 1 in the check. Returning 0 means no key, and the
// handshake fails.
unsigned int PskClientCallback(SSL* ssl, const char*, char* identity, unsigned int maxIdentity,
                               unsigned char* psk, unsigned int maxPsk) {
  const auto* c = static_cast<const PskCredential*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  if (c->identity.size() + 1 > maxIdentity || c->key.size() > maxPsk) return 0;
  std::memcpy(identity, c->identity.c_str(), c->identity.size() + 1);
  std::memcpy(psk, c->key.data(), c->key.size());
  return static_cast<unsigned int>(c->key.size());
}

// Full TLS 1.2 PSK handshakes per second (no resumption), several clients at once.
std::expected<Result, std::string> Handshakes(const Broker& broker, const Settings& s) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_cipher_list(ctx, "PSK-AES128-CBC-SHA");
  SSL_CTX_set_psk_client_callback(ctx, PskClientCallback);
  // The context stores only a pointer, so the Broker has to outlive it. All threads read the same
  // credential and none changes it.
  SSL_CTX_set_app_data(ctx, const_cast<PskCredential*>(&broker.credential()));
  std::atomic<std::size_t> done{0};
  std::atomic<std::size_t> failed{0};
  auto until =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s.tlsSeconds));
  auto start = Clock::now();
  {
    // The inner scope joins the threads before the elapsed time is taken and the context is freed.
    // A handshake begun just before the deadline still finishes and counts, and the time it took
    // is included.
    std::vector<std::jthread> threads;
    for (unsigned t = 0; t < s.tlsThreads; ++t) {
      threads.emplace_back([&] {
        while (Clock::now() < until) {
          int fd = ConnectTcp(broker.tlsPort());
          SSL* ssl = SSL_new(ctx);
          SSL_set_fd(ssl, fd);
          // A failed TCP connection counts as a failed handshake without calling SSL_connect.
          if (fd >= 0 && SSL_connect(ssl) == 1) {
            ++done;
          } else {
            ++failed;
          }
          // SSL_set_fd does not hand over the socket, so SSL_free leaves it open and it is closed
          // separately.
          SSL_free(ssl);
          if (fd >= 0) ::close(fd);
          ERR_clear_error();
        }
      });
    }
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  SSL_CTX_free(ctx);
  std::size_t all = done + failed;
  return Result{static_cast<double>(done) / seconds,
                all == 0 ? 0 : static_cast<double>(done) / static_cast<double>(all)};
}

// ---------------------------------------------------------------- main

int Run(const Settings& settings) {
  // Has to come before the brokers start, because a spawned process inherits the limit.
  rlimit files{65536, 65536};
  ::setrlimit(RLIMIT_NOFILE, &files);  // for 10,000 connections, the brokers' included
  ::signal(SIGPIPE, SIG_IGN);

  std::vector<std::unique_ptr<Broker>> brokers;
  for (const char* name : {"quarn", "quarn-sqlite", "prax", "mosquitto"}) {
    if (std::string_view(name) == "prax") {
      // The hub is chosen by its port alone; --brokers has no influence on it.
      if (settings.praxTlsPort == 0) continue;
    } else if (std::string_view(name) == "quarn-sqlite") {
      if (settings.sqliteHarness.empty() || (settings.brokers != "both" && settings.brokers != "quarn"))
        continue;
    } else if (settings.brokers != "both" && settings.brokers != name) {
      continue;
    }
    auto b = std::make_unique<Broker>(name);
    if (auto started = b->Start(settings); !started) {
      fmt::print(stderr, "{}\n", started.error());
      return 1;
    }
    brokers.push_back(std::move(b));
  }
  struct Load {
    const char* name;
    const char* unit;
    std::expected<Result, std::string> (*run)(const Broker&, const Settings&);
  };
  const Load loads[] = {
      // First, while the broker has served nothing: memory freed by
      // earlier loads would hide what idle connections cost.
      {"memory per idle connection", "KiB", IdleMemory},
      {"QoS 0 fan-out 1 -> 100", "delivered/s", Fanout},
      {"QoS 1 point to point, 1,000 clients", "delivered/s", PointToPoint},
      {"TLS-PSK handshakes", "handshakes/s", Handshakes},
  };
  for (const auto& load : loads) {
    if (settings.loads == "handshakes" && load.run != Handshakes) continue;
    fmt::print("{} ({})\n", load.name, load.unit);
    for (const auto& b : brokers) {
      // The key store only changes the handshakes; the hub's broker is
      // measured through its device's key only.
      if ((b->name() == "quarn-sqlite" || b->name() == "prax") && load.run != Handshakes) continue;
      std::vector<double> rates;
      double completed = 1;
      // Memory is measured once, because a second run would start from a broker that has already
      // served connections.
      int runs = load.run == IdleMemory ? 1 : settings.repeat;
      for (int r = 0; r < runs; ++r) {
        auto result = load.run(*b, settings);
        if (!result) {
          fmt::print("  {:<10} failed: {}\n", b->name(), result.error());
          // Ends the runs for this broker and load, but results from earlier runs are still
          // printed below.
          break;
        }
        rates.push_back(result->rate);
        completed = std::min(completed, result->completed);
        std::this_thread::sleep_for(500ms);
      }
      if (rates.empty()) continue;
      // Sorting makes the median the middle element: index 1 of 3 runs. With an even number it is
      // the upper of the two middle values, index 2 of 4.
      std::sort(rates.begin(), rates.end());
      fmt::print("  {:<12} median {:>12.1f}  (lowest {:.1f}, highest {:.1f}; least completed {:.1f}%)\n",
                 b->name(), rates[rates.size() / 2], rates.front(), rates.back(), completed * 100);
    }
  }
  return 0;
}

}  // namespace bench::broker

int main(int argc, char** argv) {
  bench::broker::Settings settings;
  CLI::App app{"The device broker and mosquitto under the same client load"};
  app.add_option("--harness", settings.harness, "the quarn-harness program")->required();
  app.add_option("--mosquitto", settings.mosquitto, "the mosquitto program");
  app.add_option("--sqlite-harness", settings.sqliteHarness,
                 "the broker with one SQLite query per handshake (bench_broker_sqlite_harness)");
  app.add_option("--loads", settings.loads, "all, or handshakes only")
      ->check(CLI::IsMember({"all", "handshakes"}));
  app.add_option("--brokers", settings.brokers, "both, quarn or mosquitto")
      ->check(CLI::IsMember({"both", "quarn", "mosquitto"}));
  app.add_option("--repeat", settings.repeat, "runs of each load per broker")->check(CLI::Range(1, 100));
  app.add_option("--fanout-messages", settings.fanoutMessages, "messages of the fan-out publisher");
  app.add_option("--pair-messages", settings.pairMessages, "QoS 1 messages per point-to-point publisher")
      ->check(CLI::Range(std::size_t{1}, std::size_t{65535}));
  app.add_option("--idle", settings.idleConnections, "idle connections for the memory figure");
  app.add_option("--tls-seconds", settings.tlsSeconds, "length of the handshake run");
  app.add_option("--prax-tls-port", settings.praxTlsPort, "TLS-PSK port of a running hub (prax-run.sh)");
  app.add_option("--prax-identity", settings.praxIdentity, "enrolment id of a device registered with it");
  app.add_option("--prax-psk", settings.praxKeyHex, "that device's key, in hex");
  CLI11_PARSE(app, argc, argv);
  return bench::broker::Run(settings);
}
