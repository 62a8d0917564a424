#include "hub/pkg/quarn/broker/client.hpp"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <ctime>
#include <utility>

#include "hub/pkg/quarn/broker/broker_impl.hpp"

namespace hub::quarn::broker {

namespace asio = boost::asio;
using asio::ip::tcp;
using common::mqtt::ConnectReturnCode;
using common::mqtt::Packet;
using common::mqtt::PacketType;
using common::mqtt::QoS;

namespace {

// An idle plain connection holds no read buffer: it waits until its socket
// is readable and then reads into the buffer of the thread that serves it.
// A TLS stream reads into a buffer of its own.
constexpr std::size_t kThreadBufferSize = 64 * 1024;
constexpr std::size_t kTlsBufferSize = 4096;
// What a queued packet costs beyond its bytes, so that a flood of small
// acknowledgements to a client that does not read is bounded too.
constexpr std::size_t kItemOverhead = 64;
// A write queue that grew past this is given back once written.
constexpr std::size_t kKeptQueueCapacity = 256;

std::int64_t UnixNow() { return static_cast<std::int64_t>(std::time(nullptr)); }

QoS Lower(QoS a, QoS b) { return static_cast<std::uint8_t>(a) < static_cast<std::uint8_t>(b) ? a : b; }

// Topics whose first level is "$SYS" carry what the broker itself states,
// such as who is online; a client that wrote there could forge those notices
// for any other client, and a retained forgery would greet every later
// subscriber (MQTT 3.1.1, section 4.7.2: clients do not exchange messages on
// such topics).
bool IsBrokerTopic(std::string_view topic) { return topic == "$SYS" || topic.starts_with("$SYS/"); }

bool IsMalformedText(const common::mqtt::Error& error) {
  using common::mqtt::ErrorCode;
  return error.code == ErrorCode::kInvalidUtf8 || error.code == ErrorCode::kInvalidTopicName ||
         error.code == ErrorCode::kInvalidTopicFilter;
}

}  // namespace

// The group and the filter proper of a shared subscription
// ("$share/<group>/<filter>"); nothing when the text does not have that form.
std::optional<std::pair<std::string_view, std::string_view>> SplitShared(std::string_view filter);

namespace {

// The filter and group under which the topic trees hold a client's filter.
std::pair<std::string_view, std::string_view> TreeKey(std::string_view filter) {
  if (auto shared = SplitShared(filter)) return {shared->second, shared->first};
  return {filter, {}};
}

}  // namespace

Client::Client(BrokerImpl& broker, tcp::socket socket, asio::ssl::context* tls)
    : broker_(broker),
      socket_(std::move(socket)),
      timer_(socket_.get_executor()),
      retryTimer_(socket_.get_executor()),
      decoder_(broker.config.Limits.MaxPacketSize) {
  boost::system::error_code error;
  auto remote = socket_.remote_endpoint(error);
  if (!error) {
    remoteIP_ = remote.address().to_string();
    addr_ = fmt::format("{}:{}", remoteIP_, remote.port());
  }
  socket_.set_option(tcp::no_delay(true), error);
  if (tls != nullptr) tls_ = std::make_unique<asio::ssl::stream<tcp::socket&>>(socket_, *tls);
}

Client::~Client() = default;

template <class Buffers, class Handler>
void Client::AsyncWrite(const Buffers& buffers, Handler&& handler) {
  if (tls_) {
    asio::async_write(*tls_, buffers, std::forward<Handler>(handler));
  } else {
    asio::async_write(socket_, buffers, std::forward<Handler>(handler));
  }
}

// Calls handler(error, bytes read) on the strand; the bytes last for the call.
template <class Handler>
void Client::AsyncReadSome(Handler&& handler) {
  if (tls_) {
    if (!readBuffer_) readBuffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(kTlsBufferSize);
    tls_->async_read_some(asio::buffer(readBuffer_.get(), kTlsBufferSize),
                          [self = shared_from_this(), handler = std::forward<Handler>(handler)](
                              const boost::system::error_code& error, std::size_t n) mutable {
                            handler(error, std::span<const std::uint8_t>(self->readBuffer_.get(), n));
                          });
    return;
  }
  socket_.async_wait(
      tcp::socket::wait_read, [self = shared_from_this(), handler = std::forward<Handler>(handler)](
                                  const boost::system::error_code& error) mutable {
        if (error) return handler(error, std::span<const std::uint8_t>());
        thread_local std::unique_ptr<std::uint8_t[]> buffer =
            std::make_unique_for_overwrite<std::uint8_t[]>(kThreadBufferSize);
        boost::system::error_code readError;
        std::size_t n = self->socket_.read_some(asio::buffer(buffer.get(), kThreadBufferSize), readError);
        if (readError == asio::error::would_block || readError == asio::error::try_again) {
          return self->AsyncReadSome(std::move(handler));
        }
        handler(readError, std::span<const std::uint8_t>(buffer.get(), n));
      });
}

std::string Client::willTopic() const {
  std::lock_guard lock(willMu_);
  return will_ ? will_->topic : std::string();
}

std::optional<common::mqtt::Payload> Client::willPayload() const {
  std::lock_guard lock(willMu_);
  if (!will_) return std::nullopt;
  return will_->payload;
}

// ---------------------------------------------------------------- admission

void Client::Start() {
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    boost::system::error_code ignored;
    self->socket_.non_blocking(true, ignored);
    const auto& limits = self->broker_.config.Limits;
    self->ArmTimer(self->tls_ ? limits.HandshakeTimeout : limits.ConnectTimeout);
    if (self->tls_) {
      self->Handshake();
    } else {
      self->broker_.log.Log(Level::kDebug, "not a TLS connection");
      self->ReadConnect();
    }
  });
}

