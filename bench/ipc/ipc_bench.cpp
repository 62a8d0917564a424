// Messages per second through the hub's IPC bus broker and through Debian's
// mosquitto under the same client load: one publisher on the loopback
// interface sends QoS 0 messages as fast as the broker takes them, to 1 and
// to 10 subscribers, and the subscribers count what arrives.
//
// The clients are our codec over plain blocking sockets rather than Paho: a
// Paho client makes a message object, takes locks and calls back through its
// own threads for every message, which at these rates costs as much as the
// broker's work and would measure the client. Here the publisher encodes all
// its packets before the clock starts and hands them to the kernel in large
// writes, and each subscriber reads 256 KB at a time and only decodes, so the
// broker is what limits the rate.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

#include "common/mqtt/broker.hpp"
#include "common/mqtt/codec.hpp"
#include "hub/runtime/ipc/server/hook.hpp"

// POSIX leaves this declaration to the program; Spawn passes it on so that the child processes
// inherit the environment.
extern char** environ;

namespace bench::ipc {

namespace fs = std::filesystem;
namespace mqtt = common::mqtt;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kTopic = "bench/ipc/load";
constexpr std::string_view kUser = "bench-ipc";
constexpr std::string_view kPassword = "bench-ipc-pass";
// Doubles as a marker: Read returns this text when nothing came in time, and Count compares
// against it to tell a quiet connection from a failed one.
constexpr std::string_view kTimedOut = "time-out";

// The command line writes straight into these fields, so the initial values are the defaults of
// the options, and the ranges are checked in main.
struct Settings {
  std::size_t messages = 200'000;
  std::size_t payload = 64;
  std::vector<std::size_t> subscribers{1, 10};
  int repeat = 3;
  std::string brokers = "both";
  std::string mosquitto = "/usr/sbin/mosquitto";
  std::string mosquittoPasswd = "/usr/bin/mosquitto_passwd";
  bool mosquittoNoDelay = false;
};

// ---------------------------------------------------------------- sockets

class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  // Moving leaves -1 behind, so a descriptor has one owner and is closed once. Declaring the move
  // also removes copying, which would close the same descriptor twice.
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&& other) noexcept {
    if (this != &other) {
      Close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Socket() { Close(); }

  int fd() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  static std::expected<Socket, std::string> Connect(std::uint16_t port) {
    Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The text is built from errno before s is destroyed, because closing the descriptor may
    // change errno.
    if (s.fd_ < 0) return std::unexpected(fmt::format("socket: {}", std::strerror(errno)));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s.fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      return std::unexpected(fmt::format("connect to port {}: {}", port, std::strerror(errno)));
    }
    return s;
  }

  // The kernel may take only part of a large write: if it takes 600 of 1000 bytes, the next turn
  // sends the remaining 400. MSG_NOSIGNAL turns a connection closed by the broker into an error
  // return instead of a SIGPIPE that would end the program.
  std::expected<void, std::string> SendAll(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0) {
        // Interrupted before a byte was taken, so the same span is simply sent again.
        if (errno == EINTR) continue;
        return std::unexpected(fmt::format("send: {}", std::strerror(errno)));
      }
      bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
  }

 private:
  int fd_ = -1;
};

// A loopback port nobody listens on right now. Mosquitto cannot report the
// port it picked, so it is given one; another program may take it in
// between, in which case mosquitto fails to start and says so.
std::expected<std::uint16_t, std::string> FreePort() {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // sin_port stays 0, which asks the kernel to choose a port; getsockname then reads the choice
  // back. The socket closes on return, which frees the port for its user.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (s.fd() < 0 || ::bind(s.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return std::unexpected(fmt::format("no free port: {}", std::strerror(errno)));
  }
  return ntohs(address.sin_port);
}

// ---------------------------------------------------------------- an MQTT client

