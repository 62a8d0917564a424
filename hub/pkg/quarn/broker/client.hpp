#pragma once

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/mqtt/codec.hpp"
#include "hub/pkg/quarn/broker/device_scope.hpp"
#include "hub/pkg/quarn/broker/lib/sessions/sessions.hpp"
#include "hub/pkg/quarn/broker/lib/topics/topics.hpp"
#include "hub/pkg/quarn/pool/pool.hpp"
#include "hub/pkg/quarn/pool/small_mutex.hpp"

namespace hub::quarn::broker {

class BrokerImpl;

// A published message as every receiver shares it: one allocation per
// publish, the payload still in the buffer it was read into. The receiver's
// QoS, packet identifier and flags are its own.
using MessagePtr = std::shared_ptr<const common::mqtt::Publish>;

using Clock = std::chrono::steady_clock;

class Shard;

// One connection of an MQTT client. Reading, writing and its deadlines run
// on the thread of the connection's shard; each packet read is handled by the
// broker's worker pool on the queue of the client identifier, so a client's
// packets are handled one at a time and in order while other clients proceed
// in parallel. Other clients' tasks reach it only through Deliver and Close.
//
// Tens of thousands of them sit idle in a hub, so an idle connection keeps only
// what it needs: no read buffer, decoder, write queue, subscription map or
// table of unacknowledged messages until it has something to put there.
class Client : public std::enable_shared_from_this<Client> {
 public:
  enum Status : int { kConnecting = 0, kConnected = 1, kDisconnected = 2 };

  using Executor = boost::asio::io_context::executor_type;
  using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, Executor>;

  Client(BrokerImpl& broker, Shard& shard, Socket socket, boost::asio::ssl::context* tls);
  ~Client();

  // Admission: TLS handshake, CONNECT, CONNACK, registration, then the read loop.
  void Start();

  // Any thread: queues a message for this client at `qos` with a packet
  // identifier of its own. False when it was not taken (closed, or the
  // client stopped reading and was dropped).
  bool Deliver(const MessagePtr& message, common::mqtt::QoS qos, bool retain);

  // Any thread, once: stops the connection, removes its entry, its
  // subscriptions and (clean session) its session, sends the offline notice
  // and, unless the client sent DISCONNECT, its will. A second call returns
  // when the first has finished.
  void Close();
  // Any thread: Close once what is queued for the client now is written
  // (at once when nothing is), so that a request sent to a device just
  // before its key is withdrawn still reaches it.
  void CloseAfterWrites();

  const std::string& clientID() const { return clientID_; }
  const std::string& username() const;
  std::uint16_t keepalive() const { return connect_ ? connect_->keep_alive : 0; }
  // The will as the notice shows it (empty topic without one).
  std::string willTopic() const;
  std::optional<common::mqtt::Payload> willPayload() const;
  std::int64_t lastMsgTime() const { return lastMsgTime_.load(); }
  const std::string& remoteIP() const { return remoteIP_; }
  // The identity it proved (ConnectionOwner); only once admitted.
  std::string owner() const { return session_ ? session_->Owner() : std::string(); }
  Status status() const { return status_.load(); }
  // Any thread: the filters it holds, as it sent them, with their QoS.
  void AppendFilters(std::vector<common::mqtt::TopicSubscription>& out);

 private:
  friend class Shard;

  struct Outgoing {
    MessagePtr message;         // a PUBLISH; else the packet is in `raw` or `control`
    common::mqtt::Payload raw;  // an encoded packet too long for `control`
    std::array<std::uint8_t, 4> control{};
    std::uint8_t controlSize = 0;
    common::mqtt::QoS qos = common::mqtt::QoS::kAtMostOnce;
    bool retain = false;
    bool dup = false;
    std::uint16_t packetId = 0;
    std::uint16_t headerSize = 0;  // of the batch's encoded headers
    std::size_t size = 0;
  };
  struct Inflight {
    MessagePtr message;
    common::mqtt::QoS qos;
    bool released = false;  // PUBREC came, PUBREL sent
    Clock::time_point sent;
    bool retain = false;
    // Position in the write order of its latest transmission (see queued_).
    std::uint32_t seq = 0;
    std::size_t size = 0;
  };
  // Retained messages of SUBACKs, sent up to `sent`; the rest wait for room
  // in the queue.
  struct RetainedOut {
    std::vector<std::pair<MessagePtr, common::mqtt::QoS>> messages;
    std::size_t sent = 0;
  };
  // What a burst of writes needs while it lasts.
  struct Writes {
    std::vector<Outgoing> queue;  // not yet written (mu_)
    // The batch being written (shard thread only, while writing_).
    std::vector<Outgoing> items;
    std::vector<std::uint8_t> headers;
    std::vector<boost::asio::const_buffer> buffers;
  };
  struct Tls {
    Tls(Socket& socket, boost::asio::ssl::context& context) : stream(socket, context) {}
    boost::asio::ssl::stream<Socket&> stream;
    std::unique_ptr<std::uint8_t[]> buffer;  // made by the first read
    std::uint64_t revocations = 0;           // BrokerImpl::Revocations before the key lookup
  };
  // Input held back while the client's worker queue is full.
  struct Paused {
    pool::Task task;                 // the packet not yet taken by the worker
    std::vector<std::uint8_t> rest;  // read, not yet decoded
  };