void Client::Handshake() {
  tls_->async_handshake(
      asio::ssl::stream_base::server, [self = shared_from_this()](const boost::system::error_code& error) {
        if (self->status_ != kConnecting) return;
        if (error) {
          std::string why = TakePskFailure(self->tls_->native_handle());
          if (why.empty()) why = error.message();
          self->broker_.log.Log(Level::kError, "TLS handshake failed: " + why, {{"error", why}});
          self->Abandon();
          return;
        }
        self->ArmTimer(self->broker_.config.Limits.ConnectTimeout);
        self->ReadConnect();
      });
}

void Client::ReadConnect() {
  if (!connectBuffer_) connectBuffer_ = std::make_shared<std::vector<std::uint8_t>>();
  AsyncReadSome([self = shared_from_this()](const boost::system::error_code& error,
                                            std::span<const std::uint8_t> bytes) {
    if (self->status_ != kConnecting) return;
    if (error) return self->Abandon();
    self->OnConnectBytes(bytes);
  });
}

// The first packet is read here rather than by the decoder, which refuses
// CONNECTs that must be answered with a code.
void Client::OnConnectBytes(std::span<const std::uint8_t> bytes) {
  auto& buffer = *connectBuffer_;
  buffer.insert(buffer.end(), bytes.begin(), bytes.end());
  auto refuseSilently = [&] { Abandon(); };
  if (buffer[0] != 0x10) return refuseSilently();  // not a CONNECT, or bad flags: no reply
  std::size_t remaining = 0;
  std::size_t pos = 1;
  for (;; ++pos) {
    if (pos == 5) return refuseSilently();
    if (pos >= buffer.size()) return ReadConnect();
    remaining |= static_cast<std::size_t>(buffer[pos] & 0x7F) << (7 * (pos - 1));
    if (!(buffer[pos] & 0x80)) break;
  }
  std::size_t total = pos + 1 + remaining;
  if (total > broker_.config.Limits.MaxPacketSize) return refuseSilently();
  if (buffer.size() < total) return ReadConnect();

  std::vector<std::uint8_t> leftover(buffer.begin() + static_cast<std::ptrdiff_t>(total), buffer.end());
  buffer.resize(total);
  std::span<const std::uint8_t> body(buffer.data() + pos + 1, remaining);
  auto read = common::mqtt::PreReadConnect(body, connectBuffer_);
  if (!read) return refuseSilently();
  Admit(std::move(*read), std::move(leftover));
}

void Client::Abandon() {
  status_ = kDisconnected;
  closeDone_ = true;
  closeDone_.notify_all();
  CloseSocket();
}

void Client::Refuse(ConnectReturnCode code) {
  status_ = kDisconnected;
  closeDone_ = true;
  closeDone_.notify_all();
  auto bytes = std::make_shared<std::array<std::uint8_t, 4>>(
      std::array<std::uint8_t, 4>{0x20, 0x02, 0x00, static_cast<std::uint8_t>(code)});
  AsyncWrite(asio::buffer(*bytes),
             [self = shared_from_this(), bytes](const boost::system::error_code&, std::size_t) {
               boost::system::error_code ignored;
               self->socket_.shutdown(tcp::socket::shutdown_both, ignored);
               self->CloseSocket();
             });
}

