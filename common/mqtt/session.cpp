/*
 * Queues packets for one client and hands them in batches to the write loop of the attached
 * connection. Enqueuing appends under mutex_ and calls Write after releasing it, only if writing_
 * was false, so a running loop is not started twice. The loop takes a batch, reports it through
 * Written, and ends when TakeBatch finds nothing left. pending_bytes_ falls once a packet is
 * written, while queued_bytes_ holds a message that needs acknowledgement until Acknowledge.
 */
#include "common/mqtt/session.hpp"

#include <algorithm>
#include <utility>

#include "common/mqtt/codec.hpp"
#include "common/mqtt/connection.hpp"

namespace common::mqtt::detail {

namespace {

// Enough to fill a socket's send buffer in one go without holding many
// messages out of the queue.
constexpr std::size_t kBatchItems = 1024;
constexpr std::size_t kBatchBytes = 256 * 1024;

bool AwaitsAck(const Outgoing& item) { return item.message && item.qos != QoS::kAtMostOnce; }

}  // namespace

Session::Session(std::string client_id, bool clean, std::size_t max_queued_bytes)
    : client_id_(std::move(client_id)), clean_(clean), max_queued_bytes_(max_queued_bytes) {}

// Leaves queued_bytes_ to the caller, because a resent message is already counted there through
// inflight_. A true result obliges the caller to call Write, since later pushes will find writing_
// set.
bool Session::PushLocked(Outgoing item) {
  pending_bytes_ += item.size;
  pending_.push_back(std::move(item));
  if (writing_ || !connection_) return false;
  writing_ = true;
  return true;
}

// Bytes of a batch already handed out are forgotten too, as Written ignores a connection that is
// no longer attached. With unacknowledged messages of 100 and 50 bytes, queued_bytes_ restarts at
// 150.
void Session::ResetQueueLocked() {
  pending_.clear();
  pending_bytes_ = 0;
  queued_bytes_ = 0;
  for (const auto& [id, entry] : inflight_) queued_bytes_ += entry.item.size;
}

Delivery Session::Enqueue(std::shared_ptr<const Message> message, QoS qos, bool retain) {
  std::size_t size = PublishPacketSize(message->topic.size(), qos, message->payload.size());
  std::shared_ptr<Connection> kick;
  {
    std::lock_guard lock(mutex_);
    if (qos == QoS::kAtMostOnce && !connection_) return Delivery::kOffline;
    // One message always fits an empty queue, so a message larger than the
    // limit still reaches a client that keeps up.
    bool full = queued_bytes_ > 0 && queued_bytes_ + size > max_queued_bytes_;
    // Identifiers run from 1 to 65535, so with all of them in use the search below would never
    // end.
    if (qos != QoS::kAtMostOnce && inflight_.size() >= 0xFFFF) full = true;
    if (full) {
      // dropping_ stays set until queued_bytes_ falls to zero, so a queue hovering around its
      // limit reports kDropStarted once.
      if (dropping_) return Delivery::kDropped;
      dropping_ = true;
      return Delivery::kDropStarted;
    }
    Outgoing item;
    item.message = std::move(message);
    item.size = size;
    item.qos = qos;
    item.retain = retain;
    queued_bytes_ += size;
    if (qos != QoS::kAtMostOnce) {
      do {
        ++next_packet_id_;
      } while (next_packet_id_ == 0 || inflight_.contains(next_packet_id_));
      item.packet_id = next_packet_id_;
      // The copy kept here is what Attach sends later, so an offline session needs nothing in
      // pending_.
      inflight_.emplace(item.packet_id, Inflight{item, next_sequence_++, false});
      if (!connection_) return Delivery::kQueued;
    }
    if (PushLocked(std::move(item))) kick = connection_;
  }
  if (kick) kick->Write();
  return Delivery::kQueued;
}

void Session::EnqueueControl(const Connection* from, std::span<const std::uint8_t> bytes) {
  std::shared_ptr<Connection> kick;
  {
    std::lock_guard lock(mutex_);
    if (connection_.get() != from) return;
    Outgoing item;
    item.control.assign(bytes.begin(), bytes.end());
    item.size = bytes.size();
    queued_bytes_ += item.size;
    if (PushLocked(std::move(item))) kick = connection_;
  }
  if (kick) kick->Write();
}

void Session::Attach(std::shared_ptr<Connection> connection, std::span<const std::uint8_t> connack) {
  {
    std::lock_guard lock(mutex_);
    connection_ = connection;
    // A loop of the previous connection gets false from TakeBatch without touching writing_, so
    // the new connection starts afresh.
    writing_ = false;
    ResetQueueLocked();
    Outgoing ack;
    ack.control.assign(connack.begin(), connack.end());
    ack.size = connack.size();
    queued_bytes_ += ack.size;
    PushLocked(std::move(ack));
    std::vector<const Inflight*> resend;
    resend.reserve(inflight_.size());
    for (const auto& [id, entry] : inflight_) resend.push_back(&entry);
    // The map has no order and identifiers wrap around, so 65535 may be older than 1; the sequence
    // restores the order of enqueuing.
    std::sort(resend.begin(), resend.end(),
              [](const Inflight* a, const Inflight* b) { return a->sequence < b->sequence; });
    for (const Inflight* entry : resend) {
      Outgoing again = entry->item;
      again.dup = entry->sent;
      PushLocked(std::move(again));
    }
  }
  connection->Write();
}

void Session::Detach(const Connection* connection) {
  std::lock_guard lock(mutex_);
  if (connection_.get() != connection) return;
  connection_.reset();
  writing_ = false;
  ResetQueueLocked();
}

std::shared_ptr<Connection> Session::connection() const {
  std::lock_guard lock(mutex_);
  return connection_;
}

bool Session::TakeBatch(const Connection* from, std::vector<Outgoing>& batch) {
  std::lock_guard lock(mutex_);
  if (connection_.get() != from) return false;
  std::size_t bytes = 0;
  // The byte limit is checked before a packet is added, so one larger than kBatchBytes still goes
  // out. The caller must pass an empty batch, or batch.empty() below could not end the loop.
  while (!pending_.empty() && batch.size() < kBatchItems && bytes < kBatchBytes) {
    Outgoing& item = pending_.front();
    if (AwaitsAck(item)) {
      auto it = inflight_.find(item.packet_id);
      // The identifier may already belong to a newer message, hence the comparison of message
      // pointers. Acknowledge has already taken the size off queued_bytes_.
      if (it == inflight_.end() || it->second.item.message != item.message) {
        // Acknowledged while this copy still waited to be resent.
        pending_bytes_ -= item.size;
        pending_.pop_front();
        continue;
      }
      it->second.sent = true;
    }
    bytes += item.size;
    batch.push_back(std::move(item));
    pending_.pop_front();
  }
  if (batch.empty()) {
    // Cleared under the same lock as the check for an empty queue, so a packet pushed afterwards
    // starts a new loop instead of being stranded.
    writing_ = false;
    return false;
  }
  return true;
}

void Session::Written(const Connection* from, const std::vector<Outgoing>& batch) {
  std::lock_guard lock(mutex_);
  if (connection_.get() != from) return;
  for (const Outgoing& item : batch) {
    pending_bytes_ -= item.size;
    if (!AwaitsAck(item)) queued_bytes_ -= item.size;
  }
  if (queued_bytes_ == 0) dropping_ = false;
}

bool Session::WriteBacklogFull() const {
  std::lock_guard lock(mutex_);
  return pending_bytes_ > max_queued_bytes_;
}

// An unknown or repeated identifier changes nothing, which keeps the size from being subtracted
// twice.
void Session::Acknowledge(std::uint16_t packet_id) {
  std::lock_guard lock(mutex_);
  auto it = inflight_.find(packet_id);
  if (it == inflight_.end()) return;
  queued_bytes_ -= it->second.item.size;
  inflight_.erase(it);
  if (queued_bytes_ == 0) dropping_ = false;
}

// Identifiers stay in incoming_ across Attach and Detach, so a message repeated after a
// reconnection is still recognised until ReleaseIncoming.
bool Session::BeginIncoming(std::uint16_t packet_id) {
  std::lock_guard lock(mutex_);
  return incoming_.insert(packet_id).second;
}

void Session::ReleaseIncoming(std::uint16_t packet_id) {
  std::lock_guard lock(mutex_);
  incoming_.erase(packet_id);
}

}  // namespace common::mqtt::detail
