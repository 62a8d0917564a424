/*
 * Tests the broker from outside its interface: in-process clients call it directly, while outside
 * clients reach it over loopback TCP through hand-written packets, the mosquitto command-line
 * tools and the Paho C++ library. In-process tests build their own Broker with an empty listen
 * address; the others go through a fixture that starts a broker on a system-chosen port and then
 * points the clients at that port. Effects are checked on what clients read back, on recorded
 * observer events, on collected log lines and on messages stored by in-process callbacks. Those
 * records may be filled from broker threads, so they are locked, and tests poll them against a
 * deadline rather than sleeping for a guessed time.
 */
#include "common/mqtt/broker.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <mqtt/client.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/mqtt/codec.hpp"
#include "common/testing/daemon.hpp"

namespace common::mqtt {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using common::testing::Process;
using common::testing::ProcessOptions;
using common::testing::RunProgram;

// Tests the condition before the clock, so `done` runs at least once even with a zero time-out,
// and a condition that turns true during the last 5 ms sleep still counts. `done` runs on the
// calling thread without any lock, so it must do its own locking.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Turns pairs of hex digits into bytes; spaces between pairs are optional, so "30 04" and "3004"
// both give 0x30, 0x04. A pair that does not start with a hex digit makes std::stoul throw, which
// fails the test.
Bytes Hex(std::string_view text) {
  Bytes out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && text[pos] == ' ') ++pos;
    // Trailing spaces end here. Without this check the substring would be empty and std::stoul
    // would throw.
    if (pos >= text.size()) break;
    out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(text.substr(pos, 2)), nullptr, 16)));
    pos += 2;
  }
  return out;
}

// Resident memory of this process, which runs the broker.
std::size_t ResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The kernel reports the figure in kB after some padding. std::stoul skips the leading blanks
    // and stops at the unit, so "VmRSS:   1234 kB" gives 1234 * 1024 = 1263616 bytes.
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

// An encoding error is recorded as a test failure but does not stop the test; the caller gets an
// empty vector, which Send accepts without writing anything.
Bytes Wire(const Packet& packet) {
  auto bytes = Encode(packet);
  EXPECT_TRUE(bytes) << bytes.error().message;
  return bytes ? *bytes : Bytes{};
}

// In MQTT a keep-alive of 0 switches the idle time-out off, so with the default a test may leave
// its client silent for as long as it likes.
Connect MakeConnect(std::string client_id, bool clean = true, std::uint16_t keep_alive = 0) {
  Connect c;
  c.client_id = std::move(client_id);
  c.clean_session = clean;
  c.keep_alive = keep_alive;
  return c;
}

// A client that speaks MQTT byte by byte, to send what real clients never do.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Must come before connect, because the receive window offered to the peer is settled from the
    // buffer size during the TCP handshake. A small buffer makes the broker's writes back up after
    // little data, which the slow-subscriber tests need.
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A refused connection is only recorded, since a constructor cannot use ASSERT; later sends
    // and reads on this client then fail as well.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    EXPECT_TRUE(connected_) << "cannot connect to port " << port;
  }
  // Closes the socket without sending DISCONNECT, so a client going out of scope looks to the
  // broker like a dropped connection. The will and resend tests rely on this.
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // Blocks while the kernel's send buffer is full, and returns false once the connection is gone.
  // The loop is needed because send may take only part of the bytes.
  bool Send(const Bytes& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      // MSG_NOSIGNAL turns a write to a connection the broker has closed into an error result;
      // otherwise SIGPIPE would kill the whole test process.
      ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }
  bool Send(const Packet& packet) { return Send(Wire(packet)); }

  // The next packet, or nothing after the time-out or when the connection ends.
  std::optional<Packet> Read(std::chrono::milliseconds timeout = 5s) {
    // Fixed once, so a packet that trickles in over several Fill calls still has to be complete
    // within a single time-out.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      std::span<const std::uint8_t> input(buffer_.data() + offset_, buffer_.size() - offset_);
      auto next = decoder_.Next(input);
      // Whatever Next leaves in `input` is still unread: with 10 bytes buffered and 6 left over,
      // the offset becomes 4.
      offset_ = buffer_.size() - input.size();
      if (!next) {
        ADD_FAILURE() << "broker sent a malformed packet: " << next.error().message;
        return std::nullopt;
      }
      // The result has two layers: the outer one holds either an error or a value, and the value
      // is empty while the packet is still incomplete. Because this comes before Fill, packets
      // that arrived ahead of a close can still be read after it.
      if (*next) return std::move(**next);
      if (!Fill(deadline)) return std::nullopt;
    }
  }

  // Connects and expects CONNACK accepted; returns its session-present flag.
  bool Handshake(const Connect& connect) {
    EXPECT_TRUE(Send(connect));
    auto ack = Read();
    EXPECT_TRUE(ack && std::holds_alternative<ConnAck>(*ack)) << "no CONNACK for " << connect.client_id;
    // ASSERT macros need a function returning void, so the missing reply is reported by the EXPECT
    // above and the function leaves here, before std::get would throw on an empty or different
    // packet.
    if (!ack || !std::holds_alternative<ConnAck>(*ack)) return false;
    EXPECT_EQ(std::get<ConnAck>(*ack).return_code, ConnectReturnCode::kAccepted);
    return std::get<ConnAck>(*ack).session_present;
  }

  // Takes the very next packet for the SUBACK, so nothing else may be on its way to this client
  // when it is called. Once it returns, the test can publish and expect the message to arrive.
  void SubscribeTo(std::string filter, QoS qos = QoS::kAtMostOnce, std::uint16_t id = 1) {
    // A failing ASSERT leaves only this helper; the calling test carries on, already marked as
    // failed.
    ASSERT_TRUE(Send(Subscribe{id, {{std::move(filter), qos}}}));
    auto ack = Read();
    ASSERT_TRUE(ack && std::holds_alternative<SubAck>(*ack));
    EXPECT_EQ(std::get<SubAck>(*ack).packet_id, id);
  }

  // Whether the connection still answers a PINGREQ.
  bool Alive() {
    if (!Send(PingReq{})) return false;
    for (;;) {
      // Packets other than PINGRESP are read and thrown away, so messages a test still wants to
      // check have to be read before calling Alive.
      auto packet = Read();
      if (!packet) return false;
      if (std::holds_alternative<PingResp>(*packet)) return true;
    }
  }

  // True when the broker ends the connection within the time-out; anything it
  // still sends is skipped.
  bool WaitClosed(std::chrono::milliseconds timeout = 5s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Fill returns false for a time-out as well as for a close, hence the answer comes from
    // closed_ and not from the loop ending.
    while (Fill(deadline)) {
    }
    return closed_;
  }

 private:
  // Waits for one batch of bytes and appends it to buffer_. True means that new bytes arrived;
  // false means the deadline passed, poll failed or the connection ended, and only the last of
  // these sets closed_.
  bool Fill(std::chrono::steady_clock::time_point deadline) {
    if (closed_) return false;
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cast above rounds toward zero, so 0.9 ms left counts as 0 and ends the wait. The check
    // also keeps a negative value from poll, which would take it as an order to wait without
    // limit.
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    std::uint8_t chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    // Zero is an orderly close by the peer and a negative result an error such as a reset; both
    // count as the broker having ended the connection.
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    // The buffer is emptied only when the decoder has taken all of it; clearing earlier would lose
    // the start of a packet that is still unread.
    if (offset_ == buffer_.size()) {
      buffer_.clear();
      offset_ = 0;
    }
    buffer_.insert(buffer_.end(), chunk, chunk + n);
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  // Once set, Fill leaves the socket alone, but packets already in buffer_ can still be decoded by
  // Read.
  bool closed_ = false;
  Decoder decoder_;
  Bytes buffer_;
  // Start of the unread part of buffer_; what lies before it has been consumed by the decoder. It
  // stays between 0 and buffer_.size().
  std::size_t offset_ = 0;
};