void Client::Admit(common::mqtt::ConnectPreRead read, std::vector<std::uint8_t> leftover) {
  auto& connect = read.connect;
  broker_.log.Log(Level::kInfo, "read connect from ", {{"clientID", connect.client_id}, {"addr", addr_}});
  ConnectReturnCode code = read.return_code;
  if (code == ConnectReturnCode::kAccepted &&
      !broker_.CheckConnectAuth(connect.client_id, connect.user_name.value_or(""),
                                connect.password.value_or(""))) {
    code = ConnectReturnCode::kNotAuthorized;
  }
  if (code == ConnectReturnCode::kAccepted && connect.will && IsBrokerTopic(connect.will->topic)) {
    broker_.log.Log(Level::kWarn, "will on a $SYS topic refused",
                    {{"topic", connect.will->topic}, {"clientID", connect.client_id}});
    code = ConnectReturnCode::kNotAuthorized;
  }
  if (code != ConnectReturnCode::kAccepted) return Refuse(code);

  clientID_ = std::move(connect.client_id);
  username_ = connect.user_name.value_or("");
  keepalive_ = connect.keep_alive;
  // An empty identifier cannot name a session to come back to; the client
  // gets one of its own, so that such clients never take one another over.
  cleanSession_ = connect.clean_session || clientID_.empty();
  if (clientID_.empty()) clientID_ = GenUniqueId();
  std::optional<std::string_view> identity;
  if (tls_) {
    if (const char* psk = SSL_get_psk_identity(tls_->native_handle())) identity = psk;
  }
  scope_ = DeviceScope::ForConnection(identity, remoteIP_);
  if (connect.will && !scope_.MayPublish(connect.will->topic)) {
    // A will is published on the client's behalf: it may not speak for
    // another device either.
    broker_.log.Log(Level::kWarn, "Pub Topics Auth failed, ",
                    {{"topic", connect.will->topic}, {"ClientID", clientID_}});
    connect.will.reset();
  }
  {
    std::lock_guard lock(willMu_);
    will_ = std::move(connect.will);
  }
  auto session = broker_.getSession(clientID_, cleanSession_,
                                    std::make_shared<const common::mqtt::Connect>(std::move(connect)));
  if (!session) {
    broker_.log.Log(Level::kError, "get session error",
                    {{"error", session.error()}, {"ClientID", clientID_}});
    return Abandon();
  }
  session_ = std::move(session->first);
  bool present = session->second;
  lastMsgTime_ = UnixNow();
  lastRead_ = Clock::now();

  const std::array<std::uint8_t, 4> connack{0x20, 0x02, static_cast<std::uint8_t>(present ? 1 : 0), 0x00};
  status_ = kConnected;
  WriteBytes(connack);

  if (auto old = broker_.Register(shared_from_this())) {
    broker_.log.Log(Level::kWarn, "client exists, close old client",
                    {{"clientID", old->clientID()}, {"addr", old->addr_}});
    // Its will and offline notice go out before this one's online notice.
    old->Close();
  }
  if (present) RestoreSubscriptions();
  broker_.OnlineOfflineNotification(*this, true);
  broker_.BridgeEvent("connect", clientID_, username_);

  timer_.cancel();
  if (keepalive_ > 0) {
    idleLimit_ = std::chrono::milliseconds(keepalive_ * 1500);
    ArmTimer(idleLimit_);
  }
  connectBuffer_.reset();
  Consume(leftover);
  if (status_ == kConnected && reading_ && !paused_) ReadMore();
}

// ---------------------------------------------------------------- read loop

void Client::ReadMore() {
  AsyncReadSome(
      [self = shared_from_this()](const boost::system::error_code& error,
                                  std::span<const std::uint8_t> bytes) { self->OnRead(error, bytes); });
}

void Client::OnRead(const boost::system::error_code& error, std::span<const std::uint8_t> bytes) {
  if (status_ != kConnected) return;
  if (error) return Fail("read packet error: ", error.message());
  lastRead_ = Clock::now();
  Consume(bytes);
  if (status_ == kConnected && reading_ && !paused_) ReadMore();
}

void Client::Consume(std::span<const std::uint8_t> input) {
  while (!input.empty() && status_ == kConnected && reading_) {
    auto next = decoder_.Next(input);
    if (!next) {
      if (IsMalformedText(next.error())) {
        broker_.log.Log(Level::kWarn, "Client disconnected due to malformed packet",
                        {{"ClientID", clientID_}});
        // Nothing more of it is read; it ends after what it sent before.
        reading_ = false;
        CloseAfterQueued();
        return;
      }
      return Fail("read packet error: ", next.error().message);
    }
    if (!*next) return;
    if (std::holds_alternative<common::mqtt::Disconnect>(**next)) {
      // The will goes now; the connection ends once the packets before it
      // are handled.
      std::lock_guard lock(willMu_);
      will_.reset();
      reading_ = false;
    } else {
      lastMsgTime_ = UnixNow();
    }
    pool::Task task = [self = shared_from_this(), packet = std::move(**next)]() mutable {
      self->Handle(packet);
    };
    if (!Submit(std::move(task))) {
      // The bytes read live only for this call (or are the held ones).
      std::vector<std::uint8_t> rest(input.begin(), input.end());
      pendingInput_ = std::move(rest);
      return;
    }
  }
}

bool Client::Submit(pool::Task task) {
  std::weak_ptr<Client> weak = weak_from_this();
  bool queued = broker_.wpool->TrySubmit(clientID_, task, [weak] {
    if (auto self = weak.lock()) asio::post(self->socket_.get_executor(), [self] { self->Resume(); });
  });
  if (!queued) {
    // The worker is behind: reading pauses, and so does the client.
    pendingTask_ = std::move(task);
    paused_ = true;
  }
  return queued;
}