// One client connection: the handshakes through the codec, then raw bytes.
class Client {
 public:
  static std::expected<Client, std::string> Open(std::uint16_t port, std::string clientId) {
    auto socket = Socket::Connect(port);
    if (!socket) return std::unexpected(socket.error());
    // The client owns the socket from here, so a failed handshake closes the connection on return.
    Client c(std::move(*socket));
    // A keep-alive of 0 switches off MQTT's idle limit. The subscribers send nothing after
    // subscribing, and without it they would have to send pings during a long run.
    mqtt::Connect connect{.keep_alive = 0,
                          .client_id = std::move(clientId),
                          .user_name = std::string(kUser),
                          .password = std::string(kPassword)};
    if (auto sent = c.Send(connect); !sent) return std::unexpected(sent.error());
    auto reply = c.Receive(5s);
    if (!reply) return std::unexpected(reply.error());
    auto* ack = std::get_if<mqtt::ConnAck>(&*reply);
    if (ack == nullptr || ack->return_code != mqtt::ConnectReturnCode::kAccepted) {
      return std::unexpected("the broker refused the connection");
    }
    return c;
  }

  std::expected<void, std::string> Subscribe(std::string_view filter) {
    // MQTT demands a non-zero packet id; a fixed 1 is enough because a client here subscribes
    // once, with no other request open.
    mqtt::Subscribe subscribe{.packet_id = 1,
                              .subscriptions = {{std::string(filter), mqtt::QoS::kAtMostOnce}}};
    if (auto sent = Send(subscribe); !sent) return sent;
    auto reply = Receive(5s);
    if (!reply) return std::unexpected(reply.error());
    auto* ack = std::get_if<mqtt::SubAck>(&*reply);
    // Exactly one return code of 0, granted at QoS 0, is accepted. A message arriving ahead of the
    // SUBACK would also count as a refusal, which is why RunOnce connects the publisher only after
    // the subscriptions are confirmed.
    if (ack == nullptr || ack->return_codes != std::vector<std::uint8_t>{0}) {
      return std::unexpected("the broker refused the subscription");
    }
    return {};
  }

  std::expected<void, std::string> Send(const mqtt::Packet& packet) {
    auto bytes = mqtt::Encode(packet);
    if (!bytes) return std::unexpected(bytes.error().message);
    return socket_.SendAll(*bytes);
  }

  // The next packet, waiting up to `timeout`.
  std::expected<mqtt::Packet, std::string> Receive(std::chrono::milliseconds timeout) {
    // Fixed once, so that a reply trickling in by pieces cannot stretch the wait.
    auto deadline = Clock::now() + timeout;
    for (;;) {
      std::span<const std::uint8_t> input(buffer_.data() + consumed_, filled_ - consumed_);
      auto packet = decoder_.Next(input);
      // Next moves the front of `input` past what it used, so the position follows from what is
      // left: with 100 bytes filled and 30 left, 70 are consumed.
      consumed_ = filled_ - input.size();
      if (!packet) return std::unexpected(packet.error().message);
      // An outer failure is a malformed stream, an empty optional means that more bytes are
      // needed. The loop relies on the decoder to keep the start of an unfinished packet, because
      // Read overwrites the buffer from its beginning.
      if (*packet) return std::move(**packet);
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= 0ms) return std::unexpected("no reply from the broker in time");
      auto bytes = Read(left);
      if (!bytes) return std::unexpected(bytes.error());
      if (*bytes == 0) return std::unexpected("the broker closed the connection");
    }
  }

  // Reads what is there into the client's buffer, waiting up to `timeout`;
  // 0 bytes: closed. Call only once the earlier bytes are decoded.
  std::expected<std::size_t, std::string> Read(std::chrono::milliseconds timeout) {
    pollfd p{.fd = socket_.fd(), .events = POLLIN, .revents = 0};
    int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (ready < 0 && errno != EINTR) return std::unexpected(fmt::format("poll: {}", std::strerror(errno)));
    // A poll interrupted by a signal is reported as a time-out too; Count just tries again then,
    // whereas Receive gives up.
    if (ready <= 0) return std::unexpected(std::string(kTimedOut));
    // The socket is blocking, so the poll before it is what bounds the wait; recv then returns
    // what has arrived without waiting for the buffer to fill.
    ssize_t n = ::recv(socket_.fd(), buffer_.data(), buffer_.size(), 0);
    if (n < 0) return std::unexpected(fmt::format("recv: {}", std::strerror(errno)));
    filled_ = static_cast<std::size_t>(n);
    consumed_ = 0;
    return filled_;
  }

  // With the next two methods this lets Count run the decoder directly over the buffer: take
  // Unread, decode from it, then hand the size of the rest to Consumed before the next Read.
  mqtt::Decoder& decoder() { return decoder_; }
  std::span<const std::uint8_t> Unread() const { return {buffer_.data() + consumed_, filled_ - consumed_}; }
  // Takes the number of bytes left over, not the number used.
  void Consumed(std::size_t left) { consumed_ = filled_ - left; }
  Socket& socket() { return socket_; }

 private:
  // The buffer lives on the heap through the vector, so moving a Client into the list of
  // subscribers passes on a pointer rather than copying 256 KB.
  explicit Client(Socket socket) : socket_(std::move(socket)), buffer_(256 * 1024) {}

  Socket socket_;
  mqtt::Decoder decoder_;
  std::vector<std::uint8_t> buffer_;
  std::size_t filled_ = 0;
  std::size_t consumed_ = 0;
};

