#include "lwm2m-server/internal/app/lwm2m/server/listener.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace lwm2m::server {
namespace {

using namespace std::chrono_literals;

constexpr const char* kID = "0c9a3c43-5b35-4d55-9fd8-4e6a8a3b8c2d";
constexpr const char* kKey = "device-secret-psk";

// A free UDP port on the loopback network.
std::uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A DTLS 1.2 PSK client over OpenSSL, driven step by step: it can stop in
// the middle of a handshake and go on later.
class DtlsClient {
 public:
  DtlsClient(std::uint16_t port, std::string identity, std::string key, const char* from = "127.0.0.1")
      : identity_(std::move(identity)), key_(std::move(key)) {
    ctx_ = SSL_CTX_new(DTLS_client_method());
    SSL_CTX_set_cipher_list(ctx_, "PSK-AES128-CCM8");
    SSL_CTX_set_psk_client_callback(ctx_, &DtlsClient::Psk);
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof server);
    ssl_ = SSL_new(ctx_);
    SSL_set_app_data(ssl_, this);
    SSL_set_options(ssl_, SSL_OP_NO_QUERY_MTU);
    SSL_set_mtu(ssl_, 1200);
    BIO* bio = BIO_new(Method());
    BIO_set_data(bio, this);
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl_, bio, bio);
    SSL_set_connect_state(ssl_);
  }
  ~DtlsClient() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    ::close(fd_);
  }

  // Hello, the cookie exchange, and the server's flight in: the server now
  // holds a handshake under way. Nothing of that flight is read yet.
  bool Begin() {
    pauseAfterWrites_ = 2;
    SSL_do_handshake(ssl_);  // the first hello, and on a quick peer the cookie and the hello again
    if (sent_ < 2) {
      if (!Readable(2s)) return false;
      SSL_do_handshake(ssl_);
    }
    return sent_ == 2 && Readable(2s);
  }

  // Runs the handshake to its end; false when it did not end in time.
  bool Finish(std::chrono::milliseconds within = 2s) {
    pauseAfterWrites_ = 0;
    auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
      int r = SSL_do_handshake(ssl_);
      if (r == 1) return true;
      int err = SSL_get_error(ssl_, r);
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return false;
      if (!Readable(100ms)) DTLSv1_handle_timeout(ssl_);
    }
    return false;
  }

  // One CoAP message over the session.
  bool Send(const std::string& message) {
    return SSL_write(ssl_, message.data(), static_cast<int>(message.size())) == static_cast<int>(message.size());
  }
  // The next CoAP message that comes within the time, whole.
  std::optional<std::string> ReadMessage(std::chrono::milliseconds within = 2s) {
    auto deadline = std::chrono::steady_clock::now() + within;
    char buf[1500];
    while (std::chrono::steady_clock::now() < deadline) {
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n > 0) return std::string(buf, static_cast<std::size_t>(n));
      Readable(100ms);
    }
    return std::nullopt;
  }

  // The payload of the next CoAP message that comes within the time.
  std::optional<std::string> ReadPayload(std::chrono::milliseconds within = 2s) {
    auto deadline = std::chrono::steady_clock::now() + within;
    char buf[1500];
    while (std::chrono::steady_clock::now() < deadline) {
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n > 0) {
        std::string message(buf, static_cast<std::size_t>(n));
        std::size_t marker = message.find('\xff');
        return marker == std::string::npos ? std::string() : message.substr(marker + 1);
      }
      Readable(100ms);
    }
    return std::nullopt;
  }

  // Reads what comes within the time; true once the peer closed the session.
  bool ClosedByPeer(std::chrono::milliseconds within = 2s) {
    auto deadline = std::chrono::steady_clock::now() + within;
    char buf[1500];
    while (std::chrono::steady_clock::now() < deadline) {
      SSL_read(ssl_, buf, sizeof buf);
      if (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) return true;
      Readable(100ms);
    }
    return false;
  }

  bool PeerClosed() { return (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) != 0; }
  void SetSession(SSL_SESSION* session) { SSL_set_session(ssl_, session); }
  SSL_SESSION* Session() { return SSL_get1_session(ssl_); }
  bool Reused() { return SSL_session_reused(ssl_) == 1; }
  void Close() { SSL_shutdown(ssl_); }

 private:
  // Datagrams on the socket, with a pause in reading on demand (so that a
  // handshake can stop where the test wants it).
  static BIO_METHOD* Method() {
    static BIO_METHOD* method = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "test datagrams");
      BIO_meth_set_write(m, [](BIO* b, const char* data, int len) -> int {
        auto* self = static_cast<DtlsClient*>(BIO_get_data(b));
        ++self->sent_;
        ssize_t n = ::send(self->fd_, data, static_cast<std::size_t>(len), 0);
        return static_cast<int>(n);
      });
      BIO_meth_set_read(m, [](BIO* b, char* data, int len) -> int {
        auto* self = static_cast<DtlsClient*>(BIO_get_data(b));
        BIO_clear_retry_flags(b);
        if (self->pauseAfterWrites_ != 0 && self->sent_ >= self->pauseAfterWrites_) {
          BIO_set_retry_read(b);
          return -1;
        }
        ssize_t n = ::recv(self->fd_, data, static_cast<std::size_t>(len), 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(b);
        return static_cast<int>(n);
      });
      BIO_meth_set_ctrl(m, [](BIO*, int cmd, long, void*) -> long {
        return cmd == BIO_CTRL_FLUSH || cmd == BIO_CTRL_DGRAM_SET_CONNECTED ? 1 : 0;
      });
      return m;
    }();
    return method;
  }

  static unsigned Psk(SSL* ssl, const char*, char* identity, unsigned maxIdentity, unsigned char* psk,
                      unsigned maxPsk) {
    auto* self = static_cast<DtlsClient*>(SSL_get_app_data(ssl));
    if (self->identity_.size() + 1 > maxIdentity || self->key_.size() > maxPsk) return 0;
    std::memcpy(identity, self->identity_.c_str(), self->identity_.size() + 1);
    std::memcpy(psk, self->key_.data(), self->key_.size());
    return static_cast<unsigned>(self->key_.size());
  }

  bool Readable(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
  }

  std::string identity_, key_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  int sent_ = 0;
  int pauseAfterWrites_ = 0;
};