void Client::Resume() {
  if (status_ != kConnected) pendingTask_ = nullptr;
  if (!paused_ || status_ != kConnected) return;
  paused_ = false;
  pool::Task task = std::move(pendingTask_);
  pendingTask_ = nullptr;
  if (!Submit(std::move(task))) return;
  std::vector<std::uint8_t> input = std::move(pendingInput_);
  pendingInput_.clear();
  Consume(input);
  if (status_ == kConnected && reading_ && !paused_) ReadMore();
}

void Client::CloseAfterQueued() {
  pool::Task task = [self = shared_from_this()] { self->Close(); };
  if (!broker_.wpool->TrySubmit(clientID_, task)) Close();
}

void Client::Fail(std::string_view what, std::string_view error) {
  broker_.log.Log(Level::kError, what, {{"error", error}, {"ClientID", clientID_}});
  reading_ = false;
  CloseAfterQueued();
}

void Client::ArmTimer(Clock::duration after) {
  timer_.expires_after(after);
  timer_.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
    if (error) return;
    self->OnTimer();
  });
}

void Client::OnTimer() {
  if (status_ == kConnecting) return Abandon();  // no handshake or no CONNECT in time
  if (status_ != kConnected || keepalive_ == 0) return;
  auto idle = Clock::now() - lastRead_;
  if (idle >= idleLimit_) return Fail("read packet error: ", "keep-alive time-out");
  ArmTimer(idleLimit_ - idle);
}

// ---------------------------------------------------------------- packets

void Client::Handle(Packet& packet) {
  broker_.log.Log(
      Level::kDebug, "Recv message:",
      {{"message type", common::mqtt::ToString(common::mqtt::TypeOf(packet))}, {"ClientID", clientID_}});
  switch (common::mqtt::TypeOf(packet)) {
    case PacketType::kPublish:
      return ProcessPublish(std::get<common::mqtt::Publish>(packet));
    case PacketType::kPubAck:
      return OnPubAck(std::get<common::mqtt::PubAck>(packet).packet_id);
    case PacketType::kPubRec:
      return OnPubRec(std::get<common::mqtt::PubRec>(packet).packet_id);
    case PacketType::kPubRel: {
      auto id = std::get<common::mqtt::PubRel>(packet).packet_id;
      if (awaitingRel_.erase(id) == 0) {
        broker_.log.Log(Level::kWarn, "The PUBREL PacketId is not found", {{"id", std::to_string(id)}});
      }
      if (!WriteAck(0x70, id)) {
        broker_.log.Log(Level::kError, "send pubcomp error, ",
                        {{"error", "connection closed"}, {"ClientID", clientID_}});
      }
      return;
    }
    case PacketType::kPubComp:
      return OnPubComp(std::get<common::mqtt::PubComp>(packet).packet_id);
    case PacketType::kSubscribe:
      return ProcessSubscribe(std::get<common::mqtt::Subscribe>(packet));
    case PacketType::kUnsubscribe:
      return ProcessUnSubscribe(std::get<common::mqtt::Unsubscribe>(packet));
    case PacketType::kPingReq: {
      static constexpr std::array<std::uint8_t, 2> kPingResp{0xD0, 0x00};
      if (status_ == kConnected && !WriteBytes(kPingResp)) {
        broker_.log.Log(Level::kError, "send PingResponse error, ",
                        {{"error", "connection closed"}, {"ClientID", clientID_}});
      }
      return;
    }
    case PacketType::kDisconnect: {
      {
        std::lock_guard lock(willMu_);
        will_.reset();
      }
      Close();
      return;
    }
    default:
      return;  // CONNECT again, CONNACK, SUBACK, UNSUBACK, PINGRESP: ignored
  }
}

