/*
 * Serves one client from the first read to the close. Received bytes pass through the decoder, and
 * each complete packet goes to a handler, where an accepted CONNECT opens the session that the
 * later handlers rely on. Replies are queued in that session, and the write loop drains it batch
 * by batch until nothing is left. Reading stops while the session's backlog is full and resumes
 * after writes. Every ending goes through CloseNow, which acts once, and each asynchronous handler
 * holds a shared pointer that keeps the object alive until it has run.
 */
#include "common/mqtt/connection.hpp"

#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <utility>

#include "common/mqtt/broker_core.hpp"

namespace common::mqtt::detail {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kReadBufferSize = 16 * 1024;
// Payloads up to this size are copied behind their header, so neighbouring small messages share
// one buffer; larger ones are sent from their own memory.
constexpr std::size_t kInlinePayload = 512;

}  // namespace

// No read or timer starts here, because shared_from_this needs a shared_ptr that already owns the
// object; Start does that. Until a CONNECT is accepted, the idle limit is the connect time-out.
Connection::Connection(BrokerCore& broker, tcp::socket socket)
    : broker_(broker),
      socket_(std::move(socket)),
      timer_(socket_.get_executor()),
      decoder_(broker.options().max_packet_size),
      read_buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(kReadBufferSize)),
      idle_limit_(broker.options().connect_timeout) {
  // The overloads taking an error code keep a peer that has already gone from making the
  // constructor throw.
  boost::system::error_code error;
  auto remote = socket_.remote_endpoint(error);
  peer_ =
      error ? std::string("unknown peer") : fmt::format("{}:{}", remote.address().to_string(), remote.port());
  // Acknowledgements and small messages are latency-bound.
  socket_.set_option(tcp::no_delay(true), error);
}

void Connection::Start() {
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    // Set before ArmTimer, which computes the deadline from it.
    self->last_packet_ = Clock::now();
    self->ArmTimer();
    self->DoRead();
  });
}

void Connection::Write() {
  asio::post(socket_.get_executor(), [self = shared_from_this()] { self->DoWrite(); });
}

void Connection::Close(std::string reason, bool publish_will) {
  asio::post(socket_.get_executor(),
             [self = shared_from_this(), reason = std::move(reason), publish_will]() mutable {
               self->CloseNow(std::move(reason), publish_will);
             });
}

void Connection::TakeOver() {
  // Set at once on the calling thread, so the read loop stops after the packet in hand instead of
  // running on until the posted close gets its turn.
  taken_over_ = true;
  Close("client identifier taken over by a new connection", true);
}

std::string Connection::Who() const {
  if (client_id_.empty()) return peer_;
  return fmt::format("{} ({})", client_id_, peer_);
}

// ---------------------------------------------------------------- reading

void Connection::DoRead() {
  // At most one read may be pending, since all reads share read_buffer_.
  socket_.async_read_some(asio::buffer(read_buffer_.get(), kReadBufferSize),
                          [self = shared_from_this()](const boost::system::error_code& error,
                                                      std::size_t bytes) { self->OnRead(error, bytes); });
}

void Connection::OnRead(const boost::system::error_code& error, std::size_t bytes) {
  if (closing_) return;
  if (error) {
    // An end of stream without a DISCONNECT counts as a lost client, so the Will is published.
    CloseNow(error == asio::error::eof ? "connection closed by the client" : error.message(), true);
    return;
  }
  std::span<const std::uint8_t> input(read_buffer_.get(), bytes);
  // One read can bring several packets or only part of one, so packets are taken until the decoder
  // has no complete one. The flags are tested each round because handling a packet can close the
  // connection.
  while (!closing_ && !taken_over_) {
    auto next = decoder_.Next(input);
    if (!next) {
      OnDecodeError(next.error());
      return;
    }
    if (!*next) break;
    // Only a complete packet moves the idle deadline; a trickle of partial data does not.
    last_packet_ = Clock::now();
    Handle(std::move(**next));
  }
  if (closing_ || taken_over_) return;
  // Starting no new read lets TCP flow control slow a client whose outgoing queue is full.
  // ResumeReading starts the next one.
  if (session_ && session_->WriteBacklogFull()) {
    read_paused_ = true;
    return;
  }
  DoRead();
}

void Connection::OnDecodeError(const Error& error) {
  // This is the one decoding error answered with a CONNACK, so that the client learns its protocol
  // version is the problem. The others just close the connection.
  if (!connected_ && error.code == ErrorCode::kUnsupportedProtocolLevel) {
    Refuse(ConnectReturnCode::kUnacceptableProtocolVersion, error.message);
    return;
  }
  broker_.Log(LogLevel::kWarning, "closing connection of {}: {}", Who(), error.message);
  CloseNow(error.message, true);
}