// A listener that knows one device; it notes the client ids it gives.
class ListenerTest : public ::testing::Test {
 protected:
  void Start(std::size_t perAddress = 32, std::size_t total = 1024) {
    ListenerOptions o;
    o.host = "127.0.0.1";
    o.port = std::to_string(port_);
    o.halfOpenPerAddress = perAddress;
    o.halfOpenTotal = total;
    o.maxAnswer = maxAnswer_;
    o.psk = [](std::string_view identity) -> std::expected<std::string, std::string> {
      if (identity == kID) return kKey;
      return std::unexpected("record not found");
    };
    o.onNewConn = [this](std::string_view identity) -> std::optional<std::string> {
      std::lock_guard lock(mu_);
      ids_.emplace_back(identity);
      if (identity.empty()) return std::nullopt;
      return std::string(identity);
    };
    o.handle = [this](const IncomingRequest& request) {
      std::lock_guard lock(mu_);
      if (request.conn) conn_ = request.conn;
      payloads_.push_back(request.payload);
      if (request.code == app::code::kPOST && request.path == "/rd") return Answer{app::code::kCreated, {"rd", kID}};
      return Answer{};
    };
    o.onClose = [this](const std::string& id, std::shared_ptr<app::Conn>) {
      std::lock_guard lock(mu_);
      closed_.push_back(id);
    };
    listener_ = std::make_unique<Listener>(std::move(o));
    ASSERT_TRUE(listener_->Start());
  }

  std::vector<std::string> Ids() {
    std::lock_guard lock(mu_);
    return ids_;
  }