void Client::ProcessPublish(common::mqtt::Publish& publish) {
  if (IsBrokerTopic(publish.topic)) {
    broker_.log.Log(Level::kWarn, "Pub Topics Auth failed, ",
                    {{"topic", publish.topic}, {"ClientID", clientID_}});
    return;
  }
  if (!scope_.MayPublish(publish.topic) ||
      !broker_.CheckTopicAuth("2", clientID_, username_, remoteIP_, publish.topic)) {
    broker_.log.Log(Level::kWarn, "Pub Topics Auth failed, ",
                    {{"topic", publish.topic}, {"ClientID", clientID_}});
    return;
  }
  if (broker_.HasBridge()) {
    Elements e{clientID_,    username_, "publish", UnixNow(), std::string(publish.payload.text()),
               publish.topic};
    if (broker_.Publish(e)) return;
  }
  switch (publish.qos) {
    case QoS::kAtMostOnce:
      break;
    case QoS::kAtLeastOnce:
      if (!WriteAck(0x40, publish.packet_id)) {
        broker_.log.Log(Level::kError, "send puback error, ",
                        {{"error", "connection closed"}, {"ClientID", clientID_}});
        return;
      }
      break;
    case QoS::kExactlyOnce: {
      auto now = Clock::now();
      auto [it, fresh] = awaitingRel_.try_emplace(publish.packet_id, now);
      // A resend of a message that awaits its PUBREL is answered again but
      // not delivered again, until the wait for the release has run out.
      bool resend = !fresh && now - it->second < broker_.config.Limits.AwaitRelTimeout;
      if (!resend) it->second = now;
      if (!WriteAck(0x50, publish.packet_id)) {
        broker_.log.Log(Level::kError, "send pubrec error, ",
                        {{"error", "connection closed"}, {"ClientID", clientID_}});
        return;
      }
      if (resend) return;
      break;
    }
  }
  publish.dup = false;
  publish.packet_id = 0;
  MessagePtr message = std::make_shared<const common::mqtt::Publish>(std::move(publish));
  if (message->retain) {
    if (auto kept = broker_.topicsMgr.Retain(message); !kept) {
      broker_.log.Log(Level::kError,
                      "Error retaining message: ", {{"error", kept.error()}, {"ClientID", clientID_}});
    }
  }
  broker_.Fanout(message, subs_, qoss_);
}

void Client::OnPubAck(std::uint16_t id) {
  std::unique_lock lock(queueMu_);
  auto it = inflight_.find(id);
  if (it == inflight_.end()) {
    lock.unlock();
    broker_.log.Log(Level::kWarn, "Duplicated PUBACK PacketId", {{"MessageID", std::to_string(id)}});
    return;
  }
  inflightBytes_ -= it->second.size;
  MessagePtr done = std::move(it->second.message);
  inflight_.erase(it);
  bool wake = std::exchange(retainedWaiting_, false);
  lock.unlock();
  if (wake) SendRetained();
}

void Client::OnPubRec(std::uint16_t id) {
  std::string_view problem;
  {
    std::lock_guard lock(queueMu_);
    auto it = inflight_.find(id);
    if (it == inflight_.end()) {
      problem = "The PUBREC PacketId is not found.";
    } else if (it->second.released) {
      problem = "Duplicated PUBREC PacketId";
    } else {
      it->second.released = true;
      it->second.sent = Clock::now();
    }
  }
  if (!problem.empty()) broker_.log.Log(Level::kWarn, problem, {{"MessageID", std::to_string(id)}});
  if (!WriteAck(0x62, id)) {
    broker_.log.Log(Level::kError, "send pubrel error, ",
                    {{"error", "connection closed"}, {"ClientID", clientID_}});
  }
}

void Client::OnPubComp(std::uint16_t id) {
  MessagePtr done;
  bool wake = false;
  {
    std::lock_guard lock(queueMu_);
    if (auto it = inflight_.find(id); it != inflight_.end()) {
      inflightBytes_ -= it->second.size;
      done = std::move(it->second.message);
      inflight_.erase(it);
      wake = std::exchange(retainedWaiting_, false);
    }
  }
  if (wake) SendRetained();
}

void Client::ProcessSubscribe(const common::mqtt::Subscribe& subscribe) {
  if (status_ != kConnected) return;
  std::vector<std::uint8_t> codes;
  codes.reserve(subscribe.subscriptions.size());
  // Retained messages of earlier SUBSCRIBEs may still wait for room.
  const std::size_t mark = retainedOut_.size();
  for (const auto& [filter, qos] : subscribe.subscriptions) {
    if (!scope_.MaySubscribe(filter) ||
        !broker_.CheckTopicAuth("1", clientID_, username_, remoteIP_, filter)) {
      broker_.log.Log(Level::kWarn, "Sub topic Auth failed: ", {{"topic", filter}, {"ClientID", clientID_}});
      codes.push_back(common::mqtt::kSubscriptionFailure);
      continue;
    }
    broker_.BridgeEvent("subscribe", clientID_, username_, filter);
    std::string_view topic = filter;
    std::string_view group;
    if (filter.starts_with("$share/")) {
      auto shared = SplitShared(filter);
      if (!shared) {
        codes.push_back(common::mqtt::kSubscriptionFailure);
        continue;
      }
      std::tie(group, topic) = *shared;
    }
    {
      std::lock_guard lock(subMapMu_);
      if (status_ != kConnected) return;
      auto granted =
          broker_.topicsMgr.Subscribe(topic, static_cast<std::uint8_t>(qos), shared_from_this(), group);
      if (!granted) {
        broker_.log.Log(Level::kError, "subscribe error, ",
                        {{"error", granted.error()}, {"ClientID", clientID_}});
        codes.push_back(common::mqtt::kSubscriptionFailure);
        continue;
      }
      subMap_[filter] = qos;
    }
    (void)session_->AddTopic(filter, static_cast<std::uint8_t>(qos));
    codes.push_back(static_cast<std::uint8_t>(qos));
    rmsgs_.clear();
    (void)broker_.topicsMgr.Retained(topic, rmsgs_);
    for (auto& message : rmsgs_) retainedOut_.emplace_back(std::move(message), qos);
    rmsgs_.clear();
  }
  std::vector<std::uint8_t> suback;
  if (auto ok = common::mqtt::Encode(common::mqtt::SubAck{subscribe.packet_id, std::move(codes)}, suback);
      !ok || !WriteBytes(suback)) {
    broker_.log.Log(Level::kError, "send suback error, ",
                    {{"error", "connection closed"}, {"ClientID", clientID_}});
    retainedOut_.resize(mark);
    return;
  }
  SendRetained();
}

