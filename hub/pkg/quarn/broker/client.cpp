#include "hub/pkg/quarn/broker/client.hpp"

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <ctime>
#include <mutex>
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
constexpr Clock::time_point kNever = Clock::time_point::max();
// How long a connection may wait for its authentication plug-in's answer;
// the HTTP plug-in gives up on its service after 100 s.
constexpr auto kAuthCheckWait = std::chrono::seconds(110);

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

// A worker thread's reusable lists for fan-outs and retained messages (a
// connection keeps none of its own).
struct Scratch {
  std::vector<topics::Subscriber> subs;
  std::vector<std::uint8_t> qoss;
  std::vector<MessagePtr> retained;
  std::vector<std::pair<MessagePtr, QoS>> retainedOut;
};

Scratch& FanoutScratch() {
  thread_local Scratch scratch;
  return scratch;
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

Client::Client(BrokerImpl& broker, Shard& shard, Socket socket, asio::ssl::context* tls)
    : broker_(broker), shard_(shard), socket_(std::move(socket)) {
  boost::system::error_code error;
  auto remote = socket_.remote_endpoint(error);
  if (!error) {
    remoteIP_ = remote.address().to_string();
    remotePort_ = remote.port();
  }
  socket_.set_option(tcp::no_delay(true), error);
  if (tls != nullptr) tls_ = std::make_unique<Tls>(socket_, *tls);
}

Client::~Client() = default;

template <class Buffers, class Handler>
void Client::AsyncWrite(const Buffers& buffers, Handler&& handler) {
  if (tls_) {
    asio::async_write(tls_->stream, buffers, std::forward<Handler>(handler));
  } else {
    asio::async_write(socket_, buffers, std::forward<Handler>(handler));
  }
}

namespace {

// Plain new and delete for Asio's operations. Asio otherwise hands an
// operation the block a finished one left on the thread, often that of a
// larger write or accept: the wait an idle connection keeps for all its life
// would hold up to twice the memory it needs.
template <class T>
struct ExactAllocator {
  using value_type = T;
  ExactAllocator() = default;
  template <class U>
  ExactAllocator(const ExactAllocator<U>&) {}  // NOLINT: converting, as allocators are
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) { std::allocator<T>().deallocate(p, n); }
  template <class U>
  friend bool operator==(const ExactAllocator&, const ExactAllocator<U>&) {
    return true;
  }
};

}  // namespace

// The wait of a plain connection for its next bytes: the connection, nothing else.
struct Client::ReadableHandler {
  using allocator_type = ExactAllocator<void>;
  allocator_type get_allocator() const { return {}; }
  void operator()(const boost::system::error_code& error) const { self->OnReadable(error); }
  std::shared_ptr<Client> self;
};

void Client::OnReadable(const boost::system::error_code& error) {
  if (error) return OnBytes(error, std::span<const std::uint8_t>());
  thread_local std::unique_ptr<std::uint8_t[]> buffer =
      std::make_unique_for_overwrite<std::uint8_t[]>(kThreadBufferSize);
  boost::system::error_code readError;
  std::size_t n = socket_.read_some(asio::buffer(buffer.get(), kThreadBufferSize), readError);
  if (readError == asio::error::would_block || readError == asio::error::try_again) return ReadSome();
  OnBytes(readError, std::span<const std::uint8_t>(buffer.get(), n));
}

// Reads what the socket has and passes it on: to the CONNECT while
// connecting, then to the read loop.
void Client::ReadSome() {
  if (tls_) {
    if (!tls_->buffer) tls_->buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kTlsBufferSize);
    tls_->stream.async_read_some(
        asio::buffer(tls_->buffer.get(), kTlsBufferSize),
        [self = shared_from_this()](const boost::system::error_code& error, std::size_t n) {
          self->OnBytes(error, std::span<const std::uint8_t>(self->tls_->buffer.get(), n));
        });
    return;
  }
  socket_.async_wait(tcp::socket::wait_read, ReadableHandler{shared_from_this()});
}

void Client::OnBytes(const boost::system::error_code& error, std::span<const std::uint8_t> bytes) {
  if (status_ == kConnecting) {
    if (error) return Abandon();
    return OnConnectBytes(bytes);
  }
  OnRead(error, bytes);
}

const std::string& Client::username() const {
  static const std::string kNone;
  return connect_ && connect_->user_name ? *connect_->user_name : kNone;
}

std::string Client::willTopic() const {
  if (willGone_ || !connect_ || !connect_->will) return {};
  return connect_->will->topic;
}

std::optional<common::mqtt::Payload> Client::willPayload() const {
  if (willGone_ || !connect_ || !connect_->will) return std::nullopt;
  return connect_->will->payload;
}