  std::uint16_t port_ = FreePort();
  std::size_t maxAnswer_ = ListenerOptions{}.maxAnswer;
  std::mutex mu_;
  std::vector<std::string> ids_;
  std::shared_ptr<app::Conn> conn_;
  std::vector<std::string> closed_;
  std::vector<std::string> payloads_;  // of the requests handled
  std::unique_ptr<Listener> listener_;  // last: its thread stops before what its hooks use goes
};

TEST_F(ListenerTest, HandshakesUnderWayAreBoundedOldestFirst) {
  struct Case {
    const char* name;
    std::size_t perAddress, total;
    std::vector<const char*> sources;  // one handshake each, in order
    std::vector<bool> finishes;        // whether each can still finish
  } cases[] = {
      {"per address", 3, 1024, {"127.0.0.1", "127.0.0.1", "127.0.0.2", "127.0.0.1", "127.0.0.1"},
       {false, true, true, true, true}},
      {"in all", 32, 3, {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.2"}, {false, true, true, true}},
  };
  for (const auto& c : cases) {
    port_ = FreePort();
    Start(c.perAddress, c.total);
    std::vector<std::unique_ptr<DtlsClient>> clients;
    for (const char* from : c.sources) {
      clients.push_back(std::make_unique<DtlsClient>(port_, kID, kKey, from));
      ASSERT_TRUE(clients.back()->Begin()) << c.name << " " << clients.size();
    }
    for (std::size_t i = 0; i < clients.size(); ++i) {
      EXPECT_EQ(clients[i]->Finish(), c.finishes[i]) << c.name << ": handshake " << i;
    }
    listener_.reset();
  }
}

TEST_F(ListenerTest, ManyHandshakesFromOneAddressLeaveOthersServed) {
  Start();
  std::vector<std::unique_ptr<DtlsClient>> stalled;
  for (int i = 0; i < 40; ++i) {
    stalled.push_back(std::make_unique<DtlsClient>(port_, kID, kKey));
    ASSERT_TRUE(stalled.back()->Begin()) << i;
  }
  DtlsClient other(port_, kID, kKey, "127.0.0.2");
  EXPECT_TRUE(other.Begin());
  EXPECT_TRUE(other.Finish());
  EXPECT_FALSE(stalled.front()->Finish()) << "the oldest of one address is dropped past 32";
  EXPECT_TRUE(stalled.back()->Finish());
}

TEST_F(ListenerTest, SessionsAreNotResumedPastTheKeyLookup) {
  Start();
  DtlsClient first(port_, kID, kKey);
  ASSERT_TRUE(first.Begin());
  ASSERT_TRUE(first.Finish());
  SSL_SESSION* session = first.Session();
  ASSERT_NE(session, nullptr);
  first.Close();
  DtlsClient again(port_, kID, kKey);
  again.SetSession(session);
  SSL_SESSION_free(session);
  ASSERT_TRUE(again.Begin());
  ASSERT_TRUE(again.Finish());
  EXPECT_FALSE(again.Reused()) << "an abbreviated handshake skips the key lookup";
  for (int i = 0; i < 50 && Ids().size() < 2; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(Ids(), (std::vector<std::string>{kID, kID})) << "every connection has its client id";
}

TEST_F(ListenerTest, ClosingAConnectionEndsTheDevicesSession) {
  Start();
  DtlsClient device(port_, kID, kKey);
  ASSERT_TRUE(device.Begin());
  ASSERT_TRUE(device.Finish());
  // A confirmable GET /rd, to learn the server's side of the connection.
  ASSERT_TRUE(device.Send(std::string("\x40\x01\x12\x34\xb2rd", 7)));
  std::shared_ptr<app::Conn> conn;
  for (int i = 0; i < 100 && !conn; ++i) {
    std::this_thread::sleep_for(20ms);
    std::lock_guard lock(mu_);
    conn = conn_;
  }
  ASSERT_TRUE(conn);
  EXPECT_FALSE(conn->Closed());
  conn->Close();
  EXPECT_TRUE(device.ClosedByPeer()) << "the device is told";
  for (int i = 0; i < 100 && !conn->Closed(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(conn->Closed());
  auto answer = conn->Exchange({.code = app::code::kGET, .path = "/3"}, app::Clock::now() + 1s);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "connection closed");
  std::lock_guard lock(mu_);
  EXPECT_EQ(closed_, std::vector<std::string>{kID}) << "the close hook ran once";
}

TEST_F(ListenerTest, TheResourceListNamesNoDevice) {
  Start();
  DtlsClient device(port_, kID, kKey);
  ASSERT_TRUE(device.Begin());
  ASSERT_TRUE(device.Finish());
  // POST /rd: the location rd/<id> is handed out.
  ASSERT_TRUE(device.Send(std::string("\x40\x02\x12\x34\xb2rd", 7)));
  auto created = device.ReadPayload();
  ASSERT_TRUE(created);
  // GET /.well-known/core
  ASSERT_TRUE(device.Send(std::string("\x40\x01\x12\x35\xbb.well-known\x04" "core", 21)));
  auto links = device.ReadPayload();
  ASSERT_TRUE(links);
  EXPECT_EQ(*links, "</rd>,</>");
  EXPECT_EQ(links->find(kID), std::string::npos);
}

TEST_F(ListenerTest, NothingIsSentPastTheDeadline) {
  Start();
  DtlsClient device(port_, kID, kKey);
  ASSERT_TRUE(device.Begin());
  ASSERT_TRUE(device.Finish());
  ASSERT_TRUE(device.Send(std::string("\x40\x01\x12\x34\xb2rd", 7)));
  std::shared_ptr<app::Conn> conn;
  for (int i = 0; i < 100 && !conn; ++i) {
    std::this_thread::sleep_for(20ms);
    std::lock_guard lock(mu_);
    conn = conn_;
  }
  ASSERT_TRUE(conn);
  auto late = conn->Exchange({.code = app::code::kGET, .path = "/1"}, app::Clock::now() - 1ms);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "context deadline exceeded");
  // The next request is the first the device hears; it answers 2.05.
  auto next = std::async(std::launch::async, [&] {
    return conn->Exchange({.code = app::code::kGET, .path = "/3"}, app::Clock::now() + 5s);
  });
  std::optional<std::string> request;
  while ((request = device.ReadMessage()) && static_cast<unsigned char>((*request)[1]) != app::code::kGET) {
    // the empty ACK of the device's own request
  }
  ASSERT_TRUE(request);
  std::size_t tokenLength = static_cast<unsigned char>((*request)[0]) & 0x0f;
  ASSERT_EQ(request->substr(4 + tokenLength), "\xb1" "3") << "Uri-Path 3, not 1";
  std::string answer = std::string(1, static_cast<char>(0x60 | tokenLength)) + "\x45" +
                       request->substr(2, 2 + tokenLength);
  ASSERT_TRUE(device.Send(answer));
  auto result = next.get();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->code, app::code::kContent);
}

// A device whose answer to a read never ends: every block it is asked for
// comes with 1024 bytes and "more to come" (up to `blocks` blocks when
// set). It serves until the server ends the session or the time is up; the
// count of block requests it saw after `mark` is set tells how long the
// server went on. Each block declares `size2` as the whole size when set.
struct EndlessBlocks {
  DtlsClient& device;
  std::uint32_t blocks = 0;  // 0: without end
  std::uint32_t size2 = 0;  // 0: no Size2 option
  std::atomic<int> requests{0};
  std::atomic<int> afterMark{0};
  std::atomic<bool> mark{false};

  // True when the server ended the session in the time.
  bool Serve(std::chrono::milliseconds within) {
    auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
      auto message = device.ReadMessage(200ms);
      if (device.PeerClosed()) return true;
      if (!message || message->size() < 4 || static_cast<unsigned char>((*message)[1]) != app::code::kGET) continue;
      ++requests;
      if (mark) ++afterMark;
      std::size_t tokenLength = static_cast<unsigned char>((*message)[0]) & 0x0f;
      // The block asked for (Block2, option 23), 0 when none.
      std::uint32_t num = 0;
      std::size_t at = 4 + tokenLength;
      unsigned number = 0;
      while (at < message->size() && static_cast<unsigned char>((*message)[at]) != 0xff) {
        unsigned char byte = static_cast<unsigned char>((*message)[at++]);
        unsigned delta = byte >> 4, length = byte & 0x0f;
        if (delta == 13) delta = 13 + static_cast<unsigned char>((*message)[at++]);
        if (length == 13) length = 13 + static_cast<unsigned char>((*message)[at++]);
        number += delta;
        if (number == 23) {
          std::uint32_t value = 0;
          for (unsigned i = 0; i < length; ++i) value = value << 8 | static_cast<unsigned char>((*message)[at + i]);
          num = value >> 4;
        }
        at += length;
      }
      std::string block2;
      bool more = blocks == 0 || num + 1 < blocks;
      std::uint32_t value = num << 4 | (more ? 0x08 : 0) | 6;  // 1024-byte blocks
      if (value > 0xffff) block2 = {static_cast<char>(value >> 16), static_cast<char>(value >> 8), static_cast<char>(value)};
      else if (value > 0xff) block2 = {static_cast<char>(value >> 8), static_cast<char>(value)};
      else block2 = {static_cast<char>(value)};
      std::string size;  // Size2, option 28, right after Block2
      if (size2 != 0) {
        size = {static_cast<char>(0x54), static_cast<char>(size2 >> 24), static_cast<char>(size2 >> 16),
                static_cast<char>(size2 >> 8), static_cast<char>(size2)};
      }
      std::string answer = std::string(1, static_cast<char>(0x60 | tokenLength)) + "\x45" +
                           message->substr(2, 2 + tokenLength) +
                           static_cast<char>(0xd0 | block2.size()) + static_cast<char>(23 - 13) + block2 + size +
                           "\xff" + std::string(1024, static_cast<char>('a' + num % 26));
      device.Send(answer);
    }
    return false;
  }
};

// A figure of this process's memory from /proc/self/status ("VmRSS",
// "VmHWM", "VmSize", ...), in bytes.
std::uint64_t Memory(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stoull(line.substr(field.size() + 1)) * 1024;
    }
  }
  return 0;
}