// The retained messages of a SUBACK may be far more than a client's queue
// holds; queued at once they would get a client that reads well dropped as
// one that does not. They go out as the queue has room (half of it, the rest
// left to live messages), resumed by writes and acknowledgements that make
// room.
void Client::SendRetained() {
  const std::size_t limit = broker_.config.Limits.MaxQueuedBytes / 2;
  while (retainedSent_ < retainedOut_.size()) {
    auto& [message, granted] = retainedOut_[retainedSent_];
    QoS qos = Lower(message->qos, granted);
    std::size_t cost =
        common::mqtt::PublishPacketSize(message->topic.size(), qos, message->payload.size()) + kItemOverhead;
    {
      std::lock_guard lock(queueMu_);
      bool idle = queue_.empty() && inflight_.empty();
      if (!idle && (queuedBytes_ + inflightBytes_ + cost > limit || inflight_.size() >= 32768)) {
        retainedWaiting_ = true;
        return;
      }
    }
    if (!Deliver(message, qos, true)) {
      broker_.log.Log(Level::kError, "Error publishing retained message:",
                      {{"err", "connection closed"}, {"ClientID", clientID_}});
      break;
    }
    ++retainedSent_;
  }
  retainedSent_ = 0;
  retainedOut_.clear();
  if (retainedOut_.capacity() > kKeptQueueCapacity) {
    std::vector<std::pair<MessagePtr, QoS>>().swap(retainedOut_);
  }
}

// Strand or worker, without queueMu_: room was made while retained messages
// waited for it; they continue on the client's worker.
void Client::WakeRetained() {
  pool::Task task = [self = shared_from_this()] { self->SendRetained(); };
  std::weak_ptr<Client> weak = weak_from_this();
  (void)broker_.wpool->TrySubmit(clientID_, task, [weak] {
    if (auto self = weak.lock()) self->WakeRetained();
  });
}

void Client::ProcessUnSubscribe(const common::mqtt::Unsubscribe& unsubscribe) {
  if (status_ != kConnected) return;
  for (const auto& filter : unsubscribe.filters) {
    broker_.BridgeEvent("unsubscribe", clientID_, username_, filter);
    {
      std::lock_guard lock(subMapMu_);
      auto it = subMap_.find(filter);
      if (it == subMap_.end()) continue;
      auto [topic, group] = TreeKey(filter);
      (void)broker_.topicsMgr.Unsubscribe(topic, shared_from_this(), group);
      subMap_.erase(it);
    }
    (void)session_->RemoveTopic(filter);
  }
  if (!WriteAck(0xB0, unsubscribe.packet_id)) {
    broker_.log.Log(Level::kError, "send unsuback error, ",
                    {{"error", "connection closed"}, {"ClientID", clientID_}});
  }
}

void Client::RestoreSubscriptions() {
  auto stored = session_->Topics();
  if (!stored) return;
  const auto& [filters, qoss] = *stored;
  // The filters were allowed to the connection that made them; this one may
  // be another user or come from elsewhere, and is asked about afresh.
  std::vector<bool> allowed(filters.size());
  for (std::size_t i = 0; i < filters.size(); ++i) {
    // The session may also have been made by a connection of a wider device
    // scope under the same client identifier.
    allowed[i] = scope_.MaySubscribe(filters[i]) &&
                 broker_.CheckTopicAuth("1", clientID_, username_, remoteIP_, filters[i]);
    if (!allowed[i]) {
      broker_.log.Log(Level::kWarn,
                      "Sub topic Auth failed: ", {{"topic", filters[i]}, {"ClientID", clientID_}});
    }
  }
  std::lock_guard lock(subMapMu_);
  for (std::size_t i = 0; i < filters.size() && i < qoss.size(); ++i) {
    if (!allowed[i]) continue;
    auto [topic, group] = TreeKey(filters[i]);
    if (broker_.topicsMgr.Subscribe(topic, qoss[i], shared_from_this(), group)) {
      subMap_[filters[i]] = static_cast<QoS>(qoss[i]);
    }
  }
}

// ---------------------------------------------------------------- write path

bool Client::WriteAck(std::uint8_t first, std::uint16_t id) {
  const std::array<std::uint8_t, 4> bytes{first, 0x02, static_cast<std::uint8_t>(id >> 8),
                                          static_cast<std::uint8_t>(id & 0xFF)};
  return WriteBytes(bytes);
}