// ---------------------------------------------------------------- one run

struct Counted {
  std::uint64_t received = 0;
  std::uint64_t outOfOrder = 0;
  // Stays at the clock's epoch when no message came; the users of this field take the later of it
  // and a real start time.
  Clock::time_point last{};
  std::string error;
};

// Counts the messages of one subscriber until all have come, or until
// nothing has come for a while after the publisher finished (the broker
// dropped the rest).
void Count(Client& client, std::size_t expected, const std::atomic<bool>& sent, Counted& out) {
  auto began = Clock::now();
  std::uint64_t next = 0;
  for (;;) {
    // Starts with the buffered bytes, not with a read, since data may already have come in
    // together with the SUBACK.
    auto input = client.Unread();
    for (;;) {
      auto packet = client.decoder().Next(input);
      if (!packet) {
        out.error = packet.error().message;
        return;
      }
      if (!*packet) break;
      auto* publish = std::get_if<mqtt::Publish>(&**packet);
      // Anything but a message long enough to hold a sequence number is passed over without being
      // counted.
      if (publish == nullptr || publish->payload.size() < sizeof(std::uint64_t)) continue;
      std::uint64_t sequence = 0;
      std::memcpy(&sequence, publish->payload.data(), sizeof sequence);
      // Gaps are drops, not disorder: for 0, 1, 4, 2, 5 only the 2 is counted, because 4 had set
      // `next` to 5. After the 2, `next` falls back to 3, so a late 3 would not be counted again.
      if (sequence < next) ++out.outOfOrder;
      next = sequence + 1;
      ++out.received;
      out.last = Clock::now();
    }
    // Has to come before Read, which resets both positions of the buffer.
    client.Consumed(input.size());
    if (out.received >= expected) return;
    auto read = client.Read(100ms);
    if (!read) {
      if (read.error() != kTimedOut) {
        out.error = read.error();
        return;
      }
      // `began` stands in for a subscriber that never got a message, whose `last` is still the
      // epoch. With reads of 100 ms, the wait ends roughly 1.0 to 1.1 s after the last message;
      // that quiet time does not lower the rate, as RunOnce measures up to `last`.
      if (sent.load() && Clock::now() - std::max(began, out.last) > 1s) return;
      continue;
    }
    if (*read == 0) {
      out.error = "the broker closed the connection";
      return;
    }
  }
}

struct RunResult {
  double deliveredPerSecond = 0;  // over all subscribers
  double publishedPerSecond = 0;  // as the broker took them from the publisher
  std::uint64_t delivered = 0;
  std::uint64_t dropped = 0;
  std::uint64_t outOfOrder = 0;
};