// Finds the server's side of a device's session through a request of the
// device's own.
std::shared_ptr<app::Conn> ConnOf(DtlsClient& device, std::mutex& mu, std::shared_ptr<app::Conn>& seen) {
  if (!device.Send(std::string("\x40\x01\x12\x34\xb2rd", 7))) return nullptr;
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(20ms);
    std::lock_guard lock(mu);
    if (seen) return seen;
  }
  return nullptr;
}

TEST_F(ListenerTest, AnAnswerInEndlessBlocksIsCutOff) {
  struct Case {
    const char* name;
    std::chrono::milliseconds deadline;
    std::size_t maxAnswer;
    const char* error;
  } cases[] = {
      // The wait ends first: the blocks still coming are not asked for.
      {"past the deadline", 1500ms, std::size_t{1} << 40, "context deadline exceeded"},
      // The bound ends it well before its deadline.
      {"over the size bound", 20000ms, 64 * 1024, "the answer is too large"},
  };
  for (const auto& c : cases) {
    port_ = FreePort();
    conn_.reset();
    maxAnswer_ = c.maxAnswer;
    Start();
    DtlsClient device(port_, kID, kKey);
    ASSERT_TRUE(device.Begin()) << c.name;
    ASSERT_TRUE(device.Finish()) << c.name;
    auto conn = ConnOf(device, mu_, conn_);
    ASSERT_TRUE(conn) << c.name;
    auto started = app::Clock::now();
    auto read = std::async(std::launch::async, [&] {
      return conn->Exchange({.code = app::code::kGET, .path = "/5/0/0"}, started + c.deadline);
    });
    EndlessBlocks endless{device, 0};
    auto served = std::async(std::launch::async, [&] { return endless.Serve(15s); });
    auto result = read.get();
    endless.mark = true;
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
    EXPECT_LT(app::Clock::now() - started, 10s) << c.name;
    EXPECT_GT(endless.requests.load(), 2) << c.name << ": the device did answer in blocks";
    EXPECT_TRUE(served.get()) << c.name << ": the transfer is ended";
    EXPECT_LT(endless.afterMark.load(), 5) << c.name << ": blocks asked for after the wait ended";
    listener_.reset();
  }
}