// ---------------------------------------------------------------- shard

Shard::Shard(asio::io_context& context, std::size_t maxPacketSize)
    : io(context), spare_(maxPacketSize), maxPacketSize_(maxPacketSize), ticker_(context) {}

std::unique_ptr<common::mqtt::Decoder> Shard::TakeSpare() {
  auto taken = std::make_unique<common::mqtt::Decoder>(std::move(spare_));
  spare_ = common::mqtt::Decoder(maxPacketSize_);
  return taken;
}

void Shard::Watch(std::shared_ptr<Client> client) {
  watched_.push_back(std::move(client));
  if (ticking_) return;
  ticking_ = true;
  ticker_.expires_after(kTick);
  ticker_.async_wait([this](const boost::system::error_code& error) {
    if (!error) Tick();
  });
}

void Shard::Tick() {
  auto now = Clock::now();
  // A look may close a connection, but never watches a new one.
  for (std::size_t i = 0; i < watched_.size();) {
    if (watched_[i]->OnTick(now)) {
      ++i;
    } else {
      watched_[i] = std::move(watched_.back());
      watched_.pop_back();
    }
  }
  if (watched_.empty()) {
    // Nothing to look at: the thread sleeps until a connection comes.
    ticking_ = false;
    std::vector<std::shared_ptr<Client>>().swap(watched_);
    return;
  }
  ticker_.expires_after(kTick);
  ticker_.async_wait([this](const boost::system::error_code& error) {
    if (!error) Tick();
  });
}

// ---------------------------------------------------------------- admission

void Client::Start() {
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    boost::system::error_code ignored;
    self->socket_.non_blocking(true, ignored);
    const auto& limits = self->broker_.config.Limits;
    self->deadlineOrLastRead_ = Clock::now() + (self->tls_ ? limits.HandshakeTimeout : limits.ConnectTimeout);
    self->shard_.Watch(self);
    if (self->tls_) {
      self->Handshake();
    } else {
      self->broker_.log.Log(Level::kDebug, "not a TLS connection");
      self->ReadConnect();
    }
  });
}

void Client::Handshake() {
  tls_->revocations = broker_.Revocations();
  tls_->stream.async_handshake(
      asio::ssl::stream_base::server, [self = shared_from_this()](const boost::system::error_code& error) {
        if (self->status_ != kConnecting) return;
        if (error) {
          std::string why = TakePskFailure(self->tls_->stream.native_handle());
          if (why.empty()) why = error.message();
          self->broker_.log.Log(Level::kError, "TLS handshake failed: " + why, {{"error", why}});
          self->Abandon();
          return;
        }
        self->deadlineOrLastRead_ = Clock::now() + self->broker_.config.Limits.ConnectTimeout;
        self->ReadConnect();
      });
}