void Connection::Handle(Packet packet) {
  PacketType type = TypeOf(packet);
  if (type == PacketType::kConnect) {
    if (connected_) {
      broker_.Log(LogLevel::kWarning, "closing connection of {}: second CONNECT", Who());
      CloseNow("second CONNECT", true);
      return;
    }
    HandleConnect(std::get<Connect>(packet));
    return;
  }
  if (!connected_) {
    std::string reason = fmt::format("first packet is {} instead of CONNECT", ToString(type));
    broker_.Log(LogLevel::kWarning, "closing connection of {}: {}", Who(), reason);
    CloseNow(std::move(reason), false);
    return;
  }
  // From here on session_ is set, because connected_ becomes true only after the session is
  // stored.
  switch (type) {
    case PacketType::kPublish:
      HandlePublish(std::get<Publish>(packet));
      return;
    case PacketType::kPubAck:
      session_->Acknowledge(std::get<PubAck>(packet).packet_id);
      return;
    case PacketType::kPubRel: {
      std::uint16_t id = std::get<PubRel>(packet).packet_id;
      session_->ReleaseIncoming(id);
      // Sent whether or not the identifier was still remembered, so a client that repeats its
      // PUBREL still gets its answer.
      SendControl(PubComp{id});
      return;
    }
    case PacketType::kPubRec:
    case PacketType::kPubComp:
      // Answers to QoS 2 deliveries, which this broker never makes (it grants
      // at most QoS 1); nothing is waiting for them.
      return;
    case PacketType::kSubscribe:
      HandleSubscribe(std::get<Subscribe>(packet));
      return;
    case PacketType::kUnsubscribe:
      HandleUnsubscribe(std::get<Unsubscribe>(packet));
      return;
    case PacketType::kPingReq:
      SendControl(PingResp{});
      return;
    case PacketType::kDisconnect:
      // A DISCONNECT discards the Will; the empty reason makes CloseNow log an orderly end.
      will_.reset();
      CloseNow("", false);
      return;
    default: {
      std::string reason = fmt::format("client sent {}, which only a server sends", ToString(type));
      broker_.Log(LogLevel::kWarning, "closing connection of {}: {}", Who(), reason);
      CloseNow(std::move(reason), true);
      return;
    }
  }
}

// Checks come before any session is opened, so a refused client neither displaces an existing
// connection nor touches a stored session.
void Connection::HandleConnect(Connect& connect) {
  protocol_level_ = connect.protocol_level;
  std::string id = connect.client_id;
  if (id.empty()) {
    // Without an identifier the client could not find its persistent session again.
    if (!connect.clean_session) {
      Refuse(ConnectReturnCode::kIdentifierRejected, "empty client identifier with a persistent session");
      return;
    }
    id = broker_.NewClientId();
  }
  // Stored before authentication so that the log of a refusal names the client.
  client_id_ = id;
  if (const auto& authenticate = broker_.options().authenticate) {
    Credentials credentials{id, std::nullopt, std::nullopt};
    if (connect.user_name) credentials.user_name = *connect.user_name;
    if (connect.password) credentials.password = *connect.password;
    if (!authenticate(credentials)) {
      Refuse(
          connect.user_name ? ConnectReturnCode::kBadUserNameOrPassword : ConnectReturnCode::kNotAuthorized,
          "not authorised");
      return;
    }
  }
  auto opened = broker_.OpenSession(id, connect.clean_session);
  if (!opened) {
    CloseNow("broker stopping", false);
    return;
  }
  if (opened->previous) opened->previous->TakeOver();
  session_ = std::move(opened->session);
  connected_ = true;
  will_ = std::move(connect.will);
  if (connect.keep_alive > 0) {
    // The limit is one and a half times the keep-alive: 60 seconds give 90,000 ms. Re-arming
    // cancels the wait for the connect time-out.
    idle_limit_ = std::chrono::milliseconds(connect.keep_alive * 1500);
    ArmTimer();
  } else {
    // Zero turns the idle check off. OnTimer tests for it too, because cancel cannot recall an
    // expiry that is already queued.
    idle_limit_ = std::chrono::milliseconds(0);
    timer_.cancel();
  }
  // MQTT 3.1 has no session-present flag.
  ConnAck ack{opened->present && protocol_level_ == 4, ConnectReturnCode::kAccepted};
  control_.clear();
  (void)Encode(ack, control_);
  session_->Attach(shared_from_this(), control_);
  broker_.Log(LogLevel::kDebug, "client {} connected from {}", client_id_, peer_);
  if (auto* o = broker_.observer()) o->OnConnect(client_id_);
}