TEST_F(ListenerTest, AnAnswerInSomeBlocksComesWhole) {
  Start();
  DtlsClient device(port_, kID, kKey);
  ASSERT_TRUE(device.Begin());
  ASSERT_TRUE(device.Finish());
  auto conn = ConnOf(device, mu_, conn_);
  ASSERT_TRUE(conn);
  EndlessBlocks five{device, 5};
  auto served = std::async(std::launch::async, [&] { return five.Serve(3s); });
  auto result = conn->Exchange({.code = app::code::kGET, .path = "/5/0/0"}, app::Clock::now() + 10s);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->code, app::code::kContent);
  std::string whole;
  for (char c : std::string("abcde")) whole += std::string(1024, c);
  EXPECT_EQ(result->payload, whole);
  EXPECT_FALSE(served.get()) << "the connection stays";
  EXPECT_FALSE(conn->Closed());
}

// A device may declare any whole size in Size2; what the server holds for
// an answer follows what arrives, not the declaration.
TEST_F(ListenerTest, ADeclaredSizeReservesNothing) {
  struct Case {
    const char* name;
    std::uint32_t blocks;
  } cases[] = {
      {"one block", 1},
      {"three blocks", 3},
  };
  for (const auto& c : cases) {
    port_ = FreePort();
    conn_.reset();
    Start();
    DtlsClient device(port_, kID, kKey);
    ASSERT_TRUE(device.Begin()) << c.name;
    ASSERT_TRUE(device.Finish()) << c.name;
    auto conn = ConnOf(device, mu_, conn_);
    ASSERT_TRUE(conn) << c.name;
    EndlessBlocks declared{device, c.blocks, 0xFFFFFFF0};
    auto served = std::async(std::launch::async, [&] { return declared.Serve(3s); });
    std::uint64_t sizeBefore = Memory("VmSize"), peakBefore = Memory("VmHWM");
    auto result = conn->Exchange({.code = app::code::kGET, .path = "/5/0/0"}, app::Clock::now() + 10s);
    std::uint64_t sizeAfter = Memory("VmSize"), peakAfter = Memory("VmHWM");
    EXPECT_LT(sizeAfter, sizeBefore + (256u << 20)) << c.name << ": address space taken for the declared size";
    EXPECT_LT(peakAfter, peakBefore + (256u << 20)) << c.name << ": memory touched for the declared size";
    ASSERT_TRUE(result) << c.name << ": " << result.error();
    std::string whole;
    for (std::uint32_t i = 0; i < c.blocks; ++i) whole += std::string(1024, static_cast<char>('a' + i));
    EXPECT_EQ(result->payload, whole) << c.name;
    EXPECT_FALSE(served.get()) << c.name << ": the connection stays";
    listener_.reset();
  }
}