// Turns each callback into a line of text and keeps the lines in order of arrival. Tests compare
// whole lines, so a change to a format string here has to be made in their expectations too. The
// mutex is needed because callbacks arrive from I/O threads and from publishing threads at the
// same time.
class RecordingObserver : public BrokerObserver {
 public:
  void OnStarted() override { Add("started"); }
  void OnConnect(std::string_view client_id) override { Add(fmt::format("connect {}", client_id)); }
  void OnDisconnect(std::string_view client_id, std::string_view error, bool expire) override {
    // The brackets make an empty error visible: a client that sent DISCONNECT gives "disconnect
    // paho-sub [] expire=true".
    Add(fmt::format("disconnect {} [{}] expire={}", client_id, error, expire));
  }
  void OnSubscribed(std::string_view client_id, std::span<const TopicSubscription> requested,
                    std::span<const std::uint8_t> codes) override {
    // Writes one line for each filter in the SUBSCRIBE, paired with the return code at the same
    // index, so `codes` must be at least as long as `requested`. Filters "w/#" and "x" with codes
    // 1 and 0 give two lines, ending in "w/# 1" and "x 0".
    for (std::size_t i = 0; i < requested.size(); ++i) {
      Add(fmt::format("subscribed {} {} {}", client_id, requested[i].filter, codes[i]));
    }
  }
  void OnUnsubscribed(std::string_view client_id, std::span<const std::string> filters) override {
    for (const auto& filter : filters) Add(fmt::format("unsubscribed {} {}", client_id, filter));
  }
  void OnPublish(std::string_view client_id, std::string_view topic, const Payload& payload) override {
    // Records the size of the payload and not its text: "abc" shows up as 3.
    Add(fmt::format("publish {} {} {}", client_id, topic, payload.size()));
  }
  void OnPublished(std::string_view client_id, std::string_view topic, const Payload& payload) override {
    Add(fmt::format("published {} {} {}", client_id, topic, payload.size()));
  }

  // Matches the complete line, unlike the fixture's Logged, which looks for a part of one.
  bool Has(const std::string& event) const {
    std::lock_guard lock(mutex_);
    return std::find(events_.begin(), events_.end(), event) != events_.end();
  }
  // Lines are not removed, so an event recorded before the call satisfies the wait at once. To
  // wait for a repeat of the same event, a test would need a line that differs.
  bool WaitFor(const std::string& event, std::chrono::milliseconds timeout = 5s) const {
    return WaitUntil([&] { return Has(event); }, timeout);
  }
  std::vector<std::string> Events() const {
    // The copy is made under the lock, so the caller can compare it while broker threads go on
    // adding events.
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  void Add(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }

  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

// Messages an in-process subscription received, from whatever thread.
class Inbox {
 public:
  SubscribeCallback Callback() {
    // The lambda keeps a pointer to this Inbox, which therefore has to stay alive and in place for
    // as long as the broker may call it. Topic and payload are copied into strings because both
    // are only borrowed for the call.
    return [this](std::string_view topic, const Payload& payload) {
      std::lock_guard lock(mutex_);
      messages_.emplace_back(std::string(topic), std::string(payload.text()));
    };
  }
  std::vector<std::pair<std::string, std::string>> Messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  std::size_t Count() const {
    std::lock_guard lock(mutex_);
    return messages_.size();
  }
  bool WaitForCount(std::size_t n, std::chrono::milliseconds timeout = 5s) const {
    // Satisfied by n messages or more; a test that cares about surplus messages has to check the
    // exact list or count afterwards.
    return WaitUntil([&] { return Count() >= n; }, timeout);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> messages_;
};

// Tests with outside clients call StartBroker first, since port_, Url and Mosquitto are of no use
// before it. Tests of in-process clients leave broker_ null and make a local Broker instead.
class BrokerTest : public ::testing::Test {
 protected:
  // The broker logs into members of the fixture while it stops.
  void TearDown() override { broker_.reset(); }

  // Takes limits, time-outs and the authentication callback from the caller but replaces the
  // address, log and observer with the fixture's own. Its ASSERTs leave only this function, not
  // the test.
  void StartBroker(BrokerOptions options = {}) {
    // Port 0 lets the system choose a free one, so several test runs on the same machine do not
    // collide.
    options.listen_address = "127.0.0.1:0";
    options.log = [this](LogLevel, std::string_view text) {
      // Log lines may come from I/O threads while the test thread is searching logs_.
      std::lock_guard lock(log_mutex_);
      logs_.emplace_back(text);
    };
    options.observer = observer_;
    broker_ = std::make_unique<Broker>(std::move(options));
    auto started = broker_->Start();
    ASSERT_TRUE(started) << started.error().message;
    port_ = broker_->Port();
    ASSERT_NE(port_, 0);
  }

  bool Logged(std::string_view text) const {
    std::lock_guard lock(log_mutex_);
    for (const auto& line : logs_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::string Url() const { return fmt::format("tcp://127.0.0.1:{}", port_); }

  ProcessOptions Mosquitto(const char* program, std::vector<std::string> args) {
    args.insert(args.begin(), {"-h", "127.0.0.1", "-p", std::to_string(port_)});
    ProcessOptions options;
    options.program = program;
    options.args = std::move(args);
    return options;
  }

  // Shared with the broker; the fixture's own reference keeps the events readable after Stop.
  std::shared_ptr<RecordingObserver> observer_ = std::make_shared<RecordingObserver>();
  // Declared before log_mutex_ and logs_, so left to itself it would be destroyed after them,
  // while its log callback still uses both. That is why TearDown resets it first.
  std::unique_ptr<Broker> broker_;
  std::uint16_t port_ = 0;
  mutable std::mutex log_mutex_;
  std::vector<std::string> logs_;
};

// ---------------------------------------------------------------- in-process clients

TEST_F(BrokerTest, InProcessDeliveryRunsOnThePublishersThreadBeforePublishReturns) {
  // Start is not called: in-process clients need neither a listener nor I/O threads.
  Broker broker(BrokerOptions{.listen_address = ""});
  std::vector<std::string> seen;
  std::thread::id callbackThread;
  ASSERT_TRUE(broker.Subscribe("dm/device/+/server", 1, [&](std::string_view topic, const Payload& payload) {
    callbackThread = std::this_thread::get_id();
    seen.push_back(fmt::format("{} {}", topic, payload.text()));
  }));
  ASSERT_TRUE(broker.Publish("dm/device/abc/server", Payload::Copy("{\"x\":1}")));
  // Read without a lock or a wait, which is sound only because the callback has already run on
  // this thread when Publish returns.
  EXPECT_EQ(seen, std::vector<std::string>{"dm/device/abc/server {\"x\":1}"});
  EXPECT_EQ(callbackThread, std::this_thread::get_id());
  // Differs from the filter in its last level, "status" against "server"; the + stands for the
  // device level alone.
  ASSERT_TRUE(broker.Publish("dm/device/abc/status", Payload::Copy("no")));
  EXPECT_EQ(seen.size(), 1u);
}

TEST_F(BrokerTest, InProcessWildcardsAndDollarTopics) {
  Broker broker(BrokerOptions{.listen_address = ""});
  std::vector<std::string> seen;
  auto record = [&](std::string name) {
    // `name` is captured by value because the returned callback outlives this call's parameter;
    // `seen` belongs to the test and is captured by reference.
    return [&seen, name](std::string_view topic, const Payload&) {
      seen.push_back(name + " " + std::string(topic));
    };
  };
  ASSERT_TRUE(broker.Subscribe("events/raw/#", 1, record("raw")));
  ASSERT_TRUE(broker.Subscribe("#", 2, record("all")));
  ASSERT_TRUE(broker.Subscribe("+/log/+", 3, record("log")));
  ASSERT_TRUE(broker.Publish("events/raw/17", Payload::Copy("a")));
  ASSERT_TRUE(broker.Publish("events/log/17", Payload::Copy("b")));
  // Starts with $, and in MQTT a filter that begins with a wildcard does not match such topics, so
  // "#" must stay silent here.
  ASSERT_TRUE(broker.Publish("$internal/x", Payload::Copy("c")));
  // A trailing /# also covers the parent level, so "events/raw/#" has to receive "events/raw"
  // itself.
  ASSERT_TRUE(broker.Publish("events/raw", Payload::Copy("d")));
  // Sorted because the test makes no claim about the order in which several matching subscribers
  // are called. The six expected entries are two each for events/raw/17, events/log/17 and
  // events/raw, and none for $internal/x.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"all events/log/17", "all events/raw", "all events/raw/17",
                                            "log events/log/17", "raw events/raw", "raw events/raw/17"}));
}

TEST_F(BrokerTest, InProcessSubscriptionsAreKeyedByFilterAndIdentifier) {
  Broker broker(BrokerOptions{.listen_address = ""});
  std::vector<std::string> seen;
  auto record = [&](std::string name) {
    return [&seen, name](std::string_view, const Payload&) { seen.push_back(name); };
  };
  ASSERT_TRUE(broker.Subscribe("t", 1, record("one")));
  ASSERT_TRUE(broker.Subscribe("t", 2, record("two")));
  // An empty payload is an ordinary message and must reach both subscribers; the filter is the
  // same, so only the identifiers keep the two apart.
  ASSERT_TRUE(broker.Publish("t", Payload()));
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "two"}));

  seen.clear();
  ASSERT_TRUE(broker.Subscribe("t", 1, record("one again")));  // replaces "one"
  ASSERT_TRUE(broker.Publish("t", Payload()));
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"one again", "two"}));

  seen.clear();
  // Only the pair of "t" and 2 goes; the subscription to the same filter under identifier 1 must
  // survive.
  ASSERT_TRUE(broker.Unsubscribe("t", 2));
  ASSERT_TRUE(broker.Unsubscribe("t", 99));     // never subscribed: no error
  ASSERT_TRUE(broker.Unsubscribe("other", 1));  // never subscribed: no error
  ASSERT_TRUE(broker.Publish("t", Payload()));
  EXPECT_EQ(seen, (std::vector<std::string>{"one again"}));
}