void Connection::HandlePublish(Publish& publish) {
  // Topic and payload are moved out of the packet, so only the QoS and packet identifier may be
  // read from it afterwards.
  auto message = std::make_shared<const Message>(
      Message{std::move(publish.topic), std::move(publish.payload), publish.qos, publish.retain});
  switch (publish.qos) {
    case QoS::kAtMostOnce:
      broker_.Route(client_id_, message);
      return;
    case QoS::kAtLeastOnce:
      // Routed before the PUBACK is queued, so the client is not told of receipt before the
      // message has been handed on.
      broker_.Route(client_id_, message);
      SendControl(PubAck{publish.packet_id});
      return;
    case QoS::kExactlyOnce:
      // Delivered on first receipt; the identifier is remembered until PUBREL
      // so that a resent copy is not delivered again.
      if (session_->BeginIncoming(publish.packet_id)) broker_.Route(client_id_, message);
      // A repeated PUBLISH gets its PUBREC as well, or the client would wait for one that was
      // lost.
      SendControl(PubRec{publish.packet_id});
      return;
  }
}

void Connection::HandleSubscribe(const Subscribe& subscribe) {
  std::vector<std::uint8_t> codes = broker_.SubscribeSession(session_, subscribe.subscriptions);
  // Queued ahead of the retained messages so the client sees its subscription confirmed first.
  SendControl(SubAck{subscribe.packet_id, codes});
  if (auto* o = broker_.observer()) o->OnSubscribed(client_id_, subscribe.subscriptions, codes);
  for (std::size_t i = 0; i < codes.size(); ++i) {
    // A failure code is not a QoS and must not reach the cast. Codes and subscriptions correspond
    // by index.
    if (codes[i] == kSubscriptionFailure) continue;
    auto granted = static_cast<QoS>(codes[i]);
    for (const auto& message : broker_.RetainedFor(subscribe.subscriptions[i].filter)) {
      // The lower QoS wins: a grant of 1 sends a QoS 2 message at 1 and a QoS 0 message at 0.
      broker_.Deliver(*session_, message, std::min(granted, message->qos), true);
    }
  }
}

void Connection::HandleUnsubscribe(const Unsubscribe& unsubscribe) {
  broker_.UnsubscribeSession(session_, unsubscribe.filters);
  SendControl(UnsubAck{unsubscribe.packet_id});
  if (auto* o = broker_.observer()) o->OnUnsubscribed(client_id_, unsubscribe.filters);
}

// Needs an attached session. It encodes into control_ rather than headers_, because packets are
// handled while a write may still be reading headers_. A packet that cannot be encoded is logged
// and dropped, and the connection stays open.
void Connection::SendControl(const Packet& packet) {
  control_.clear();
  if (auto ok = Encode(packet, control_); !ok) {
    broker_.Log(LogLevel::kError, "cannot encode {} for {}: {}", ToString(TypeOf(packet)), Who(),
                ok.error().message);
    return;
  }
  session_->EnqueueControl(this, control_);
}

// Used before a session exists, so the CONNACK goes straight to the socket; DoWrite does nothing
// without a session and leaves headers_ free. Setting closing_ but not closed_ stops reading while
// letting CloseNow still do its work once the write ends.
void Connection::Refuse(ConnectReturnCode code, std::string reason) {
  closing_ = true;
  broker_.Log(LogLevel::kInfo, "refused connection of {}: {}", Who(), reason);
  headers_.clear();
  (void)Encode(ConnAck{false, code}, headers_);
  asio::async_write(socket_, asio::buffer(headers_),
                    [self = shared_from_this(), reason = std::move(reason)](const boost::system::error_code&,
                                                                            std::size_t) mutable {
                      self->CloseNow(std::move(reason), false);
                    });
}

// ---------------------------------------------------------------- writing