std::expected<RunResult, std::string> RunOnce(std::uint16_t port, std::size_t subscribers,
                                              const Settings& settings, int round) {
  std::vector<Client> subs;
  for (std::size_t i = 0; i < subscribers; ++i) {
    // The round is part of the client id because a broker drops an existing connection when a new
    // one arrives with the same id; no id is used twice, even if an earlier connection is still
    // being torn down.
    auto c = Client::Open(port, fmt::format("bench-{}-sub-{}", round, i));
    if (!c) return std::unexpected(c.error());
    if (auto ok = c->Subscribe(kTopic); !ok) return std::unexpected(ok.error());
    subs.push_back(std::move(*c));
  }
  auto publisher = Client::Open(port, fmt::format("bench-{}-pub", round));
  if (!publisher) return std::unexpected(publisher.error());

  // Every packet encoded before the clock starts; the payload starts with
  // its sequence number, so subscribers can tell the order.
  std::vector<std::uint8_t> stream;
  // Reserved in one go to avoid regrowing a large buffer. By default a packet has 2 bytes of fixed
  // header, 2 of topic length, 14 of topic and 64 of payload, so 82 bytes, and 200,000 of them
  // make 16.4 MB.
  stream.reserve(settings.messages *
                 mqtt::PublishPacketSize(kTopic.size(), mqtt::QoS::kAtMostOnce, settings.payload));
  // Never shorter than the 8-byte sequence number copied into its front below.
  std::string payload(std::max(settings.payload, sizeof(std::uint64_t)), 'p');
  for (std::uint64_t i = 0; i < settings.messages; ++i) {
    // Machine byte order is enough, as the same process reads the number back in Count.
    std::memcpy(payload.data(), &i, sizeof i);
    if (auto ok = mqtt::Encode(mqtt::Publish{std::string(kTopic), mqtt::Payload(payload)}, stream); !ok) {
      return std::unexpected(ok.error().message);
    }
  }

  std::atomic<bool> sent = false;
  // Sized before the threads start: each reader writes only its own element, and the vector must
  // not move while they hold references into it.
  std::vector<Counted> counted(subscribers);
  Clock::time_point start;
  Clock::time_point sentAt;
  std::string sendError;
  {
    // Leaving this block joins the readers, so `counted` is complete and needs no lock afterwards.
    // The variables they share are declared outside it and therefore outlive them.
    std::vector<std::jthread> readers;
    for (std::size_t i = 0; i < subscribers; ++i) {
      readers.emplace_back([&, i] { Count(subs[i], settings.messages, sent, counted[i]); });
    }
    start = Clock::now();
    if (auto ok = publisher->socket().SendAll(stream); !ok) sendError = ok.error();
    // SendAll returns when the kernel has taken the last bytes, so a small rest may still lie in
    // the socket buffers at this moment.
    sentAt = Clock::now();
    // Set after a failed send as well; without it the readers would wait for the missing messages
    // and the join would not end.
    sent = true;
  }
  if (!sendError.empty()) return std::unexpected(sendError);

  RunResult result;
  // The clock stops at the last message of the slowest subscriber. Starting from `start` makes the
  // time 0 when nothing arrived, and the rate is then reported as 0.
  Clock::time_point last = start;
  for (const auto& c : counted) {
    if (!c.error.empty()) return std::unexpected(c.error);
    result.delivered += c.received;
    result.outOfOrder += c.outOfOrder;
    last = std::max(last, c.last);
  }
  // Each subscriber should get each message: 10 subscribers and 200,000 messages make 2,000,000,
  // so 1,990,000 delivered means 10,000 dropped.
  result.dropped = subscribers * settings.messages - result.delivered;
  std::chrono::duration<double> took = last - start;
  std::chrono::duration<double> sending = sentAt - start;
  result.deliveredPerSecond = took.count() > 0 ? static_cast<double>(result.delivered) / took.count() : 0;
  result.publishedPerSecond = static_cast<double>(settings.messages) / std::max(sending.count(), 1e-9);

  (void)publisher->Send(mqtt::Disconnect{});
  // The figures are already computed, so a failed goodbye is ignored.
  for (auto& s : subs) (void)s.Send(mqtt::Disconnect{});
  return result;
}

// ---------------------------------------------------------------- the brokers