TEST_F(BrokerTest, InProcessRefusesInvalidTopicsAndFilters) {
  Broker broker(BrokerOptions{.listen_address = ""});
  auto publish = broker.Publish("a/+", Payload());
  // Has to be an ASSERT, since reading error() from a result that succeeded would be undefined
  // behaviour.
  ASSERT_FALSE(publish);
  EXPECT_EQ(publish.error().message, "topic name contains a wildcard");
  EXPECT_EQ(broker.Publish("", Payload()).error().message, "topic name is empty");
  auto subscribe = broker.Subscribe("a/#/b", 1, [](std::string_view, const Payload&) {});
  ASSERT_FALSE(subscribe);
  EXPECT_EQ(subscribe.error().message, "'#' must be the whole last level of the topic filter");
  // A malformed filter is an error even when unsubscribing, whereas a valid one that was not
  // subscribed is accepted. Here the + shares its level with other text.
  EXPECT_EQ(broker.Unsubscribe("a+", 1).error().code, ErrorCode::kInvalidTopicFilter);
}

TEST_F(BrokerTest, InProcessSubscribersShareThePublishedBuffer) {
  Broker broker(BrokerOptions{.listen_address = ""});
  std::string text(1000, 'p');
  Payload payload(std::move(text));
  // Taken from the Payload before it is moved into Publish; a copy of the bytes made on the way to
  // a subscriber would show up as a different address.
  const std::uint8_t* original = payload.data();
  std::vector<const std::uint8_t*> seen;
  for (std::uint32_t id = 1; id <= 3; ++id) {
    ASSERT_TRUE(
        broker.Subscribe("buf", id, [&](std::string_view, const Payload& p) { seen.push_back(p.data()); }));
  }
  ASSERT_TRUE(broker.Publish("buf", std::move(payload)));
  EXPECT_EQ(seen, (std::vector<const std::uint8_t*>{original, original, original}));
}

TEST_F(BrokerTest, CallbacksMayPublishSubscribeAndUnsubscribe) {
  Broker broker(BrokerOptions{.listen_address = ""});
  std::vector<std::string> seen;
  ASSERT_TRUE(broker.Subscribe("events/log/+", 10, [&](std::string_view topic, const Payload&) {
    seen.push_back(std::string(topic));
  }));
  ASSERT_TRUE(broker.Subscribe("events/raw/+", 11, [&](std::string_view topic, const Payload& payload) {
    // "events/raw/" is 11 characters long, so for "events/raw/5" the substr(11) below leaves "5"
    // and the nested publish goes to "events/log/5".
    seen.push_back(std::string(topic));
    // Re-enters the broker from inside a delivery.
    ASSERT_TRUE(broker.Publish("events/log/" + std::string(topic.substr(11)), payload));
    ASSERT_TRUE(broker.Subscribe(
        "late", 12, [&](std::string_view t, const Payload&) { seen.push_back(std::string(t)); }));
    // Removes the very subscription being delivered, so the callback object has to stay alive
    // until this call returns even though the broker no longer lists it.
    ASSERT_TRUE(broker.Unsubscribe("events/raw/+", 11));
  }));
  ASSERT_TRUE(broker.Publish("events/raw/5", Payload::Copy("x")));
  ASSERT_TRUE(broker.Publish("events/raw/6", Payload::Copy("x")));  // unsubscribed by now
  ASSERT_TRUE(broker.Publish("late", Payload::Copy("x")));
  // The nested publish finishes inside the outer one, so "events/log/5" comes directly after
  // "events/raw/5". The message for events/raw/6 finds no subscriber, and "late" arrives through
  // the subscription made inside the callback.
  EXPECT_EQ(seen, (std::vector<std::string>{"events/raw/5", "events/log/5", "late"}));
}