// A device's own request in blocks reaches the handler whole, whatever
// whole size it declares in Size1.
TEST_F(ListenerTest, ARequestInBlocksComesWhole) {
  Start();
  DtlsClient device(port_, kID, kKey);
  ASSERT_TRUE(device.Begin());
  ASSERT_TRUE(device.Finish());
  // POST /rd, Block1 (27) and Size1 (60) = 0xFFFFFFF0, no token.
  auto block = [](std::uint16_t mid, std::uint8_t num, bool more, std::string_view payload) {
    std::string m = {'\x40', '\x02', static_cast<char>(mid >> 8), static_cast<char>(mid), '\xb2', 'r', 'd',
                     '\xd1', '\x03', static_cast<char>(num << 4 | (more ? 0x08 : 0) | 6),
                     '\xd4', '\x14', '\xff', '\xff', '\xff', '\xf0', '\xff'};
    return m + std::string(payload);
  };
  std::uint64_t sizeBefore = Memory("VmSize");
  std::string first(1024, 'x');
  ASSERT_TRUE(device.Send(block(0x100, 0, true, first)));
  auto answer = device.ReadMessage(3s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(static_cast<unsigned char>((*answer)[1]), 0x5f) << "2.31 Continue";
  ASSERT_TRUE(device.Send(block(0x101, 1, false, "</1/0>,</3/0>")));
  answer = device.ReadMessage(3s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(static_cast<unsigned char>((*answer)[1]), app::code::kCreated);
  EXPECT_LT(Memory("VmSize"), sizeBefore + (256u << 20)) << "address space taken for the declared size";
  std::lock_guard lock(mu_);
  ASSERT_EQ(payloads_.size(), 1u) << "the handler sees the request once, whole";
  EXPECT_EQ(payloads_[0], first + "</1/0>,</3/0>");
}

// Devices that send several requests at once, without waiting for answers,
// get an answer to each: datagrams waiting together are all read.
TEST_F(ListenerTest, RequestsSentTogetherAreAllAnswered) {
  Start();
  constexpr int kDevices = 4;
  constexpr int kEach = 8;
  std::vector<std::unique_ptr<DtlsClient>> devices;
  for (int d = 0; d < kDevices; ++d) {
    devices.push_back(std::make_unique<DtlsClient>(port_, kID, kKey));
    ASSERT_TRUE(devices.back()->Begin()) << d;
    ASSERT_TRUE(devices.back()->Finish()) << d;
  }
  for (int i = 0; i < kEach; ++i) {
    for (auto& device : devices) {
      // A confirmable POST /rd with message id 0x12<i>.
      ASSERT_TRUE(device->Send(std::string("\x40\x02\x12", 3) + static_cast<char>(i) + "\xb2rd"));
    }
  }
  for (std::size_t d = 0; d < devices.size(); ++d) {
    std::set<int> ids;
    for (int i = 0; i < kEach; ++i) {
      auto answer = devices[d]->ReadMessage();
      ASSERT_TRUE(answer) << "device " << d << ", answer " << i;
      ASSERT_GE(answer->size(), 4u);
      EXPECT_EQ(static_cast<unsigned char>((*answer)[1]), app::code::kCreated);
      ids.insert(static_cast<unsigned char>((*answer)[3]));
    }
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kEach)) << "device " << d << ": one answer per request";
  }
  std::lock_guard lock(mu_);
  EXPECT_EQ(payloads_.size(), static_cast<std::size_t>(kDevices * kEach));
}