bool SameSecret(std::string_view given, std::string_view expected) {
  // The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both
  // sides. Its running time does not depend on where the contents differ.
  return given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

// The broker as the hub's ipcServer service sets it up (see
// hub/runtime/ipc/server/server.cpp): its observer, its credential check,
// the other options at their defaults; only the port is left to the system.
std::unique_ptr<mqtt::Broker> StartOurs() {
  mqtt::BrokerOptions options;
  options.listen_address = "127.0.0.1:0";
  options.observer = std::make_shared<hub::ipc::server::Hook>();
  options.authenticate = [user = std::string(kUser),
                          password = std::string(kPassword)](const mqtt::Credentials& c) {
    // The single & evaluates both comparisons even when the user name is wrong. A missing name or
    // password counts as empty, which does not match the non-empty expected values.
    return SameSecret(c.user_name.value_or(""), user) & SameSecret(c.password.value_or(""), password);
  };
  options.log = [](mqtt::LogLevel level, std::string_view text) {
    if (level == mqtt::LogLevel::kError) std::fprintf(stderr, "bus: %.*s\n", int(text.size()), text.data());
  };
  auto broker = std::make_unique<mqtt::Broker>(std::move(options));
  if (auto started = broker->Start(); !started) {
    std::fprintf(stderr, "cannot start the bus broker: %s\n", started.error().message.c_str());
    // The reason is already printed; Main only has to stop on the null pointer.
    return nullptr;
  }
  return broker;
}

std::expected<pid_t, std::string> Spawn(const std::vector<std::string>& args, const fs::path& output) {
  std::vector<char*> argv;
  // The pointers borrow the strings in `args`, which outlive the call; posix_spawn wants non-const
  // pointers but does not write through them.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Must follow the opening of descriptor 1: the actions run in order, and this one sends stderr
  // to the same file.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  // Does not search PATH, so args[0] has to be a path. The error comes back as the return value,
  // not in errno. After success the caller has to wait for the child.
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(fmt::format("cannot start {}: {}", args[0], std::strerror(rc)));
  return pid;
}

// A file that cannot be opened gives an empty string, which leaves the messages built from it
// without a detail.
std::string ReadText(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Debian's mosquitto in a folder of its own, as the current user, with the
// same credentials required; stopped and removed with the object.
class Mosquitto {
 public:
  ~Mosquitto() {
    // The guard matters: kill with a pid of -1 would signal every process the user may signal. The
    // wait after it lets mosquitto finish before its folder is removed.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    // The overload with an error code keeps remove_all from throwing out of the destructor.
    std::error_code ignored;
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
  }

  std::expected<void, std::string> Start(const Settings& settings) {
    std::string pattern = (fs::temp_directory_path() / "bench-ipc-XXXXXX").string();
    // mkdtemp replaces the XXXXXX inside `pattern` itself, so the string holds the real path
    // afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected("mkdtemp failed");
    // Stored at once, so that the destructor removes the folder even when a later step fails.
    dir_ = pattern;
    auto passwords = dir_ / "passwords";
    // -c creates the password file and -b takes the password from the command line instead of
    // asking for it. The program has to finish before mosquitto starts, as mosquitto reads this
    // file.
    auto made = Spawn({settings.mosquittoPasswd, "-b", "-c", passwords.string(), std::string(kUser),
                       std::string(kPassword)},
                      dir_ / "passwd.log");
    if (!made) return std::unexpected(made.error());
    int status = 0;
    ::waitpid(*made, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      return std::unexpected("mosquitto_passwd failed: " + ReadText(dir_ / "passwd.log"));
    }
    auto port = FreePort();
    if (!port) return std::unexpected(port.error());
    port_ = *port;
    std::string user = "mosquitto";
    if (const char* name = std::getenv("USER"); name != nullptr && *name != '\0') user = name;
    // The effective user decides over USER, which may still name another account when the program
    // runs as root.
    if (::geteuid() == 0) user = "root";
    std::ofstream conf(dir_ / "mosquitto.conf");
    // Its defaults otherwise, as Debian ships it; only what would make it
    // differ from the bus is set: no persistence file, no per-connection
    // log lines, the same credentials, the current user (as root it would
    // switch to the user "mosquitto").
    conf << "listener " << port_ << " 127.0.0.1\n"
         << "allow_anonymous false\n"
         << "password_file " << passwords.string() << "\n"
         << "persistence false\n"
         << "log_dest stderr\n"
         << "log_type error\n"
         << "log_type warning\n"
         << "user " << user << "\n";
    if (settings.mosquittoNoDelay) conf << "set_tcp_nodelay true\n";
    // Closing writes out the buffered text before mosquitto opens the file.
    conf.close();
    auto pid = Spawn({settings.mosquitto, "-c", (dir_ / "mosquitto.conf").string()}, dir_ / "mosquitto.log");
    if (!pid) return std::unexpected(pid.error());
    pid_ = *pid;
    // Tries every 20 ms for up to 5 s. The exit check comes first, so a mosquitto that ended at
    // once is reported with its log instead of using up the whole time.
    for (auto deadline = Clock::now() + 5s; Clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // waitpid has already collected the process; clearing the pid keeps the destructor from
        // signalling a number the system may have given to another process.
        pid_ = -1;
        return std::unexpected("mosquitto ended: " + ReadText(dir_ / "mosquitto.log"));
      }
      // Only a probe: the temporary socket closes again as soon as the connection has succeeded.
      if (Socket::Connect(port_)) return {};
    }
    return std::unexpected("mosquitto does not listen: " + ReadText(dir_ / "mosquitto.log"));
  }

  std::uint16_t port() const { return port_; }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// ---------------------------------------------------------------- report

std::string CpuModel() {
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("model name")) {
      auto colon = line.find(':');
      // Skips the colon and the blank after it; only the first core's entry is used.
      if (colon != std::string::npos) return line.substr(colon + 2);
    }
  }
  return "unknown CPU";
}