TEST_F(BrokerTest, ConcurrentInProcessPublishersAndSubscribers) {
  Broker broker(BrokerOptions{.listen_address = ""});
  // Atomic because in-process callbacks run on the publishers' threads, and four of those run at
  // once.
  std::atomic<int> stable = 0;
  ASSERT_TRUE(broker.Subscribe("load/#", 1, [&](std::string_view, const Payload&) { ++stable; }));
  std::atomic<bool> churn = true;
  std::jthread churner([&] {
    std::uint32_t id = 100;
    while (churn) {
      // Adds and removes a neighbouring entry under "load" while the publishers look up matches
      // there, so lookups and changes of the tree overlap all through the test.
      ASSERT_TRUE(broker.Subscribe("load/+", id, [](std::string_view, const Payload&) {}));
      ASSERT_TRUE(broker.Unsubscribe("load/+", id));
      ++id;
    }
  });
  {
    // Leaving this block destroys the vector and joins the four threads, so the publishing is
    // finished before the count is read.
    std::vector<std::jthread> publishers;
    for (int t = 0; t < 4; ++t) {
      publishers.emplace_back([&broker, t] {
        for (int i = 0; i < 2000; ++i)
          ASSERT_TRUE(broker.Publish(fmt::format("load/{}", t), Payload::Copy("m")));
      });
    }
  }
  // Ends the churner's loop. The thread does not watch a stop token, so without this its
  // destructor would wait for it for ever.
  churn = false;
  // Four publishers with 2000 messages each make 8000; the subscription that stays put must not
  // miss or repeat one while others come and go.
  EXPECT_EQ(stable.load(), 8000);
}

// ---------------------------------------------------------------- outside clients

TEST_F(BrokerTest, RawClientReceivesInProcessMessages) {
  StartBroker();
  RawClient client(port_);
  // Handshake returns the session-present flag, which must be false for an identifier that a fresh
  // broker has not seen.
  EXPECT_FALSE(client.Handshake(MakeConnect("raw-1")));
  client.SubscribeTo("dm/#");
  ASSERT_TRUE(broker_->Publish("dm/device/7/info", Payload::Copy("{}")));
  auto packet = client.Read();
  ASSERT_TRUE(packet);
  // Compares the whole packet, so QoS and flags are checked along with topic and payload.
  EXPECT_TRUE(*packet == Packet(Publish{"dm/device/7/info", Payload::Copy("{}")}));
  EXPECT_TRUE(observer_->WaitFor("published raw-1 dm/device/7/info 2"));
  // "inline" is kInProcessClientId, the name under which in-process publishes are reported; the
  // trailing 2 is the size of "{}".
  EXPECT_TRUE(observer_->Has("publish inline dm/device/7/info 2"));
}

TEST_F(BrokerTest, MosquittoSubscriberReceivesInProcessMessages) {
  StartBroker();
  // With -C 1 the tool exits after one message, and -v makes it print the topic before the
  // payload. The credentials are arbitrary: no authentication callback is set, so everyone is
  // admitted.
  Process sub(Mosquitto("/usr/bin/mosquitto_sub", {"-t", "dm/device/+/server", "-C", "1", "-v", "-i",
                                                   "mosq-sub", "-u", "anyone", "-P", "x"}));
  // The message below goes out once at QoS 0 and would be lost if it were published before the
  // subscription exists, so the test waits for the broker's own report of it.
  ASSERT_TRUE(observer_->WaitFor("subscribed mosq-sub dm/device/+/server 0", 10s)) << sub.Output();
  ASSERT_TRUE(broker_->Publish("dm/device/abc/server", Payload::Copy("{\"cmd\":\"reboot\"}")));
  EXPECT_EQ(sub.Wait(10s), std::optional<int>(0));
  EXPECT_EQ(sub.Output(), "dm/device/abc/server {\"cmd\":\"reboot\"}\n");
}

TEST_F(BrokerTest, MosquittoPublisherReachesInProcessSubscribers) {
  StartBroker();
  Inbox inbox;
  ASSERT_TRUE(broker_->Subscribe("events/raw/#", 1, inbox.Callback()));
  // Each round sends its protocol version as payload, so the inbox shows which of the two got
  // through.
  for (const char* version : {"mqttv311", "mqttv31"}) {
    auto result =
        RunProgram(Mosquitto("/usr/bin/mosquitto_pub", {"-V", version, "-t", "events/raw/1042", "-m", version,
                                                        "-u", "someone", "-P", "whatever"}));
    EXPECT_EQ(result.status, 0) << result.output;
  }
  // At QoS 0 the tool gets no acknowledgement and may exit before the broker has routed its
  // message, hence the wait.
  ASSERT_TRUE(inbox.WaitForCount(2));
  auto messages = inbox.Messages();
  // Removes any dependence on arrival order; "mqttv31" is a prefix of "mqttv311" and so sorts
  // first.
  std::sort(messages.begin(), messages.end());
  EXPECT_EQ(messages, (std::vector<std::pair<std::string, std::string>>{{"events/raw/1042", "mqttv31"},
                                                                        {"events/raw/1042", "mqttv311"}}));
}

TEST_F(BrokerTest, AuthenticationCallbackDecidesOnCredentials) {
  std::mutex mutex;
  std::vector<std::string> asked;
  BrokerOptions options;
  options.authenticate = [&](const Credentials& c) {
    // The callback runs on an I/O thread while `asked` belongs to the test thread.
    std::lock_guard lock(mutex);
    // An absent user name or password is recorded as "-", which keeps it apart from one that is
    // present but empty.
    asked.push_back(
        fmt::format("{} {} {}", c.client_id, c.user_name.value_or("-"), c.password.value_or("-")));
    // Comparing an empty optional with a string gives false, so a client without credentials is
    // refused without a separate check.
    return c.user_name == "good" && c.password == "secret";
  };
  StartBroker(std::move(options));

  auto refused = RunProgram(
      Mosquitto("/usr/bin/mosquitto_pub", {"-i", "bad-1", "-t", "t", "-m", "m", "-u", "bad", "-P", "wrong"}));
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.output.find("bad user name or password"), std::string::npos) << refused.output;

  RawClient anonymous(port_);
  ASSERT_TRUE(anonymous.Send(MakeConnect("anon")));
  auto ack = anonymous.Read();
  ASSERT_TRUE(ack && std::holds_alternative<ConnAck>(*ack));
  // A CONNECT without credentials is refused with kNotAuthorized, whereas the wrong user name and
  // password above are answered with the code that the tool prints as "bad user name or password".
  EXPECT_EQ(std::get<ConnAck>(*ack).return_code, ConnectReturnCode::kNotAuthorized);
  EXPECT_TRUE(anonymous.WaitClosed());

  auto accepted = RunProgram(Mosquitto("/usr/bin/mosquitto_pub",
                                       {"-i", "good-1", "-t", "t", "-m", "m", "-u", "good", "-P", "secret"}));
  EXPECT_EQ(accepted.status, 0) << accepted.output;
  std::lock_guard lock(mutex);
  // The order is fixed because each client has finished before the next one starts.
  EXPECT_EQ(asked, (std::vector<std::string>{"bad-1 bad wrong", "anon - -", "good-1 good secret"}));
  // A refused client must not be announced to the observer as connected.
  EXPECT_FALSE(observer_->Has("connect bad-1"));
  EXPECT_TRUE(observer_->Has("connect good-1"));
}

