#pragma once

#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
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

namespace hub::quarn::broker {

class BrokerImpl;

// A published message as every receiver shares it: one allocation per
// publish, the payload still in the buffer it was read into. The receiver's
// QoS, packet identifier and flags are its own.
using MessagePtr = std::shared_ptr<const common::mqtt::Publish>;

using Clock = std::chrono::steady_clock;

// One connection of an MQTT client. Reading and writing run on the
// connection's strand; each packet read is handled by the broker's worker
// pool on the queue of the client identifier, so a client's packets are
// handled one at a time and in order while other clients proceed in
// parallel. Other clients' tasks reach it only through Deliver and Close.
class Client : public std::enable_shared_from_this<Client> {
 public:
  enum Status : int { kConnecting = 0, kConnected = 1, kDisconnected = 2 };

  Client(BrokerImpl& broker, boost::asio::ip::tcp::socket socket, boost::asio::ssl::context* tls);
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

  const std::string& clientID() const { return clientID_; }
  const std::string& username() const { return username_; }
  std::uint16_t keepalive() const { return keepalive_; }
  // The will as the notice shows it (empty topic without one).
  std::string willTopic() const;
  std::optional<common::mqtt::Payload> willPayload() const;
  std::int64_t lastMsgTime() const { return lastMsgTime_.load(); }
  const std::string& remoteIP() const { return remoteIP_; }
  Status status() const { return status_.load(); }

 private:
  struct Outgoing {
    MessagePtr message;         // a PUBLISH; else the packet is in `raw` or `control`
    common::mqtt::Payload raw;  // an encoded packet too long for `control`
    std::array<std::uint8_t, 4> control{};
    std::uint8_t controlSize = 0;
    common::mqtt::QoS qos = common::mqtt::QoS::kAtMostOnce;
    bool retain = false;
    bool dup = false;
    std::uint16_t packetId = 0;
    std::size_t size = 0;
  };
  struct Inflight {
    MessagePtr message;
    common::mqtt::QoS qos;
    bool released = false;  // PUBREC came, PUBREL sent
    Clock::time_point sent;
    bool retain = false;
    std::size_t size = 0;
    // Position in the write order of its latest transmission (see queued_).
    std::uint64_t seq = 0;
  };

  // Admission.
  void Handshake();
  void ReadConnect();
  void OnConnectBytes(std::span<const std::uint8_t> bytes);
  void Admit(common::mqtt::ConnectPreRead read, std::vector<std::uint8_t> leftover);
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
  void ArmTimer(Clock::duration after);
  void OnTimer();
  void Fail(std::string_view what, std::string_view error);

  // Packets.
  void Handle(common::mqtt::Packet& packet);
  void ProcessPublish(common::mqtt::Publish& publish);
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
  void ArmRetry(Clock::duration after);
  void RetryDelivery();

  void CloseSocket();

  template <class Buffers, class Handler>
  void AsyncWrite(const Buffers& buffers, Handler&& handler);
  template <class Handler>
  void AsyncReadSome(Handler&& handler);

  BrokerImpl& broker_;
  boost::asio::ip::tcp::socket socket_;
  std::unique_ptr<boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>> tls_;  // TLS only
  boost::asio::steady_timer timer_;  // admission deadline, then keep-alive
  boost::asio::steady_timer retryTimer_;
  std::string remoteIP_;
  std::string addr_;

  // Set at admission, read-only afterwards.
  std::string clientID_;
  std::string username_;
  std::uint16_t keepalive_ = 0;
  bool cleanSession_ = true;
  DeviceScope scope_;  // the device topics it may use
  sessions::SessionPtr session_;

  // Strand only.
  common::mqtt::Decoder decoder_;
  std::unique_ptr<std::uint8_t[]> readBuffer_;  // TLS only
  std::shared_ptr<std::vector<std::uint8_t>> connectBuffer_;
  Clock::time_point lastRead_;
  Clock::duration idleLimit_{};
  std::unordered_map<std::uint16_t, Clock::time_point> awaitingRel_;
  std::vector<std::uint8_t> pendingInput_;  // read, not yet decoded (paused)
  pool::Task pendingTask_;                  // not yet taken by the worker (paused)
  bool paused_ = false;
  bool reading_ = true;  // false once DISCONNECT was read

  // Worker only (the client identifier's queue).
  std::vector<topics::Subscriber> subs_;  // scratch of the fan-out
  std::vector<std::uint8_t> qoss_;
  std::vector<MessagePtr> rmsgs_;  // scratch of retained messages
  // Retained messages of SUBACKs, sent up to retainedSent_; the rest wait
  // for room in the queue.
  std::vector<std::pair<MessagePtr, common::mqtt::QoS>> retainedOut_;
  std::size_t retainedSent_ = 0;
  bool retryArmed_ = false;

  std::atomic<Status> status_{kConnecting};
  std::atomic<bool> closeDone_{false};
  std::atomic<std::int64_t> lastMsgTime_{0};

  mutable std::mutex willMu_;  // guards will_
  std::optional<common::mqtt::Will> will_;

  std::mutex subMapMu_;  // guards subMap_ and, with status_, subscribing after Close
  std::map<std::string, common::mqtt::QoS, std::less<>> subMap_;

  std::mutex queueMu_;  // guards everything below
  std::vector<Outgoing> queue_;
  std::size_t queuedBytes_ = 0;    // in queue_ and the batch being written
  std::size_t inflightBytes_ = 0;  // in inflight_
  bool writing_ = false;
  std::unordered_map<std::uint16_t, Inflight> inflight_;
  std::uint16_t nextId_ = 0;
  // Packets ever queued and ever written, in order: a packet whose position
  // is above written_ still waits in the queue, so it is not sent again.
  std::uint64_t queued_ = 0;
  std::uint64_t written_ = 0;
  bool retainedWaiting_ = false;  // retained messages wait for room (SendRetained)
  bool dropped_ = false;          // overflowed: its close is on the way

  // The batch being written (strand only).
  std::vector<Outgoing> batch_;
  std::vector<std::uint8_t> headers_;
  std::vector<boost::asio::const_buffer> buffers_;
};

}  // namespace hub::quarn::broker