bool Client::WriteBytes(std::span<const std::uint8_t> bytes) {
  Outgoing item;
  if (bytes.size() <= item.control.size()) {
    std::copy(bytes.begin(), bytes.end(), item.control.begin());
    item.controlSize = static_cast<std::uint8_t>(bytes.size());
  } else {
    item.raw = common::mqtt::Payload::Copy(bytes);
  }
  item.size = bytes.size();
  return Enqueue(std::move(item));
}

bool Client::Deliver(const MessagePtr& message, QoS qos, bool retain) {
  if (status_ != kConnected) return false;
  Outgoing item;
  item.message = message;
  item.qos = qos;
  item.retain = retain;
  item.size = common::mqtt::PublishPacketSize(message->topic.size(), qos, message->payload.size());
  return Enqueue(std::move(item));
}

bool Client::Enqueue(Outgoing item) {
  bool start = false;
  bool armRetry = false;
  bool overflow = false;
  {
    std::lock_guard lock(queueMu_);
    if (status_ != kConnected) return false;
    std::size_t cost = item.size + kItemOverhead;
    bool empty = queue_.empty() && inflight_.empty();
    if (!empty && queuedBytes_ + inflightBytes_ + cost > broker_.config.Limits.MaxQueuedBytes) {
      overflow = true;
    } else if (item.message && item.qos != QoS::kAtMostOnce) {
      // The receiver's own packet identifiers, never 0, never one in use.
      if (inflight_.size() >= 65535) {
        overflow = true;
      } else {
        do {
          ++nextId_;
        } while (nextId_ == 0 || inflight_.contains(nextId_));
        item.packetId = nextId_;
        armRetry = inflight_.empty();
        inflight_.emplace(
            nextId_, Inflight{item.message, item.qos, false, Clock::now(), item.retain, cost, queued_ + 1});
        inflightBytes_ += cost;
      }
    }
    if (overflow) {
      // Every later message to it overflows too until its close has run:
      // one warning and one close are enough.
      if (std::exchange(dropped_, true)) return false;
    } else {
      queuedBytes_ += cost;
      ++queued_;
      queue_.push_back(std::move(item));
      if (!writing_) start = writing_ = true;
    }
  }
  if (overflow) {
    broker_.log.Log(Level::kWarn, "client does not read, dropped", {{"ClientID", clientID_}});
    // Closed on its own strand: the caller may be closing another client.
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->Close(); });
    return false;
  }
  if (start || armRetry) {
    asio::post(socket_.get_executor(), [self = shared_from_this(), start, armRetry] {
      if (armRetry) self->ArmRetry(self->broker_.config.Limits.RetryInterval);
      if (start) self->StartWrite();
    });
  }
  return true;
}

void Client::StartWrite() {
  batch_.clear();
  {
    std::lock_guard lock(queueMu_);
    batch_.swap(queue_);
    if (batch_.empty() || status_ != kConnected) {
      writing_ = false;
      batch_.clear();
      return;
    }
  }
  headers_.clear();
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  spans.reserve(batch_.size());
  for (const auto& item : batch_) {
    std::size_t before = headers_.size();
    if (item.message) {
      const auto& m = *item.message;
      (void)common::mqtt::EncodePublishHeader(
          {m.topic, item.qos, item.retain, item.dup, item.packetId, m.payload.size()}, headers_);
    } else if (item.controlSize > 0) {
      headers_.insert(headers_.end(), item.control.begin(), item.control.begin() + item.controlSize);
    }
    spans.emplace_back(before, headers_.size() - before);
  }
  buffers_.clear();
  for (std::size_t i = 0; i < batch_.size(); ++i) {
    const auto& item = batch_[i];
    if (spans[i].second > 0) buffers_.emplace_back(headers_.data() + spans[i].first, spans[i].second);
    if (item.message && !item.message->payload.empty()) {
      buffers_.emplace_back(item.message->payload.data(), item.message->payload.size());
    } else if (!item.raw.empty()) {
      buffers_.emplace_back(item.raw.data(), item.raw.size());
    }
  }
  AsyncWrite(buffers_, [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
    self->OnWritten(error);
  });
}

void Client::OnWritten(const boost::system::error_code& error) {
  std::size_t written = 0;
  for (const auto& item : batch_) written += item.size + kItemOverhead;
  const std::size_t packets = batch_.size();
  bool wake = false;
  batch_.clear();
  if (batch_.capacity() > kKeptQueueCapacity) {
    // A burst is over: an idle connection keeps little memory.
    std::vector<Outgoing>().swap(batch_);
    std::vector<std::uint8_t>().swap(headers_);
    std::vector<asio::const_buffer>().swap(buffers_);
  }
  if (error) {
    {
      std::lock_guard lock(queueMu_);
      writing_ = false;
    }
    if (status_ == kConnected) Fail("write packet error: ", error.message());
    return;
  }
  {
    std::lock_guard lock(queueMu_);
    queuedBytes_ -= std::min(queuedBytes_, written);
    written_ += packets;
    wake = std::exchange(retainedWaiting_, false);
  }
  if (wake) WakeRetained();
  StartWrite();
}