void Connection::DoWrite() {
  if (closed_ || !session_) return;
  if (!session_->TakeBatch(this, batch_)) {
    // The queue may have emptied without a write (copies acknowledged before
    // they were resent).
    ResumeReading();
    return;
  }
  headers_.clear();
  header_spans_.clear();
  buffers_.clear();
  // First pass: encode all headers, noting offsets instead of pointers, since headers_ may
  // reallocate as it grows.
  for (const Outgoing& item : batch_) {
    if (!item.message) continue;
    std::size_t start = headers_.size();
    auto ok = EncodePublishHeader(
        {item.message->topic, item.qos, item.retain, item.dup, item.packet_id, item.message->payload.size()},
        headers_);
    if (!ok) {
      broker_.Log(LogLevel::kError, "cannot encode PUBLISH for {}: {}", Who(), ok.error().message);
      CloseNow(ok.error().message, true);
      return;
    }
    const Payload& payload = item.message->payload;
    if (payload.size() <= kInlinePayload)
      headers_.insert(headers_.end(), payload.data(), payload.data() + payload.size());
    // The length covers the header plus any inlined payload.
    header_spans_.emplace_back(start, headers_.size() - start);
  }
  std::size_t next = 0;
  std::size_t open_start = 0, open_length = 0;
  bool open = false;
  auto flush = [&] {
    if (open) buffers_.push_back(asio::buffer(headers_.data() + open_start, open_length));
    open = false;
  };
  // Second pass: headers_ no longer moves, so buffers can point into it. Take 20-byte headers with
  // payloads of 100, 2000 and 50 bytes: the spans are (0,120), (120,20) and (140,70). The first
  // two merge into one 140-byte buffer, the large payload follows as its own, and the third span
  // is flushed at the end, giving three buffers.
  for (const Outgoing& item : batch_) {
    if (!item.message) {
      // Pending header bytes must go out first to keep the packets in queue order.
      flush();
      buffers_.push_back(asio::buffer(item.control.data(), item.control.size()));
      continue;
    }
    auto [start, length] = header_spans_[next++];
    if (open && open_start + open_length == start) {
      open_length += length;
    } else {
      flush();
      open = true;
      open_start = start;
      open_length = length;
    }
    const Payload& payload = item.message->payload;
    if (payload.size() > kInlinePayload) {
      flush();
      buffers_.push_back(asio::buffer(payload.data(), payload.size()));
    }
  }
  flush();
  // The buffers point into batch_, headers_ and payload memory, so none of these may change until
  // OnWritten runs.
  asio::async_write(socket_, buffers_,
                    [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
                      self->OnWritten(error);
                    });
}

void Connection::OnWritten(const boost::system::error_code& error) {
  if (error) {
    CloseNow(error.message(), true);
    return;
  }
  // The session needs the batch to account for what was sent, so it is cleared only afterwards;
  // the backlog is then checked again and the next batch taken.
  session_->Written(this, batch_);
  batch_.clear();
  ResumeReading();
  DoWrite();
}

void Connection::ResumeReading() {
  // session_ needs no null check: reading is paused only when there is a session.
  if (!read_paused_ || closing_ || session_->WriteBacklogFull()) return;
  read_paused_ = false;
  DoRead();
}

// ---------------------------------------------------------------- time-outs and closing

void Connection::ArmTimer() {
  // Arriving packets only update last_packet_ and leave the timer alone. With a 90-second limit, a
  // packet at second 60 lets the timer fire at 90, where OnTimer finds the deadline is now 150 and
  // arms again.
  timer_.expires_at(last_packet_ + idle_limit_);
  timer_.async_wait(
      [self = shared_from_this()](const boost::system::error_code& error) { self->OnTimer(error); });
}

void Connection::OnTimer(const boost::system::error_code& error) {
  // An error here normally means the wait was cancelled, by closing or by re-arming.
  if (error || closed_ || idle_limit_.count() == 0) return;
  if (Clock::now() < last_packet_ + idle_limit_) {
    ArmTimer();
    return;
  }
  if (connected_) {
    broker_.Log(LogLevel::kInfo, "closing connection of {}: keep-alive time-out", Who());
    CloseNow("keep-alive time-out", true);
  } else {
    broker_.Log(LogLevel::kInfo, "closing connection of {}: no CONNECT in time", Who());
    CloseNow("no CONNECT in time", false);
  }
}

// Several paths can ask for a close, such as a failed write after a time-out; the first one wins
// and its reason is the one reported.
void Connection::CloseNow(std::string reason, bool publish_will) {
  if (closed_) return;
  closed_ = true;
  closing_ = true;
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  // Closing aborts pending reads and writes. Their handlers still run later and stop at the flags
  // set above.
  socket_.close(ignored);
  timer_.cancel();
  auto self = shared_from_this();
  if (session_) session_->Detach(this);
  broker_.ConnectionClosed(self, session_);
  // The observer heard of no connect for this client, so it gets no disconnect either.
  if (!connected_) {
    broker_.Log(LogLevel::kDebug, "connection of {} closed: {}", Who(), reason);
    return;
  }
  if (publish_will && will_) {
    broker_.Route(client_id_,
                  std::make_shared<const Message>(Message{std::move(will_->topic), std::move(will_->payload),
                                                          will_->qos, will_->retain}));
  }
  will_.reset();
  if (reason.empty()) {
    broker_.Log(LogLevel::kDebug, "client {} disconnected", client_id_);
  } else {
    broker_.Log(LogLevel::kDebug, "client {} disconnected: {}", client_id_, reason);
  }
  if (auto* o = broker_.observer()) o->OnDisconnect(client_id_, reason, session_->clean());
}

}  // namespace common::mqtt::detail
