#pragma once

#include <boost/container/small_vector.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/mqtt/packet.hpp"

namespace common::mqtt::detail {

class Connection;

// A published message as every subscriber shares it.
struct Message {
  std::string topic;
  Payload payload;
  QoS qos = QoS::kAtMostOnce;
  bool retain = false;
};

// One packet waiting for the socket: a message, whose header is encoded only
// when it is written, or an already encoded control packet.
struct Outgoing {
  std::shared_ptr<const Message> message;
  boost::container::small_vector<std::uint8_t, 8> control;
  std::size_t size = 0;
  std::uint16_t packet_id = 0;
  QoS qos = QoS::kAtMostOnce;
  bool retain = false;
  bool dup = false;
};

enum class Delivery {
  kQueued,
  kOffline,      // QoS 0 for a session without connection
  kDropped,      // queue full
  kDropStarted,  // queue full, first drop since the queue last emptied
};

// The server side of one client's session: what survives a reconnection
// when the client asked for a persistent session (subscriptions, QoS 1
// messages not yet acknowledged, QoS 2 identifiers received), and the queue
// of packets for its current connection.
class Session {
 public:
  Session(std::string client_id, bool clean, std::size_t max_queued_bytes);

  const std::string& client_id() const { return client_id_; }
  bool clean() const { return clean_; }

  // Guarded by the broker's state lock (BrokerCore::state_mutex_), not by
  // the session's own.
  std::unordered_map<std::string, QoS> subscriptions;
  bool discarded = false;

  Delivery Enqueue(std::shared_ptr<const Message> message, QoS qos, bool retain);
  // Queues a control packet from the attached connection `from`; ignored once
  // another connection took the session over.
  void EnqueueControl(const Connection* from, std::span<const std::uint8_t> bytes);

  // Makes `connection` the session's connection: the CONNACK goes first, then
  // every unacknowledged QoS 1 message again.
  void Attach(std::shared_ptr<Connection> connection, std::span<const std::uint8_t> connack);
  void Detach(const Connection* connection);
  std::shared_ptr<Connection> connection() const;

  // The write loop of the attached connection: takes the next packets to
  // write, or returns false (ending the loop) when there are none.
  bool TakeBatch(const Connection* from, std::vector<Outgoing>& batch);
  void Written(const Connection* from, const std::vector<Outgoing>& batch);
  // True while more than the limit waits to be written: the connection then
  // stops reading from its client, whose requests would only add to it.
  bool WriteBacklogFull() const;

  void Acknowledge(std::uint16_t packet_id);
  // QoS 2 from the client: true when the identifier is new, so the message
  // is to be delivered.
  bool BeginIncoming(std::uint16_t packet_id);
  void ReleaseIncoming(std::uint16_t packet_id);

 private:
  struct Inflight {
    Outgoing item;
    std::uint64_t sequence = 0;
    bool sent = false;
  };

  // With mutex_ held: whether the caller has to start the write loop.
  bool PushLocked(Outgoing item);
  void ResetQueueLocked();

  const std::string client_id_;
  const bool clean_;
  const std::size_t max_queued_bytes_;

  mutable std::mutex mutex_;  // guards everything below
  std::shared_ptr<Connection> connection_;
  bool writing_ = false;
  std::deque<Outgoing> pending_;
  // Bytes of pending_ and of the batch being written.
  std::size_t pending_bytes_ = 0;
  // Bytes of pending_ and the batch that are not QoS 1, plus every inflight_.
  std::size_t queued_bytes_ = 0;
  bool dropping_ = false;
  std::unordered_map<std::uint16_t, Inflight> inflight_;
  std::uint16_t next_packet_id_ = 0;
  std::uint64_t next_sequence_ = 0;
  std::unordered_set<std::uint16_t> incoming_;
};

}  // namespace common::mqtt::detail