void Client::ReadConnect() {
  if (!connectBuffer_) connectBuffer_ = std::make_unique<std::vector<std::uint8_t>>();
  ReadSome();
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
  // Shared from here on: the will's payload views the packet.
  std::shared_ptr<const std::vector<std::uint8_t>> packet = std::move(connectBuffer_);
  auto read = common::mqtt::PreReadConnect(body, packet);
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

void Client::Admit(common::mqtt::ConnectPreRead read, std::vector<std::uint8_t> leftover,
                   std::optional<bool> authorized) {
  auto& connect = read.connect;
  if (!authorized) {
    broker_.log.Log(
        Level::kInfo, "read connect from ",
        {{"clientID", connect.client_id}, {"addr", fmt::format("{}:{}", remoteIP_, remotePort_)}});
  }
  ConnectReturnCode code = read.return_code;
  if (code == ConnectReturnCode::kAccepted && !authorized && broker_.config.Plugin.Auth) {
    // A plug-in may ask a service over the network: the check runs on the
    // client's worker, never on the thread that serves this shard's
    // connections and the listeners, and admission goes on here after it.
    deadlineOrLastRead_ = Clock::now() + kAuthCheckWait;
    auto held = std::make_shared<std::pair<common::mqtt::ConnectPreRead, std::vector<std::uint8_t>>>(
        std::move(read), std::move(leftover));
    pool::Task task = [self = shared_from_this(), held] {
      // The client left while the check waited its turn: nobody to answer,
      // and the service is not asked.
      if (self->status_ != kConnecting) return;
      const auto& c = held->first.connect;
      bool ok =
          self->broker_.CheckConnectAuth(c.client_id, c.user_name.value_or(""), c.password.value_or(""));
      asio::post(self->socket_.get_executor(), [self, held, ok] {
        if (self->status_ == kConnecting) self->Admit(std::move(held->first), std::move(held->second), ok);
      });
    };
    if (!broker_.wpool->TrySubmit(held->first.connect.client_id, task)) {
      Refuse(ConnectReturnCode::kServerUnavailable);
      return;
    }
    // A client that goes away meanwhile is let go at once, so that its check,
    // if it still waits, is dropped. Bytes it sends early stay unread.
    socket_.async_wait(Socket::wait_read, [self = shared_from_this(), id = held->first.connect.client_id](
                                              const boost::system::error_code& error) {
      if (error || self->status_ != kConnecting) return;
      std::uint8_t byte = 0;
      ssize_t n = ::recv(self->socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        self->broker_.log.Log(Level::kInfo, "client left before its connect check", {{"clientID", id}});
        self->Abandon();
      }
    });
    return;
  }
  if (code == ConnectReturnCode::kAccepted &&
      !(authorized ? *authorized
                   : broker_.CheckConnectAuth(connect.client_id, connect.user_name.value_or(""),
                                              connect.password.value_or("")))) {
    code = ConnectReturnCode::kNotAuthorized;
  }
  if (code == ConnectReturnCode::kAccepted && connect.will && IsBrokerTopic(connect.will->topic)) {
    broker_.log.Log(Level::kWarn, "will on a $SYS topic refused",
                    {{"topic", connect.will->topic}, {"clientID", connect.client_id}});
    code = ConnectReturnCode::kNotAuthorized;
  }
  if (code != ConnectReturnCode::kAccepted) return Refuse(code);

  clientID_ = connect.client_id;
  // An empty identifier cannot name a session to come back to; the client
  // gets one of its own, so that such clients never take one another over.
  cleanSession_ = connect.clean_session || clientID_.empty();
  if (clientID_.empty()) clientID_ = GenUniqueId();
  std::optional<std::string_view> identity;
  if (tls_) {
    if (const char* psk = SSL_get_psk_identity(tls_->stream.native_handle())) identity = psk;
  }
  scope_ = DeviceScope::ForConnection(identity, remoteIP_);
  const std::string owner = ConnectionOwner(identity);
  if (connect.will && !scope_.MayPublish(connect.will->topic)) {
    // A will is published on the client's behalf: it may not speak for
    // another device either.
    broker_.log.Log(Level::kWarn, "Pub Topics Auth failed, ",
                    {{"topic", connect.will->topic}, {"ClientID", clientID_}});
    connect.will.reset();
  }
  // Nothing reads the password after the check: it is not kept.
  connect.password.reset();
  connect_ = std::make_shared<const common::mqtt::Connect>(std::move(connect));
  auto session = broker_.getSession(clientID_, cleanSession_, connect_, owner);
  if (!session && session.error() == BrokerImpl::kIdentifierTaken) {
    broker_.log.Log(Level::kWarn, "client identifier held by another identity, refused",
                    {{"clientID", clientID_}, {"addr", fmt::format("{}:{}", remoteIP_, remotePort_)}});
    // "Identifier rejected" (0x02) rather than "not authorised" (0x05):
    // the client itself may connect, only not under this identifier, and a
    // client told so can pick another instead of giving up.
    return Refuse(ConnectReturnCode::kIdentifierRejected);
  }
  if (!session) {
    broker_.log.Log(Level::kError, "get session error",
                    {{"error", session.error()}, {"ClientID", clientID_}});
    return Abandon();
  }
  session_ = std::move(session->first);
  bool present = session->second;
  lastMsgTime_ = UnixNow();
  deadlineOrLastRead_ = Clock::now();

  const std::array<std::uint8_t, 4> connack{0x20, 0x02, static_cast<std::uint8_t>(present ? 1 : 0), 0x00};
  status_ = kConnected;
  WriteBytes(connack);

  if (auto old = broker_.Register(shared_from_this())) {
    broker_.log.Log(
        Level::kWarn, "client exists, close old client",
        {{"clientID", old->clientID()}, {"addr", fmt::format("{}:{}", old->remoteIP_, old->remotePort_)}});
    // Its will and offline notice go out before this one's online notice.
    old->Close();
  }
  // A key withdrawn during the handshake: the close that came with it may
  // have looked for this connection before it was registered.
  if (identity && tls_->revocations != broker_.Revocations() && !KeyStillGiven(*identity)) {
    broker_.log.Log(Level::kInfo, "key withdrawn, close client", {{"clientID", clientID_}});
    Close();
    return;
  }
  if (present) RestoreSubscriptions();
  broker_.OnlineOfflineNotification(*this, true);
  broker_.BridgeEvent("connect", clientID_, username());

  idleLimitMs_ = keepalive() * 1500u;
  Consume(leftover);
  if (status_ == kConnected && reading_ && !paused_) ReadMore();
}

// ---------------------------------------------------------------- read loop

void Client::ReadMore() { ReadSome(); }

void Client::OnRead(const boost::system::error_code& error, std::span<const std::uint8_t> bytes) {
  if (status_ != kConnected) return;
  if (error) return Fail("read packet error: ", error.message());
  deadlineOrLastRead_ = Clock::now();
  Consume(bytes);
  if (status_ == kConnected && reading_ && !paused_) ReadMore();
}

void Client::Consume(std::span<const std::uint8_t> input) {
  // An idle connection holds no decoder: it borrows its shard's, and takes
  // one of its own only when the bytes end in the middle of a packet.
  bool borrowed = !decoder_;
  common::mqtt::Decoder& decoder = borrowed ? shard_.Spare() : *decoder_;
  while (!input.empty() && status_ == kConnected && reading_) {
    auto next = decoder.Next(input);
    if (!next) {
      if (IsMalformedText(next.error())) {
        broker_.log.Log(Level::kWarn, "Client disconnected due to malformed packet",
                        {{"ClientID", clientID_}});
        // Nothing more of it is read; it ends after what it sent before.
        reading_ = false;
        CloseAfterQueued();
      } else {
        Fail("read packet error: ", next.error().message);
      }
      break;
    }
    if (!*next) break;
    if (std::holds_alternative<common::mqtt::Disconnect>(**next)) {
      // The will goes now; the connection ends once the packets before it
      // are handled.
      willGone_ = true;
      reading_ = false;
    } else {
      lastMsgTime_ = UnixNow();
    }
    pool::Task task = [self = shared_from_this(), packet = std::move(**next)]() mutable {
      self->Handle(packet);
    };
    if (!Submit(std::move(task))) {
      // The bytes read live only for this call (or are the held ones).
      paused_->rest.assign(input.begin(), input.end());
      break;
    }
  }
  if (borrowed && !decoder.Idle()) {
    // A packet read in part (or a decoding error, which ends the
    // connection anyway) stays with the connection, and so does the decoder
    // until a tick finds it between packets.
    decoder_ = shard_.TakeSpare();
  }
}

bool Client::Submit(pool::Task task) {
  std::weak_ptr<Client> weak = weak_from_this();
  bool queued = broker_.wpool->TrySubmit(clientID_, task, [weak] {
    if (auto self = weak.lock()) asio::post(self->socket_.get_executor(), [self] { self->Resume(); });
  });
  if (!queued) {
    // The worker is behind: reading pauses, and so does the client.
    if (!paused_) paused_ = std::make_unique<Paused>();
    paused_->task = std::move(task);
  }
  return queued;
}

void Client::Resume() {
  if (!paused_) return;
  std::unique_ptr<Paused> held = std::move(paused_);
  if (status_ != kConnected) return;
  if (!Submit(std::move(held->task))) {
    paused_->rest = std::move(held->rest);
    return;
  }
  Consume(held->rest);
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

bool Client::OnTick(Clock::time_point now) {
  switch (status_.load()) {
    case kConnecting:
      if (now >= deadlineOrLastRead_) {
        Abandon();  // no handshake or no CONNECT in time
        return false;
      }
      return true;
    case kConnected: {
      // What only a busy connection needs goes once it is idle.
      if (decoder_ && decoder_->Idle()) decoder_.reset();
      {
        std::lock_guard lock(mu_);
        if (!writing_) writes_.reset();
      }
      if (reading_ && idleLimitMs_ > 0 &&
          now - deadlineOrLastRead_ >= std::chrono::milliseconds(idleLimitMs_)) {
        Fail("read packet error: ", "keep-alive time-out");
      }
      if (retryAt_ <= now) {
        retryAt_ = kNever;
        RetryDelivery();
      }
      return true;
    }
    default:
      return false;
  }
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
      if (!awaitingRel_ || awaitingRel_->erase(id) == 0) {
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
      willGone_ = true;
      Close();
      return;
    }
    default:
      return;  // CONNECT again, CONNACK, SUBACK, UNSUBACK, PINGRESP: ignored
  }
}

bool Client::KeyStillGiven(std::string_view identity) const {
  const auto& lookup = broker_.config.TlsInfo.PSKGetKey;
  if (!lookup) return false;
  auto key = lookup(identity);
  return key && !key->empty();
}

void Client::ProcessPublish(common::mqtt::Publish& publish) {
  if (IsBrokerTopic(publish.topic) || !scope_.MayPublish(publish.topic) ||
      !broker_.CheckTopicAuth("2", clientID_, username(), remoteIP_, publish.topic)) {
    broker_.log.Log(Level::kWarn, "Pub Topics Auth failed, ",
                    {{"topic", publish.topic}, {"ClientID", clientID_}});
    // MQTT 3.1.1 has no refusal for a PUBLISH: unanswered, a QoS 1 or 2
    // sender would wait (and resend) for ever. It is answered as taken and
    // dropped.
    (void)AckPublish(publish);
    return;
  }
  if (broker_.HasBridge()) {
    Elements e{clientID_,    username(), "publish", UnixNow(), std::string(publish.payload.text()),
               publish.topic};
    if (broker_.Publish(e)) return;
  }
  if (!AckPublish(publish)) return;
  publish.dup = false;
  publish.packet_id = 0;
  MessagePtr message = std::make_shared<const common::mqtt::Publish>(std::move(publish));
  if (message->retain) {
    if (auto kept = broker_.topicsMgr.Retain(message); !kept) {
      broker_.log.Log(Level::kError,
                      "Error retaining message: ", {{"error", kept.error()}, {"ClientID", clientID_}});
    }
  }
  broker_.Fanout(message, FanoutScratch().subs, FanoutScratch().qoss);
}

bool Client::AckPublish(const common::mqtt::Publish& publish) {
  switch (publish.qos) {
    case QoS::kAtMostOnce:
      break;
    case QoS::kAtLeastOnce:
      if (!WriteAck(0x40, publish.packet_id)) {
        broker_.log.Log(Level::kError, "send puback error, ",
                        {{"error", "connection closed"}, {"ClientID", clientID_}});
        return false;
      }
      break;
    case QoS::kExactlyOnce: {
      auto now = Clock::now();
      if (!awaitingRel_)
        awaitingRel_ = std::make_unique<std::unordered_map<std::uint16_t, Clock::time_point>>();
      auto [it, fresh] = awaitingRel_->try_emplace(publish.packet_id, now);
      // A resend of a message that awaits its PUBREL is answered again but
      // not delivered again, until the wait for the release has run out.
      bool resend = !fresh && now - it->second < broker_.config.Limits.AwaitRelTimeout;
      if (!resend) it->second = now;
      if (!WriteAck(0x50, publish.packet_id)) {
        broker_.log.Log(Level::kError, "send pubrec error, ",
                        {{"error", "connection closed"}, {"ClientID", clientID_}});
        return false;
      }
      if (resend) return false;
      break;
    }
  }
  return true;
}

void Client::OnPubAck(std::uint16_t id) {
  MessagePtr done;  // released after the lock
  std::unique_lock lock(mu_);
  auto it = inflight_ ? inflight_->find(id) : decltype(inflight_->find(id)){};
  if (!inflight_ || it == inflight_->end()) {
    lock.unlock();
    broker_.log.Log(Level::kWarn, "Duplicated PUBACK PacketId", {{"MessageID", std::to_string(id)}});
    return;
  }
  inflightBytes_ -= it->second.size;
  done = std::move(it->second.message);
  inflight_->erase(it);
  bool wake = retainedWaiting_;
  retainedWaiting_ = false;
  lock.unlock();
  if (wake) SendRetained();
}

void Client::OnPubRec(std::uint16_t id) {
  std::string_view problem;
  {
    std::lock_guard lock(mu_);
    auto it = inflight_ ? inflight_->find(id) : decltype(inflight_->find(id)){};
    if (!inflight_ || it == inflight_->end()) {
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
  MessagePtr done;  // released after the lock
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (!inflight_) return;
    if (auto it = inflight_->find(id); it != inflight_->end()) {
      inflightBytes_ -= it->second.size;
      done = std::move(it->second.message);
      inflight_->erase(it);
      wake = retainedWaiting_;
      retainedWaiting_ = false;
    }
  }
  if (wake) SendRetained();
}

void Client::ProcessSubscribe(const common::mqtt::Subscribe& subscribe) {
  if (status_ != kConnected) return;
  auto& scratch = FanoutScratch();
  // Only the filters this client was granted go to the peers: one refused
  // here must not draw the peers' messages to this broker.
  common::mqtt::Subscribe forward{subscribe.packet_id, {}};
  std::vector<std::uint8_t> codes;
  codes.reserve(subscribe.subscriptions.size());
  scratch.retainedOut.clear();
  for (const auto& [filter, qos] : subscribe.subscriptions) {
    if (!scope_.MaySubscribe(filter) ||
        !broker_.CheckTopicAuth("1", clientID_, username(), remoteIP_, filter)) {
      broker_.log.Log(Level::kWarn, "Sub topic Auth failed: ", {{"topic", filter}, {"ClientID", clientID_}});
      codes.push_back(common::mqtt::kSubscriptionFailure);
      continue;
    }
    broker_.BridgeEvent("subscribe", clientID_, username(), filter);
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
      std::lock_guard lock(mu_);
      if (status_ != kConnected) {
        scratch.retainedOut.clear();
        return;
      }
      auto granted =
          broker_.topicsMgr.Subscribe(topic, static_cast<std::uint8_t>(qos), shared_from_this(), group);
      if (!granted) {
        broker_.log.Log(Level::kError, "subscribe error, ",
                        {{"error", granted.error()}, {"ClientID", clientID_}});
        codes.push_back(common::mqtt::kSubscriptionFailure);
        continue;
      }
      if (!subMap_) subMap_ = std::make_unique<std::map<std::string, QoS, std::less<>>>();
      (*subMap_)[filter] = qos;
    }
    (void)session_->AddTopic(filter, static_cast<std::uint8_t>(qos));
    codes.push_back(static_cast<std::uint8_t>(qos));
    if (broker_.cluster) forward.subscriptions.push_back({filter, qos});
    scratch.retained.clear();
    (void)broker_.topicsMgr.Retained(topic, scratch.retained);
    for (auto& message : scratch.retained) scratch.retainedOut.emplace_back(std::move(message), qos);
    scratch.retained.clear();
  }
  if (broker_.cluster && !forward.subscriptions.empty()) broker_.cluster->ForwardSubscribe(forward);
  std::vector<std::uint8_t> suback;
  if (auto ok = common::mqtt::Encode(common::mqtt::SubAck{subscribe.packet_id, std::move(codes)}, suback);
      !ok || !WriteBytes(suback)) {
    broker_.log.Log(Level::kError, "send suback error, ",
                    {{"error", "connection closed"}, {"ClientID", clientID_}});
    scratch.retainedOut.clear();
    return;
  }
  if (scratch.retainedOut.empty()) return;
  // Retained messages of earlier SUBSCRIBEs may still wait for room: these
  // go after them.
  if (!retainedOut_) retainedOut_ = std::make_unique<RetainedOut>();
  auto& waiting = retainedOut_->messages;
  waiting.insert(waiting.end(), std::make_move_iterator(scratch.retainedOut.begin()),
                 std::make_move_iterator(scratch.retainedOut.end()));
  scratch.retainedOut.clear();
  SendRetained();
}

// Worker only. The retained messages of a SUBACK may be far more than a
// client's queue holds; queued at once they would get a client that reads
// well dropped as one that does not. They go out as the queue has room (half
// of it, the rest left to live messages), resumed by writes and
// acknowledgements that make room.
void Client::SendRetained() {
  if (!retainedOut_) return;
  auto& out = *retainedOut_;
  const std::size_t limit = broker_.config.Limits.MaxQueuedBytes / 2;
  while (out.sent < out.messages.size()) {
    auto& [message, granted] = out.messages[out.sent];
    QoS qos = Lower(message->qos, granted);
    std::size_t cost =
        common::mqtt::PublishPacketSize(message->topic.size(), qos, message->payload.size()) + kItemOverhead;
    {
      std::lock_guard lock(mu_);
      bool unacked = inflight_ && !inflight_->empty();
      bool idle = (!writes_ || writes_->queue.empty()) && !unacked;
      if (!idle &&
          (queuedBytes_ + inflightBytes_ + cost > limit || (unacked && inflight_->size() >= 32768))) {
        retainedWaiting_ = true;
        return;
      }
    }
    if (!Deliver(message, qos, true)) {
      broker_.log.Log(Level::kError, "Error publishing retained message:",
                      {{"err", "connection closed"}, {"ClientID", clientID_}});
      break;
    }
    ++out.sent;
  }
  retainedOut_.reset();
}

// Shard thread or worker, without mu_: room was made while retained
// messages waited for it; they continue on the client's worker.
void Client::WakeRetained() {
  pool::Task task = [self = shared_from_this()] { self->SendRetained(); };
  std::weak_ptr<Client> weak = weak_from_this();
  (void)broker_.wpool->TrySubmit(clientID_, task, [weak] {
    if (auto self = weak.lock()) self->WakeRetained();
  });
}

void Client::ProcessUnSubscribe(const common::mqtt::Unsubscribe& unsubscribe) {
  if (status_ != kConnected) return;
  if (broker_.cluster) broker_.cluster->ForwardUnsubscribe(unsubscribe);
  for (const auto& filter : unsubscribe.filters) {
    broker_.BridgeEvent("unsubscribe", clientID_, username(), filter);
    {
      std::lock_guard lock(mu_);
      if (!subMap_) continue;
      auto it = subMap_->find(filter);
      if (it == subMap_->end()) continue;
      auto [topic, group] = TreeKey(filter);
      (void)broker_.topicsMgr.Unsubscribe(topic, shared_from_this(), group);
      subMap_->erase(it);
    }
    (void)session_->RemoveTopic(filter);
  }
  if (!WriteAck(0xB0, unsubscribe.packet_id)) {
    broker_.log.Log(Level::kError, "send unsuback error, ",
                    {{"error", "connection closed"}, {"ClientID", clientID_}});
  }
}

void Client::AppendFilters(std::vector<common::mqtt::TopicSubscription>& out) {
  std::lock_guard lock(mu_);
  if (!subMap_) return;
  for (const auto& [filter, qos] : *subMap_) out.push_back({filter, qos});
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
                 broker_.CheckTopicAuth("1", clientID_, username(), remoteIP_, filters[i]);
    if (!allowed[i]) {
      broker_.log.Log(Level::kWarn,
                      "Sub topic Auth failed: ", {{"topic", filters[i]}, {"ClientID", clientID_}});
    }
  }
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < filters.size() && i < qoss.size(); ++i) {
    if (!allowed[i]) continue;
    auto [topic, group] = TreeKey(filters[i]);
    if (broker_.topicsMgr.Subscribe(topic, qoss[i], shared_from_this(), group)) {
      if (!subMap_) subMap_ = std::make_unique<std::map<std::string, QoS, std::less<>>>();
      (*subMap_)[filters[i]] = static_cast<QoS>(qoss[i]);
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
    std::lock_guard lock(mu_);
    if (status_ != kConnected) return false;
    std::size_t cost = item.size + kItemOverhead;
    bool unacked = inflight_ && !inflight_->empty();
    bool empty = (!writes_ || writes_->queue.empty()) && !unacked;
    if (!empty && queuedBytes_ + inflightBytes_ + cost > broker_.config.Limits.MaxQueuedBytes) {
      overflow = true;
    } else if (item.message && item.qos != QoS::kAtMostOnce) {
      if (!inflight_) inflight_ = std::make_unique<std::unordered_map<std::uint16_t, Inflight>>();
      // The receiver's own packet identifiers, never 0, never one in use.
      if (inflight_->size() >= 65535) {
        overflow = true;
      } else {
        do {
          ++nextId_;
        } while (nextId_ == 0 || inflight_->contains(nextId_));
        item.packetId = nextId_;
        armRetry = !unacked;
        inflight_->emplace(
            nextId_, Inflight{item.message, item.qos, false, Clock::now(), item.retain, queued_ + 1, cost});
        inflightBytes_ += cost;
      }
    }
    if (overflow) {
      // Every later message to it overflows too until its close has run:
      // one warning and one close are enough.
      if (dropped_) return false;
      dropped_ = true;
    } else {
      queuedBytes_ += cost;
      ++queued_;
      if (!writes_) writes_ = std::make_unique<Writes>();
      writes_->queue.push_back(std::move(item));
      if (!writing_) start = writing_ = true;
    }
  }
  if (overflow) {
    broker_.log.Log(Level::kWarn, "client does not read, dropped", {{"ClientID", clientID_}});
    // Closed on its own thread: the caller may be closing another client.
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
  bool idle = false;
  bool close = false;
  {
    std::lock_guard lock(mu_);
    if (!writes_ || writes_->queue.empty() || status_ != kConnected) {
      // The burst is over. Its room stays for the next one, unless the
      // connection is still idle at the next tick.
      idle = true;
      writing_ = false;
      if (status_ != kConnected) writes_.reset();
      close = closeAfterWrites_ && status_ == kConnected;
    }
  }
  if (close) Close();
  if (idle) return;
  {
    // Only this executor takes from the queue: it is not empty.
    std::lock_guard lock(mu_);
    writes_->items.clear();
    writes_->items.swap(writes_->queue);
  }
  auto& batch = *writes_;
  // The headers first, all in one buffer that may still move; then the
  // buffers that point into it.
  batch.headers.clear();
  for (auto& item : batch.items) {
    std::size_t before = batch.headers.size();
    if (item.message) {
      const auto& m = *item.message;
      (void)common::mqtt::EncodePublishHeader(
          {m.topic, item.qos, item.retain, item.dup, item.packetId, m.payload.size()}, batch.headers);
    } else if (item.controlSize > 0) {
      batch.headers.insert(batch.headers.end(), item.control.begin(),
                           item.control.begin() + item.controlSize);
    }
    item.headerSize = static_cast<std::uint16_t>(batch.headers.size() - before);
  }
  batch.buffers.clear();
  std::size_t offset = 0;
  for (const auto& item : batch.items) {
    if (item.headerSize > 0) batch.buffers.emplace_back(batch.headers.data() + offset, item.headerSize);
    offset += item.headerSize;
    if (item.message && !item.message->payload.empty()) {
      batch.buffers.emplace_back(item.message->payload.data(), item.message->payload.size());
    } else if (!item.raw.empty()) {
      batch.buffers.emplace_back(item.raw.data(), item.raw.size());
    }
  }
  AsyncWrite(batch.buffers, [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
    self->OnWritten(error);
  });
}

void Client::OnWritten(const boost::system::error_code& error) {
  std::size_t written = 0;
  for (const auto& item : writes_->items) written += item.size + kItemOverhead;
  const auto packets = static_cast<std::uint32_t>(writes_->items.size());
  bool wake = false;
  writes_->items.clear();
  if (error) {
    {
      std::lock_guard lock(mu_);
      writing_ = false;
      writes_.reset();
    }
    if (status_ == kConnected) Fail("write packet error: ", error.message());
    return;
  }
  {
    std::lock_guard lock(mu_);
    queuedBytes_ -= std::min(queuedBytes_, written);
    written_ += packets;
    wake = retainedWaiting_;
    retainedWaiting_ = false;
  }
  if (wake) WakeRetained();
  StartWrite();
}

void Client::ArmRetry(Clock::duration after) {
  if (retryAt_ != kNever || status_ != kConnected) return;
  retryAt_ = Clock::now() + after;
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
    std::lock_guard lock(mu_);
    if (!inflight_) return;
    for (auto& [id, entry] : *inflight_) {
      auto age = now - entry.sent;
      if (age < interval) {
        next = std::min<Clock::duration>(next, interval - age);
        continue;
      }
      // Its last transmission has not gone out yet (the client reads
      // slowly or not at all): another copy would only pile up behind it.
      if (static_cast<std::int32_t>(entry.seq - written_) > 0) continue;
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
      if (!writes_) writes_ = std::make_unique<Writes>();
      writes_->queue.push_back(std::move(item));
      if (!writing_) start = writing_ = true;
    }
    pending = !inflight_->empty();
  }
  if (start) StartWrite();
  if (pending) ArmRetry(next);
}