TEST_F(BrokerTest, PahoQoS1RoundTripWithBinaryPayload) {
  StartBroker();
  ::mqtt::client subscriber(Url(), "paho-sub");
  auto options =
      ::mqtt::connect_options_builder().mqtt_version(MQTTVERSION_3_1_1).clean_session(true).finalize();
  subscriber.connect(options);
  // Starts the client's message queue before subscribing, so nothing can arrive while there is no
  // place to keep it.
  subscriber.start_consuming();
  auto granted = subscriber.subscribe("plant/+/temp", 1);
  ASSERT_EQ(granted.get_reason_codes().size(), 1u);
  EXPECT_EQ(granted.get_reason_codes()[0], 1);

  ::mqtt::client publisher(Url(), "paho-pub");
  publisher.connect(options);
  // The length is given explicitly because the payload holds zero bytes; built from the bare
  // literal, the string would end at the first of them and be empty.
  std::string binary("\x00\x01\xFF\x00zz", 6);
  publisher.publish(::mqtt::make_message("plant/7/temp", binary, 1, false));
  publisher.disconnect();

  ::mqtt::const_message_ptr message;
  ASSERT_TRUE(subscriber.try_consume_message_for(&message, 5s));
  ASSERT_TRUE(message);
  EXPECT_EQ(message->get_topic(), "plant/7/temp");
  EXPECT_EQ(message->get_payload_str(), binary);
  EXPECT_EQ(message->get_qos(), 1);
  EXPECT_FALSE(message->is_retained());
  subscriber.disconnect();
  EXPECT_TRUE(observer_->WaitFor("disconnect paho-sub [] expire=true"));
}

TEST_F(BrokerTest, RetainedMessagesReachLaterSubscribers) {
  StartBroker();
  auto options =
      ::mqtt::connect_options_builder().mqtt_version(MQTTVERSION_3_1_1).clean_session(true).finalize();
  ::mqtt::client publisher(Url(), "retainer");
  publisher.connect(options);
  publisher.publish(::mqtt::make_message("cfg/a", "first", 1, true));
  // A topic keeps only its latest retained message, so this one replaces "first".
  publisher.publish(::mqtt::make_message("cfg/a", "second", 1, true));
  publisher.publish(::mqtt::make_message("cfg/gone", "x", 1, true));
  publisher.publish(::mqtt::make_message("cfg/gone", "", 1, true));  // clears it

  // Retained messages are stored before the PUBACK, so they are there now.
  Inbox inbox;
  ASSERT_TRUE(broker_->Subscribe("cfg/#", 1, inbox.Callback()));
  // Needs no wait, because Subscribe hands over matching retained messages on this thread before
  // it returns. "cfg/gone" must be absent, as the empty retained payload removed it.
  EXPECT_EQ(inbox.Messages(), (std::vector<std::pair<std::string, std::string>>{{"cfg/a", "second"}}));

  ::mqtt::client subscriber(Url(), "late-sub");
  subscriber.connect(options);
  subscriber.start_consuming();
  subscriber.subscribe("cfg/+", 1);
  ::mqtt::const_message_ptr message;
  ASSERT_TRUE(subscriber.try_consume_message_for(&message, 5s));
  EXPECT_EQ(message->get_topic(), "cfg/a");
  EXPECT_EQ(message->get_payload_str(), "second");
  // The flag tells a subscriber that the message comes from the broker's store and was not
  // published just now.
  EXPECT_TRUE(message->is_retained());

  // Live deliveries of a retained publish carry no retain flag.
  publisher.publish(::mqtt::make_message("cfg/a", "third", 1, true));
  ASSERT_TRUE(subscriber.try_consume_message_for(&message, 5s));
  EXPECT_EQ(message->get_payload_str(), "third");
  EXPECT_FALSE(message->is_retained());
  publisher.disconnect();
  subscriber.disconnect();
}

TEST_F(BrokerTest, PersistentSessionKeepsQoS1MessagesWhileAway) {
  StartBroker();
  auto persistent =
      ::mqtt::connect_options_builder().mqtt_version(MQTTVERSION_3_1_1).clean_session(false).finalize();
  {
    ::mqtt::client keeper(Url(), "keeper");
    auto response = keeper.connect(persistent);
    EXPECT_FALSE(response.is_session_present());
    // The subscription belongs to the session and not to the connection, so the second keeper
    // below receives messages without subscribing again.
    keeper.subscribe("jobs/#", 1);
    keeper.disconnect();
  }
  // Publishing before the broker has noticed the disconnect could send the message to the old
  // connection rather than leave it to the stored session.
  ASSERT_TRUE(observer_->WaitFor("disconnect keeper [] expire=false"));
  ::mqtt::client publisher(Url(), "job-source");
  publisher.connect(::mqtt::connect_options_builder().mqtt_version(MQTTVERSION_3_1_1).finalize());
  publisher.publish(::mqtt::make_message("jobs/1", "while away", 1, false));
  publisher.publish(::mqtt::make_message("jobs/2", "lost at qos 0", 0, false));
  publisher.disconnect();

  ::mqtt::client keeper(Url(), "keeper");
  // Precedes connect this time: with a stored session the waiting messages may follow straight
  // after the CONNACK, without any subscribe call in between.
  keeper.start_consuming();
  auto response = keeper.connect(persistent);
  EXPECT_TRUE(response.is_session_present());
  ::mqtt::const_message_ptr message;
  ASSERT_TRUE(keeper.try_consume_message_for(&message, 5s));
  EXPECT_EQ(message->get_topic(), "jobs/1");
  EXPECT_EQ(message->get_payload_str(), "while away");
  keeper.disconnect();
}

TEST_F(BrokerTest, UnacknowledgedQoS1IsResentWithDupAfterReconnect) {
  StartBroker();
  std::uint16_t firstId = 0;
  {
    RawClient client(port_);
    client.Handshake(MakeConnect("resend", false));
    client.SubscribeTo("r/#", QoS::kAtLeastOnce);
    RawClient publisher(port_);
    publisher.Handshake(MakeConnect("resend-pub"));
    // Packet identifier 77 is the publisher's own and is used only between it and the broker. The
    // delivery to the subscriber carries an identifier chosen by the broker, which is why the test
    // remembers it instead of expecting 77.
    ASSERT_TRUE(publisher.Send(Publish{"r/1", Payload::Copy("once"), QoS::kAtLeastOnce, false, false, 77}));
    auto ack = publisher.Read();
    ASSERT_TRUE(ack && *ack == Packet(PubAck{77}));
    auto packet = client.Read();
    ASSERT_TRUE(packet && std::holds_alternative<Publish>(*packet));
    const auto& publish = std::get<Publish>(*packet);
    EXPECT_EQ(publish.qos, QoS::kAtLeastOnce);
    EXPECT_FALSE(publish.dup);
    EXPECT_NE(publish.packet_id, 0);
    firstId = publish.packet_id;
    // Gone without PUBACK.
  }
  // Reconnecting earlier would take the session over from a connection that is still open, and the
  // event would then carry a different reason.
  ASSERT_TRUE(observer_->WaitFor("disconnect resend [connection closed by the client] expire=false"));
  RawClient again(port_);
  EXPECT_TRUE(again.Handshake(MakeConnect("resend", false)));
  auto packet = again.Read();
  ASSERT_TRUE(packet && std::holds_alternative<Publish>(*packet));
  // The resent message must keep its first packet identifier and have the dup flag set, so that
  // the client can recognise it.
  EXPECT_TRUE(*packet ==
              Packet(Publish{"r/1", Payload::Copy("once"), QoS::kAtLeastOnce, false, true, firstId}));
  ASSERT_TRUE(again.Send(PubAck{firstId}));
  ASSERT_TRUE(again.Alive());
}