  // Admission.
  void Handshake();
  void ReadConnect();
  void OnConnectBytes(std::span<const std::uint8_t> bytes);
  // `authorized`: the authentication plug-in's answer, once a worker had it.
  void Admit(common::mqtt::ConnectPreRead read, std::vector<std::uint8_t> leftover,
             std::optional<bool> authorized = std::nullopt);
  void Refuse(common::mqtt::ConnectReturnCode code);
  // Ends a connection that was never admitted: nothing to undo, no reply.
  void Abandon();

  // Read loop.
  void ReadMore();
  void OnRead(const boost::system::error_code& error, std::span<const std::uint8_t> bytes);
  void Consume(std::span<const std::uint8_t> bytes);
  // Hands a packet to the client's worker; false (and the read loop pauses
  // until the worker has room) when its queue is full.
  bool Submit(pool::Task task);
  void Resume();
  // Ends the connection after the packets already handed to the worker.
  void CloseAfterQueued();
  void Fail(std::string_view what, std::string_view error);

  // Deadlines, looked at by the shard on each tick: false once the
  // connection is closed and needs no more looks.
  bool OnTick(Clock::time_point now);
  void ArmRetry(Clock::duration after);

  // Packets.
  void Handle(common::mqtt::Packet& packet);
  void ProcessPublish(common::mqtt::Publish& publish);
  // Answers a PUBLISH of QoS 1 or 2; false when it is a resend of a QoS 2
  // message already taken, or the answer could not be queued.
  bool AckPublish(const common::mqtt::Publish& publish);
  // True while the key lookup still gives the identity a key.
  bool KeyStillGiven(std::string_view identity) const;
  void ProcessSubscribe(const common::mqtt::Subscribe& subscribe);
  void ProcessUnSubscribe(const common::mqtt::Unsubscribe& unsubscribe);
  void OnPubAck(std::uint16_t id);
  void OnPubRec(std::uint16_t id);
  void OnPubComp(std::uint16_t id);
  void RestoreSubscriptions();
  void SendRetained();
  void WakeRetained();

  // Write path.
  bool WriteAck(std::uint8_t first, std::uint16_t id);
  bool WriteBytes(std::span<const std::uint8_t> bytes);
  bool Enqueue(Outgoing item);
  void StartWrite();
  void OnWritten(const boost::system::error_code& error);
  void RetryDelivery();

  void CloseSocket();

  template <class Buffers, class Handler>
  void AsyncWrite(const Buffers& buffers, Handler&& handler);
  struct ReadableHandler;
  void ReadSome();
  void OnReadable(const boost::system::error_code& error);
  void OnBytes(const boost::system::error_code& error, std::span<const std::uint8_t> bytes);

  BrokerImpl& broker_;
  Shard& shard_;
  Socket socket_;
  std::unique_ptr<Tls> tls_;  // TLS only
  std::string remoteIP_;
  std::uint16_t remotePort_ = 0;

  // Set at admission, read-only afterwards.
  bool cleanSession_ = true;
  DeviceScope scope_;              // the device topics it may use
  std::uint32_t idleLimitMs_ = 0;  // 1.5 keep-alives; 0: none
  std::string clientID_;
  // The CONNECT as the session keeps it (without the password): user name,
  // keep-alive and will are read from it.
  sessions::ConnectPtr connect_;
  sessions::SessionPtr session_;

  // Shard thread only.
  bool reading_ = true;  // false once DISCONNECT was read, or reading failed
  // Connecting: the admission deadline; connected: when the client last
  // sent anything.
  Clock::time_point deadlineOrLastRead_;
  Clock::time_point retryAt_ = Clock::time_point::max();  // next redelivery
  std::unique_ptr<common::mqtt::Decoder> decoder_;        // while busy: see Consume
  std::unique_ptr<std::vector<std::uint8_t>> connectBuffer_;
  std::unique_ptr<Paused> paused_;

  // Worker only (the client identifier's queue): QoS 2 identifiers awaiting PUBREL.
  std::unique_ptr<std::unordered_map<std::uint16_t, Clock::time_point>> awaitingRel_;
  // Worker only: retained messages of SUBACKs that wait for room in the queue.
  std::unique_ptr<RetainedOut> retainedOut_;

  std::atomic<Status> status_{kConnecting};
  std::atomic<bool> closeDone_{false};
  std::atomic<bool> willGone_{false};  // DISCONNECT came, or the will went out
  std::atomic<std::int64_t> lastMsgTime_{0};

  pool::SmallMutex mu_;  // guards everything below
  bool writing_ : 1 = false;
  bool retainedWaiting_ : 1 = false;  // retained messages wait for room (SendRetained)
  bool dropped_ : 1 = false;          // overflowed: its close is on the way
  bool closeAfterWrites_ : 1 = false; // Close when the queue runs empty
  std::uint16_t nextId_ = 0;
  // Filters as the client sent them; with status_, no subscribing after Close.
  std::unique_ptr<std::map<std::string, common::mqtt::QoS, std::less<>>> subMap_;
  std::unique_ptr<Writes> writes_;  // while busy: a tick drops it once idle
  std::size_t queuedBytes_ = 0;     // in the queue and the batch being written
  std::size_t inflightBytes_ = 0;   // in inflight_
  std::unique_ptr<std::unordered_map<std::uint16_t, Inflight>> inflight_;
  // Packets ever queued and ever written, in order (counted modulo 2^32; far
  // fewer are ever queued at once): a packet whose position is beyond
  // written_ still waits to be written, so it is not sent again.
  std::uint32_t queued_ = 0;
  std::uint32_t written_ = 0;
};

}  // namespace hub::quarn::broker