// ---------------------------------------------------------------- close

void Client::CloseSocket() {
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    boost::system::error_code ignored;
    self->socket_.close(ignored);
    // A packet held back for the worker holds this connection.
    self->paused_.reset();
  });
}

void Client::CloseAfterWrites() {
  {
    std::lock_guard lock(mu_);
    // A write under way ends in StartWrite, which closes once the queue is
    // empty; the withdrawn client reads nothing more meanwhile.
    if (writing_ && status_ == kConnected) {
      closeAfterWrites_ = true;
      return;
    }
  }
  Close();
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
  broker_.BridgeEvent("disconnect", clientID_, username());
  CloseSocket();
  // The peers forget its filters with one UNSUBSCRIBE.
  common::mqtt::Unsubscribe gone{1, {}};
  {
    std::lock_guard lock(mu_);
    if (subMap_) {
      topics::Subscriber self = shared_from_this();
      if (broker_.cluster) {
        for (const auto& [filter, qos] : *subMap_) gone.filters.push_back(filter);
      }
      for (const auto& [filter, qos] : *subMap_) {
        auto [topic, group] = TreeKey(filter);
        if (auto removed = broker_.topicsMgr.Unsubscribe(topic, self, group); !removed) {
          broker_.log.Log(Level::kError, "unsubscribe error, ",
                          {{"error", removed.error()}, {"ClientID", clientID_}});
        }
      }
      subMap_.reset();
    }
  }
  if (broker_.cluster) broker_.cluster->ForwardUnsubscribe(gone);
  if (cleanSession_) broker_.EndSession(clientID_, session_);
  broker_.OnlineOfflineNotification(*this, false);

  // After the notice, which still shows the will.
  if (!willGone_.exchange(true) && connect_ && connect_->will) {
    const auto& will = *connect_->will;
    if (static_cast<std::uint8_t>(will.qos) > 2) {
      broker_.log.Log(Level::kError, "search sub client error",
                      {{"error", "will QoS 3"}, {"ClientID", clientID_}});
    } else {
      auto message = std::make_shared<common::mqtt::Publish>();
      message->topic = will.topic;
      message->payload = will.payload;  // shares the bytes
      message->qos = will.qos;
      message->retain = will.retain;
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
    std::unique_ptr<std::unordered_map<std::uint16_t, Inflight>> unacked;
    {
      std::lock_guard lock(mu_);
      // The batch being written, if any, stays until the write ends.
      if (writes_) dropped.swap(writes_->queue);
      unacked.swap(inflight_);
      queuedBytes_ = 0;
      inflightBytes_ = 0;
    }
  }
  closeDone_ = true;
  closeDone_.notify_all();
}

}  // namespace hub::quarn::broker