// Other programs competing for the cores change every figure: shown with them.
std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return in ? fmt::format("{} {} {}", one, five, fifteen) : "unknown";
}

// Takes a copy because it sorts, so the caller's list keeps the order of the runs. {5, 1, 3} gives
// 3, {4, 1, 3, 2} gives (2 + 3) / 2 = 2.5, and an empty list 0.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  if (values.empty()) return 0;
  std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// One broker at one subscriber count: the rates are kept per run for the median and the spread,
// the counts are added up over the runs.
struct Summary {
  std::vector<double> delivered;
  std::vector<double> published;
  std::uint64_t dropped = 0;
  std::uint64_t outOfOrder = 0;
};

int Main(const Settings& settings) {
  struct Target {
    std::string name;
    std::uint16_t port;
  };
  std::vector<Target> targets;
  std::unique_ptr<mqtt::Broker> ours;
  // Declared even when it is not wanted; without Start its destructor does nothing. When both
  // brokers are measured, both stay up for the whole benchmark, so each is idle while the other is
  // under load.
  Mosquitto mosquitto;
  if (settings.brokers != "mosquitto") {
    ours = StartOurs();
    if (!ours) return 1;
    // The bus goes in first: with two targets, the ratio below takes summaries[0] as the bus and
    // summaries[1] as mosquitto.
    targets.push_back({"bus", ours->Port()});
  }
  if (settings.brokers != "ours") {
    if (auto started = mosquitto.Start(settings); !started) {
      std::fprintf(stderr, "cannot start mosquitto: %s\n", started.error().c_str());
      return 1;
    }
    targets.push_back({"mosquitto", mosquitto.port()});
  }

  fmt::print(
      "IPC bus load: 1 publisher, {} subscriber(s), QoS 0, {}-byte payloads, {} messages a run, "
      "median of {} runs\n",
      fmt::join(settings.subscribers, " or "), settings.payload, settings.messages, settings.repeat);
  fmt::print("machine: {} cores, {}; load average before: {}\n\n", std::thread::hardware_concurrency(),
             CpuModel(), LoadAverage());
  fmt::print("{:>11}  {:<10} {:>14} {:>16} {:>14} {:>9}  {}\n", "subscribers", "broker", "delivered/s",
             "per subscriber/s", "published/s", "dropped", "delivered/s of the runs");
  // Counts on over subscriber counts, repeats and brokers, which keeps the client ids of the runs
  // apart.
  int round = 0;
  for (std::size_t n : settings.subscribers) {
    std::vector<Summary> summaries(targets.size());
    // Alternating brokers run after run spreads any drift of the machine
    // over both.
    for (int r = 0; r < settings.repeat; ++r) {
      for (std::size_t t = 0; t < targets.size(); ++t) {
        auto result = RunOnce(targets[t].port, n, settings, ++round);
        if (!result) {
          // One failed run ends the benchmark, so no median is formed from fewer runs than
          // announced.
          std::fprintf(stderr, "%s, %zu subscriber(s): %s\n", targets[t].name.c_str(), n,
                       result.error().c_str());
          return 1;
        }
        // Progress goes to stderr, so that stdout holds only the report and can be redirected on
        // its own.
        std::fprintf(
            stderr, "%s, %zu subscriber(s), run %d: %.0f delivered/s, %.2f%% dropped\n",
            targets[t].name.c_str(), n, r + 1, result->deliveredPerSecond,
            100.0 * static_cast<double>(result->dropped) / static_cast<double>(n * settings.messages));
        summaries[t].delivered.push_back(result->deliveredPerSecond);
        summaries[t].published.push_back(result->publishedPerSecond);
        summaries[t].dropped += result->dropped;
        summaries[t].outOfOrder += result->outOfOrder;
      }
    }
    for (std::size_t t = 0; t < targets.size(); ++t) {
      const auto& s = summaries[t];
      double delivered = Median(s.delivered);
      // Iterators into s.delivered, which is not empty because --repeat is at least 1.
      auto [low, high] = std::minmax_element(s.delivered.begin(), s.delivered.end());
      // The drop rate covers the runs together: 10 subscribers, 200,000 messages and 3 runs make
      // 6,000,000 expected, so 30,000 dropped are 0.50%.
      fmt::print("{:>11}  {:<10} {:>14.0f} {:>16.0f} {:>14.0f} {:>8.2f}%  {:.0f} to {:.0f}\n", n,
                 targets[t].name, delivered, delivered / static_cast<double>(n), Median(s.published),
                 100.0 * static_cast<double>(s.dropped) /
                     static_cast<double>(n * settings.messages * static_cast<std::size_t>(settings.repeat)),
                 *low, *high);
      if (s.outOfOrder > 0) fmt::print("{:>11}  {:<10} {} messages out of order\n", "", "", s.outOfOrder);
    }
    // Compares the medians; above 1 the bus delivered more per second.
    if (targets.size() == 2) {
      fmt::print("{:>11}  ratio bus/mosquitto: {:.2f}\n", "",
                 Median(summaries[0].delivered) / Median(summaries[1].delivered));
    }
  }
  fmt::print("\nload average after: {}\n", LoadAverage());
  return 0;
}

}  // namespace bench::ipc