TEST_F(BrokerTest, QoS2FromAClientIsDeliveredOnce) {
  StartBroker();
  Inbox inbox;
  ASSERT_TRUE(broker_->Subscribe("q2", 1, inbox.Callback()));
  RawClient client(port_);
  client.Handshake(MakeConnect("q2-client"));
  Publish publish{"q2", Payload::Copy("exactly"), QoS::kExactlyOnce, false, false, 9};
  ASSERT_TRUE(client.Send(publish));
  auto rec = client.Read();
  ASSERT_TRUE(rec && *rec == Packet(PubRec{9}));
  // The PUBREC only confirms receipt; identifier 9 stays in use until the client sends PUBREL.
  publish.dup = true;  // the client did not see the PUBREC in time and sends again
  ASSERT_TRUE(client.Send(publish));
  rec = client.Read();
  // The repeat gets the same answer, since the client may have missed the first one, but it must
  // not be delivered a second time.
  ASSERT_TRUE(rec && *rec == Packet(PubRec{9}));
  ASSERT_TRUE(client.Send(PubRel{9}));
  auto comp = client.Read();
  ASSERT_TRUE(comp && *comp == Packet(PubComp{9}));
  // One entry for two PUBLISH packets, because both carried identifier 9 before its release.
  EXPECT_EQ(inbox.Messages(), (std::vector<std::pair<std::string, std::string>>{{"q2", "exactly"}}));
}

TEST_F(BrokerTest, QoS2SubscriptionIsGrantedQoS1) {
  StartBroker();
  RawClient client(port_);
  client.Handshake(MakeConnect("granted"));
  ASSERT_TRUE(client.Send(Subscribe{4, {{"a", QoS::kExactlyOnce}, {"b", QoS::kAtMostOnce}}}));
  auto ack = client.Read();
  ASSERT_TRUE(ack);
  // One code for each filter, in request order: the requested QoS 2 is lowered to 1, and QoS 0
  // stays 0.
  EXPECT_TRUE(*ack == Packet(SubAck{4, {1, 0}}));
}

TEST_F(BrokerTest, WillIsPublishedWhenTheConnectionDropsButNotAfterDisconnect) {
  StartBroker();
  Inbox inbox;
  ASSERT_TRUE(broker_->Subscribe("wills/#", 1, inbox.Callback()));
  Connect withWill = MakeConnect("mortal");
  withWill.will = Will{"wills/mortal", Payload::Copy("gone"), QoS::kAtMostOnce, false};
  {
    RawClient client(port_);
    client.Handshake(withWill);
  }
  ASSERT_TRUE(inbox.WaitForCount(1));
  // Reading element 0 is possible only after the wait, because the broker has to notice the closed
  // socket before it publishes the will.
  EXPECT_EQ(inbox.Messages()[0], (std::pair<std::string, std::string>{"wills/mortal", "gone"}));

  // A new identifier and topic keep this client apart from the first, whose will is already in the
  // inbox.
  withWill.client_id = "polite";
  withWill.will->topic = "wills/polite";
  {
    RawClient client(port_);
    client.Handshake(withWill);
    // DISCONNECT tells the broker to discard the will, even though the connection ends here just
    // as it did above.
    ASSERT_TRUE(client.Send(Disconnect{}));
    EXPECT_TRUE(client.WaitClosed());
  }
  ASSERT_TRUE(observer_->WaitFor("disconnect polite [] expire=true"));
  // A will would have been routed before the disconnect event.
  EXPECT_EQ(inbox.Count(), 1u);
}

TEST_F(BrokerTest, KeepAliveTimeoutClosesTheConnectionAndSendsTheWill) {
  StartBroker();
  Inbox inbox;
  ASSERT_TRUE(broker_->Subscribe("wills/#", 1, inbox.Callback()));
  RawClient quiet(port_);
  Connect connect = MakeConnect("quiet", true, 1);
  connect.will = Will{"wills/quiet", Payload::Copy("timed out"), QoS::kAtMostOnce, false};
  quiet.Handshake(connect);
  RawClient chatty(port_);
  chatty.Handshake(MakeConnect("chatty", true, 1));
  // 1.5 s of keep-alive: the quiet one goes, the one that pings stays.
  for (int i = 0; i < 6; ++i) {
    // Six rounds of 400 ms make at least 2.4 s, well past the 1.5 s limit, while each gap between
    // pings stays well under it.
    std::this_thread::sleep_for(400ms);
    ASSERT_TRUE(chatty.Alive());
  }
  EXPECT_TRUE(quiet.WaitClosed(3s));
  ASSERT_TRUE(inbox.WaitForCount(1));
  EXPECT_EQ(inbox.Messages()[0].second, "timed out");
  // The text stops at the colon because the client's port differs from run to run.
  EXPECT_TRUE(Logged("closing connection of quiet (127.0.0.1:"));
  EXPECT_TRUE(Logged("keep-alive time-out"));
  EXPECT_TRUE(chatty.Alive());
}

TEST_F(BrokerTest, ConnectionWithoutConnectIsClosed) {
  BrokerOptions options;
  // Short enough for a quick test, yet far below the 3 s allowed for the close, so a slow machine
  // does not make it fail.
  options.connect_timeout = 300ms;
  StartBroker(std::move(options));
  RawClient idle(port_);
  EXPECT_TRUE(idle.WaitClosed(3s));
  EXPECT_TRUE(Logged("no CONNECT in time"));
}

TEST_F(BrokerTest, SameClientIdentifierTakesTheSessionOver) {
  StartBroker();
  RawClient first(port_);
  first.Handshake(MakeConnect("twin"));
  RawClient second(port_);
  second.Handshake(MakeConnect("twin"));
  EXPECT_TRUE(first.WaitClosed());
  EXPECT_TRUE(second.Alive());
  // The reason reported for the first connection is the takeover; expire is true because that
  // connection had asked for a clean session.
  EXPECT_TRUE(
      observer_->WaitFor("disconnect twin [client identifier taken over by a new connection] expire=true"));
}

TEST_F(BrokerTest, EmptyClientIdentifier) {
  StartBroker();
  RawClient assigned(port_);
  // An empty identifier is allowed with a clean session: the broker makes one up, since nothing
  // has to be found again later.
  assigned.Handshake(MakeConnect(""));
  EXPECT_TRUE(assigned.Alive());

  RawClient refused(port_);
  // Without a clean session an empty identifier must be refused, because the client would have no
  // name under which to find its stored session.
  ASSERT_TRUE(refused.Send(MakeConnect("", false)));
  auto ack = refused.Read();
  ASSERT_TRUE(ack);
  EXPECT_TRUE(*ack == Packet(ConnAck{false, ConnectReturnCode::kIdentifierRejected}));
  EXPECT_TRUE(refused.WaitClosed());
}

// ---------------------------------------------------------------- malformed input

struct Malformed {
  // Shown by SCOPED_TRACE when a case fails, and also sent as the payload to the healthy client,
  // so each round's message is different.
  std::string name;
  bool handshake;  // sent after a valid CONNECT
  // Input for Hex. The first byte holds the packet type in its upper four bits and flags in the
  // lower four: 36 is a PUBLISH, type 3, whose flags 0110 carry QoS bits 11, which is the invalid
  // QoS 3.
  std::string hex;
  std::optional<ConnectReturnCode> connack;  // expected before the close
  // Part of the log line that gives the reason for the close.
  std::string logged;
};