// A request the device leaves unanswered goes out again once its
// acknowledgement time is over, and the answer to the copy completes it.
TEST_F(ListenerTest, AnUnansweredRequestIsSentAgain) {
  Start();
  DtlsClient device(port_, kID, kKey);
  ASSERT_TRUE(device.Begin());
  ASSERT_TRUE(device.Finish());
  auto conn = ConnOf(device, mu_, conn_);
  ASSERT_TRUE(conn);
  auto read = std::async(std::launch::async, [&] {
    return conn->Exchange({.code = app::code::kGET, .path = "/3"}, app::Clock::now() + 15s);
  });
  auto nextGet = [&]() {
    std::optional<std::string> message;
    while ((message = device.ReadMessage(5s)) && static_cast<unsigned char>((*message)[1]) != app::code::kGET) {
      // the empty ACK of the device's own request
    }
    return message;
  };
  auto first = nextGet();
  ASSERT_TRUE(first);
  auto again = nextGet();
  ASSERT_TRUE(again) << "the request is sent again";
  EXPECT_EQ(*again, *first) << "the same message, with the same id";
  std::size_t tokenLength = static_cast<unsigned char>((*again)[0]) & 0x0f;
  std::string answer = std::string(1, static_cast<char>(0x60 | tokenLength)) + "\x45" +
                       again->substr(2, 2 + tokenLength);
  ASSERT_TRUE(device.Send(answer));
  auto result = read.get();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->code, app::code::kContent);
}

}  // namespace
}  // namespace lwm2m::server