int main(int argc, char** argv) {
  bench::ipc::Settings settings;
  CLI::App app{"Messages per second through the IPC bus broker and mosquitto"};
  app.add_option("--messages", settings.messages, "messages the publisher sends in one run")
      ->check(CLI::Range(1, 100'000'000));
  // The lower limit of 8 is the size of the sequence number at the front of each payload.
  app.add_option("--payload", settings.payload, "payload bytes of each message")->check(CLI::Range(8, 65536));
  // Takes a list such as 1,10,50, which replaces the default counts; the range applies to each
  // number.
  app.add_option("--subscribers", settings.subscribers, "subscriber counts to measure")
      ->delimiter(',')
      ->check(CLI::Range(1, 1000));
  app.add_option("--repeat", settings.repeat, "runs of each measurement")->check(CLI::Range(1, 100));
  app.add_option("--brokers", settings.brokers, "both, ours or mosquitto")
      ->check(CLI::IsMember({"both", "ours", "mosquitto"}));
  app.add_option("--mosquitto", settings.mosquitto, "the mosquitto program");
  app.add_option("--mosquitto-passwd", settings.mosquittoPasswd, "the mosquitto_passwd program");
  app.add_flag("--mosquitto-nodelay", settings.mosquittoNoDelay,
               "mosquitto sets TCP_NODELAY on its connections, as the bus does");
  // Returns from main by itself for --help or an invalid option, so the benchmark starts only with
  // checked settings.
  CLI11_PARSE(app, argc, argv);
  return bench::ipc::Main(settings);
}