TEST_F(BrokerTest, MalformedInputClosesOnlyThatConnection) {
  BrokerOptions options;
  options.max_packet_size = 1024;
  StartBroker(std::move(options));
  RawClient healthy(port_);
  healthy.Handshake(MakeConnect("healthy"));
  healthy.SubscribeTo("still/#");

  // Lengths are what most of these packets get wrong. "30 04 00 05 61 62" announces a topic of 5
  // bytes but holds 2. In "30 E8 0F" the length is coded in groups of seven bits, lowest first:
  // 0x68 + 0x0F * 128 = 104 + 1920 = 2024, and with 3 header bytes the packet has the 2027 bytes
  // named in the log.
  std::vector<Malformed> cases{
      {"remaining length of 5 bytes", true, "30 FF FF FF FF 7F", std::nullopt,
       "remaining length is longer than 4 bytes"},
      {"remaining length of 5 bytes before CONNECT", false, "10 FF FF FF FF 7F", std::nullopt,
       "remaining length is longer than 4 bytes"},
      {"truncated topic", true, "30 04 00 05 61 62", std::nullopt, "runs past the end of the packet"},
      {"truncated client identifier", false, "10 0C 00 04 4D 51 54 54 04 02 00 3C 00 05", std::nullopt,
       "CONNECT client identifier of 5 bytes runs past the end of the packet"},
      {"protocol level 5", false, "10 0C 00 04 4D 51 54 54 05 02 00 3C 00 00",
       ConnectReturnCode::kUnacceptableProtocolVersion, "unsupported level 5"},
      {"unknown protocol name", false, "10 0C 00 04 4D 51 54 58 04 02 00 3C 00 00", std::nullopt,
       "CONNECT has an unknown protocol name"},
      {"oversized packet", true, "30 E8 0F 00 01 61", std::nullopt,
       "PUBLISH of 2027 bytes exceeds the maximum packet size of 1024 bytes"},
      {"first packet not CONNECT", false, "C0 00", std::nullopt,
       "first packet is PINGREQ instead of CONNECT"},
      {"second CONNECT", true, "10 0C 00 04 4D 51 54 54 04 02 00 3C 00 00", std::nullopt, "second CONNECT"},
      {"reserved packet type", true, "F0 00", std::nullopt, "reserved packet type 15"},
      {"invalid topic filter", true, "82 07 00 01 00 02 61 23 00", std::nullopt,
       "'#' must be the whole last level"},
      {"qos 3", true, "36 05 00 03 61 2F 62", std::nullopt, "PUBLISH has QoS 3"},
      {"server packet from a client", true, "20 02 00 00", std::nullopt, "client sent CONNACK"},
      {"invalid utf-8 topic", true, "30 05 00 03 ED A0 80", std::nullopt, "UTF-16 surrogate"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient bad(port_);
    // Each identifier is used once, as bad-0, bad-1 and so on, so no case takes over the session
    // of an earlier one.
    if (c.handshake) bad.Handshake(MakeConnect(fmt::format("bad-{}", n++)));
    // For the oversized packet only the first 6 of its 2027 bytes are sent, so the broker has to
    // refuse it on the announced length without waiting for the rest.
    ASSERT_TRUE(bad.Send(Hex(c.hex)));
    // Has to be read before WaitClosed, which skips whatever arrives ahead of the close.
    if (c.connack) {
      auto ack = bad.Read();
      ASSERT_TRUE(ack && std::holds_alternative<ConnAck>(*ack));
      EXPECT_EQ(std::get<ConnAck>(*ack).return_code, *c.connack);
    }
    EXPECT_TRUE(bad.WaitClosed());
    // Polled, because the client may see the close before the log line can be found.
    EXPECT_TRUE(WaitUntil([&] { return Logged(c.logged); })) << "log lacks: " << c.logged;

    ASSERT_TRUE(broker_->Publish("still/here", Payload::Copy(c.name)));
    auto packet = healthy.Read();
    ASSERT_TRUE(packet);
    // The healthy client must get exactly this round's message; one lost or delivered twice in an
    // earlier round would show up here as a mismatch.
    EXPECT_TRUE(*packet == Packet(Publish{"still/here", Payload::Copy(c.name)}));
  }
  EXPECT_TRUE(healthy.Alive());
}

TEST_F(BrokerTest, ByteByByteClientIsServed) {
  StartBroker();
  RawClient slow(port_);
  Bytes bytes = Wire(MakeConnect("dribble"));
  Bytes subscribe = Wire(Subscribe{3, {{"d", QoS::kAtMostOnce}}});
  // The SUBSCRIBE follows without waiting for the CONNACK, which MQTT permits, so the broker must
  // also find the boundary between the two packets by itself.
  bytes.insert(bytes.end(), subscribe.begin(), subscribe.end());
  // Each byte is a send of its own, so the broker may see a packet cut off at any point and has to
  // keep the part it already has.
  for (std::uint8_t b : bytes) ASSERT_TRUE(slow.Send(Bytes{b}));
  auto ack = slow.Read();
  ASSERT_TRUE(ack && std::holds_alternative<ConnAck>(*ack));
  auto subAck = slow.Read();
  ASSERT_TRUE(subAck && *subAck == Packet(SubAck{3, {0}}));
}

// ---------------------------------------------------------------- slow subscribers

TEST_F(BrokerTest, SlowSubscriberLosesMessagesButStallsNobody) {
  BrokerOptions options;
  // 256 * 1024 is the 262144 quoted in the expected log line, and eight times the size of one
  // message body below.
  options.max_queued_bytes = 256 * 1024;
  StartBroker(std::move(options));
  RawClient slow(port_, 4096);
  slow.Handshake(MakeConnect("sluggard"));
  slow.SubscribeTo("flood/#");
  // A plain int is enough: the callback runs on this thread, inside Publish.
  int inProcess = 0;
  ASSERT_TRUE(broker_->Subscribe("flood/#", 1, [&](std::string_view, const Payload&) { ++inProcess; }));

  // 64 MiB for a client that reads nothing: far beyond its queue and any
  // socket buffers, so Publish returning at all shows nothing waits for it.
  constexpr int kMessages = 2000;
  std::string body(32 * 1024, 'f');
  Payload payload(std::move(body));
  for (int i = 0; i < kMessages; ++i) ASSERT_TRUE(broker_->Publish("flood/x", payload));
  EXPECT_EQ(inProcess, kMessages);
  EXPECT_TRUE(
      Logged("client sluggard does not keep up: its queue of 262144 bytes is full, dropping its messages"));

  int received = 0;
  // Drains what the broker and the kernel had stored for the client, and stops once a second
  // passes without a complete packet.
  while (auto packet = slow.Read(1s)) {
    ASSERT_TRUE(std::holds_alternative<Publish>(*packet));
    ++received;
  }
  EXPECT_GT(received, 0);
  // Something must have got through, but far from everything: a count near 2000 would mean that
  // the broker had stored the flood instead of dropping it.
  EXPECT_LT(received, kMessages / 2);

  // Still connected, and served again once it caught up.
  ASSERT_TRUE(broker_->Publish("flood/after", Payload::Copy("caught up")));
  auto after = slow.Read();
  ASSERT_TRUE(after);
  // The first packet after the gap is the new message, so the dropped ones are gone for good and
  // do not turn up later.
  EXPECT_TRUE(*after == Packet(Publish{"flood/after", Payload::Copy("caught up")}));
}

TEST_F(BrokerTest, ClientThatDoesNotReadIsNotReadEither) {
  BrokerOptions options;
  options.max_queued_bytes = 64 * 1024;
  StartBroker(std::move(options));
  RawClient pinger(port_, 4096);
  pinger.Handshake(MakeConnect("pinger"));
  // 64 MiB of PINGREQs whose replies the client never reads. Once the
  // replies fill its queue the broker stops reading from it, so the sender
  // stalls in the kernel long before all is sent, instead of the broker
  // holding millions of replies.
  constexpr std::size_t kChunk = 8192;
  // 8192 chunks of 8192 bytes are 67108864 bytes, the 64 MiB mentioned above.
  constexpr std::size_t kChunks = 8192;
  std::size_t memoryBefore = ResidentBytes();
  std::atomic<std::size_t> sent = 0;
  // Runs on its own thread because Send is expected to block, and the test has to watch `sent` in
  // the meantime.
  std::jthread flooder([&] {
    Bytes pings;
    // Half of kChunk rounds with two bytes each, so 4096 PINGREQs fill one chunk of 8192 bytes.
    for (std::size_t i = 0; i < kChunk / 2; ++i) pings.insert(pings.end(), {0xC0, 0x00});
    for (std::size_t i = 0; i < kChunks; ++i) {
      if (!pinger.Send(pings)) break;
      sent += pings.size();
    }
  });
  bool stalled = WaitUntil(
      [&] {
        std::size_t before = sent;
        std::this_thread::sleep_for(500ms);
        // Stalled means that no chunk was completed in half a second although some were before;
        // the second condition rules out a flooder that has not got going yet.
        return sent == before && before > 0;
      },
      20s);
  EXPECT_TRUE(stalled);
  // The counter also stands still once everything has been sent, so this check is what separates a
  // stalled sender from a finished one.
  EXPECT_LT(sent.load(), kChunk * kChunks);
  // Every PINGREQ read would cost a queued reply many times its two bytes;
  // megabytes were sent, yet the broker holds no more than its limit.
  std::size_t grown = ResidentBytes() - std::min(memoryBefore, ResidentBytes());
  // 48 MiB is far above the queue limit of 64 KiB, which leaves room for memory the process uses
  // for other things, such as the test's own buffers.
  EXPECT_LT(grown, 48u << 20) << "sent " << sent.load() << " bytes";

  RawClient other(port_);
  other.Handshake(MakeConnect("other"));
  // With the default of one I/O thread, a broker that blocked on the stalled client could not
  // answer this one.
  EXPECT_TRUE(other.Alive());
  // Must happen before the end of the test: the flooder's destructor joins its thread, which would
  // otherwise remain blocked in send.
  broker_->Stop();  // ends the stalled send
}

// ---------------------------------------------------------------- life cycle

TEST_F(BrokerTest, StopDisconnectsClientsAndInProcessGoesOn) {
  StartBroker();
  // Checked without waiting, so the event has to be recorded by the time Start returns.
  ASSERT_TRUE(observer_->Has("started"));
  RawClient client(port_);
  client.Handshake(MakeConnect("leaving"));
  broker_->Stop();
  EXPECT_TRUE(client.WaitClosed());
  // Needs no wait either, because Stop returns only after the I/O threads have finished.
  EXPECT_TRUE(observer_->Has("disconnect leaving [broker stopping] expire=true"));
  Inbox inbox;
  ASSERT_TRUE(broker_->Subscribe("t", 1, inbox.Callback()));
  ASSERT_TRUE(broker_->Publish("t", Payload::Copy("after stop")));
  EXPECT_EQ(inbox.Count(), 1u);
  broker_->Stop();  // twice is harmless
}

TEST_F(BrokerTest, ListenerErrors) {
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binds to port 0, so the system picks a free port, which this socket then occupies for the
  // broker to run into.
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
  // getsockname has filled in the chosen port, in network byte order, hence ntohs.
  std::string taken = fmt::format("127.0.0.1:{}", ntohs(address.sin_port));

  Broker busy(BrokerOptions{.listen_address = taken});
  auto started = busy.Start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().code, ErrorCode::kListenFailed);
  // The text after the colon is the system's own description of the error.
  EXPECT_EQ(started.error().message, fmt::format("cannot listen on {}: Address already in use", taken));
  ::close(holder);

  // Covers a missing port, a port above 65535, a host name in place of an IP address, a port that
  // is not a number and an empty host.
  for (const char* bad :
       {"nonsense", "127.0.0.1", "127.0.0.1:99999", "localhost:1883", "127.0.0.1:x", ":1883"}) {
    Broker broker(BrokerOptions{.listen_address = bad});
    auto result = broker.Start();
    ASSERT_FALSE(result) << bad;
    EXPECT_EQ(result.error().message, fmt::format("invalid listen address \"{}\"", bad));
  }

  Broker twice(BrokerOptions{});
  ASSERT_TRUE(twice.Start());
  // The first Start succeeded and is still in effect; a second one must be refused and not open
  // another listener.
  EXPECT_EQ(twice.Start().error().code, ErrorCode::kAlreadyStarted);
}