void Client::ArmRetry(Clock::duration after) {
  if (retryArmed_ || status_ != kConnected) return;
  retryArmed_ = true;
  retryTimer_.expires_after(after);
  retryTimer_.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
    self->retryArmed_ = false;
    if (error) return;
    self->RetryDelivery();
  });
}

// Messages a client has not acknowledged within the interval go out again
// (a PUBLISH with DUP, or the PUBREL of a received PUBREC).
void Client::RetryDelivery() {
  if (status_ != kConnected) return;
  const auto interval = broker_.config.Limits.RetryInterval;
  auto now = Clock::now();
  Clock::duration next = interval;
  bool start = false;
  bool pending = false;
  {
    std::lock_guard lock(queueMu_);
    for (auto& [id, entry] : inflight_) {
      auto age = now - entry.sent;
      if (age < interval) {
        next = std::min<Clock::duration>(next, interval - age);
        continue;
      }
      // Its last transmission has not gone out yet (the client reads
      // slowly or not at all): another copy would only pile up behind it.
      if (entry.seq > written_) continue;
      Outgoing item;
      if (entry.released) {
        item.control = {0x62, 0x02, static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id & 0xFF)};
        item.controlSize = 4;
        item.size = 4;
      } else {
        item.message = entry.message;
        item.qos = entry.qos;
        item.retain = entry.retain;
        item.dup = true;
        item.packetId = id;
        item.size = common::mqtt::PublishPacketSize(entry.message->topic.size(), entry.qos,
                                                    entry.message->payload.size());
      }
      entry.sent = now;
      entry.seq = ++queued_;
      queuedBytes_ += item.size + kItemOverhead;
      queue_.push_back(std::move(item));
      if (!writing_) start = writing_ = true;
    }
    pending = !inflight_.empty();
  }
  if (start) StartWrite();
  if (pending) ArmRetry(next);
}

// ---------------------------------------------------------------- close

void Client::CloseSocket() {
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    boost::system::error_code ignored;
    self->timer_.cancel();
    self->retryTimer_.cancel();
    self->socket_.close(ignored);
    // A packet held back for the worker holds this connection.
    self->pendingTask_ = nullptr;
    self->pendingInput_ = {};
  });
}

void Client::Close() {
  Status before = status_.exchange(kDisconnected);
  if (before == kDisconnected) {
    closeDone_.wait(false);
    return;
  }
  if (before == kConnecting) {
    CloseSocket();
    closeDone_ = true;
    closeDone_.notify_all();
    return;
  }
  broker_.BridgeEvent("disconnect", clientID_, username_);
  CloseSocket();
  {
    std::lock_guard lock(subMapMu_);
    topics::Subscriber self = shared_from_this();
    for (const auto& [filter, qos] : subMap_) {
      auto [topic, group] = TreeKey(filter);
      if (auto removed = broker_.topicsMgr.Unsubscribe(topic, self, group); !removed) {
        broker_.log.Log(Level::kError, "unsubscribe error, ",
                        {{"error", removed.error()}, {"ClientID", clientID_}});
      }
    }
    subMap_.clear();
  }
  if (cleanSession_) broker_.EndSession(clientID_, session_);
  broker_.OnlineOfflineNotification(*this, false);

  std::optional<common::mqtt::Will> will;
  {
    std::lock_guard lock(willMu_);
    will = std::move(will_);
    will_.reset();
  }
  if (will) {
    if (static_cast<std::uint8_t>(will->qos) > 2) {
      broker_.log.Log(Level::kError, "search sub client error",
                      {{"error", "will QoS 3"}, {"ClientID", clientID_}});
    } else {
      auto message = std::make_shared<common::mqtt::Publish>();
      message->topic = std::move(will->topic);
      message->payload = std::move(will->payload);
      message->qos = will->qos;
      message->retain = will->retain;
      if (message->retain) (void)broker_.topicsMgr.Retain(message);
      std::vector<topics::Subscriber> subs;
      std::vector<std::uint8_t> qoss;
      broker_.Fanout(message, subs, qoss);
    }
  }
  // Only now may a newer connection of the identifier find the entry gone:
  // until then it waits for this close, so that this offline notice and
  // will always come before its online notice.
  broker_.removeClient(this);
  {
    std::vector<Outgoing> dropped;
    std::unordered_map<std::uint16_t, Inflight> unacked;
    {
      std::lock_guard lock(queueMu_);
      dropped.swap(queue_);
      unacked.swap(inflight_);
      queuedBytes_ = 0;
      inflightBytes_ = 0;
    }
  }
  closeDone_ = true;
  closeDone_.notify_all();
}

}  // namespace hub::quarn::broker