TEST_F(BrokerTest, ObserverSeesTheWholeConversation) {
  StartBroker();
  RawClient client(port_);
  client.Handshake(MakeConnect("watched"));
  ASSERT_TRUE(client.Send(Subscribe{1, {{"w/#", QoS::kAtLeastOnce}, {"x", QoS::kAtMostOnce}}}));
  // Each reply is read before the next request goes out, which keeps the order of the recorded
  // events predictable.
  ASSERT_TRUE(client.Read());
  ASSERT_TRUE(client.Send(Publish{"w/1", Payload::Copy("abc")}));
  ASSERT_TRUE(client.Read());  // its own message comes back
  ASSERT_TRUE(client.Send(Unsubscribe{2, {"x"}}));
  ASSERT_TRUE(client.Read());
  ASSERT_TRUE(client.Send(Disconnect{}));
  // DISCONNECT has no reply to read, so the event itself is the sign that the broker has finished
  // with the client.
  ASSERT_TRUE(observer_->WaitFor("disconnect watched [] expire=true"));
  // Compares the complete list, so an additional, missing or misplaced event fails the test as
  // well.
  EXPECT_EQ(observer_->Events(), (std::vector<std::string>{
                                     "started",
                                     "connect watched",
                                     "subscribed watched w/# 1",
                                     "subscribed watched x 0",
                                     "publish watched w/1 3",
                                     "published watched w/1 3",
                                     "unsubscribed watched x",
                                     "disconnect watched [] expire=true",
                                 }));
}

TEST_F(BrokerTest, OutsidePublishCallsInProcessSubscribersOnTheBrokersThread) {
  StartBroker();
  std::atomic<bool> called = false;
  // Not atomic itself: the callback writes it before setting `called`, and the test reads it only
  // after seeing `called` true, which orders the two accesses.
  std::thread::id thread;
  ASSERT_TRUE(broker_->Subscribe("from/outside", 1, [&](std::string_view, const Payload&) {
    thread = std::this_thread::get_id();
    // Publishing from a callback on the broker's thread works too.
    ASSERT_TRUE(broker_->Publish("from/inside", Payload::Copy("echo")));
    called = true;
  }));
  RawClient client(port_);
  client.Handshake(MakeConnect("outsider"));
  // Subscribes before sending the trigger, since the echo goes out at QoS 0 and would be lost
  // without a subscriber.
  client.SubscribeTo("from/inside");
  ASSERT_TRUE(client.Send(Publish{"from/outside", Payload::Copy("hi")}));
  auto echo = client.Read();
  ASSERT_TRUE(echo);
  EXPECT_TRUE(*echo == Packet(Publish{"from/inside", Payload::Copy("echo")}));
  ASSERT_TRUE(called);
  EXPECT_NE(thread, std::this_thread::get_id());
}

}  // namespace
}  // namespace common::mqtt
