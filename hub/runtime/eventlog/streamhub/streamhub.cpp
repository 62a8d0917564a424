/*
 * Moves events to waiting readers along two paths: Deliver offers a batch on the caller's thread,
 * while Push feeds a queue that Dispatch empties on its own thread. Both copy the reader list
 * under the hub's lock and release it before they offer, so the hub's lock and a reader's lock are
 * never held together. Overrun, Unregister and a failed liveness check all end in the same closed
 * mark, and that mark decides whether a reader still takes an event.
 */
#include "hub/runtime/eventlog/streamhub/streamhub.hpp"

#include <algorithm>

namespace hub::eventlog::streamhub {

std::expected<void, std::string> Queue::Push(LogPtr item) {
  {
    std::lock_guard lock(mutex_);
    if (data_.size() >= capacity_) return std::unexpected("full");
    data_.push_back(std::move(item));
  }
  ready_.notify_one();
  return {};
}

std::optional<LogPtr> Queue::Pop(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  // The wait returns the predicate's value even on a stop, so an item already queued is still
  // handed out; nullopt means stopped and empty.
  if (!ready_.wait(lock, stop, [&] { return !data_.empty(); })) return std::nullopt;
  LogPtr item = std::move(data_.front());
  data_.pop_front();
  return item;
}

size_t Queue::Count() const {
  std::lock_guard lock(mutex_);
  return data_.size();
}

HubClient::Next HubClient::Wait(std::stop_token stop, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto until = deadline;
    if (liveness_.alive) {
      auto now = Clock::now();
      // nextCheck_ starts at the clock's zero point, so the first Wait asks at once. mutex_ must
      // not be held here, since Close locks it.
      if (now >= nextCheck_) {
        nextCheck_ = now + liveness_.every;
        if (!liveness_.alive()) {
          Close();
          return {Status::Closed, nullptr};
        }
      }
      // Sleeps to the earlier of the two times: with a 10 s timeout and a check every 50 ms, the
      // wait wakes about every 50 ms to ask again.
      until = std::min(until, nextCheck_);
    }
    std::unique_lock lock(mutex_);
    bool ready = ready_.wait_until(lock, stop, until, [&] { return closed_ || !pending_.empty(); });
    // Comes before the look at `ready`, which is also true for a closed client whose queue is
    // empty; front() would then be undefined.
    if (closed_ || stop.stop_requested()) return {Status::Closed, nullptr};
    if (ready) {
      Entry entry = std::move(pending_.front());
      pending_.pop_front();
      return {Status::Event, std::move(entry.event), std::move(entry.json)};
    }
    // Waking without an event may only mean that a liveness check is due, so Timeout waits for the
    // real deadline.
    if (Clock::now() >= deadline) return {Status::Timeout, nullptr};
  }
}

void HubClient::Close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    pending_.clear();
  }
  ready_.notify_all();
}

bool HubClient::Closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

bool HubClient::Overrun() const {
  std::lock_guard lock(mutex_);
  return overrun_;
}

bool HubClient::Offer(Entry entry) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    // With a backlog of 16, sixteen events may wait; the next one closes the reader and the
    // waiting ones are dropped.
    if (pending_.size() >= backlog_) {
      overrun_ = true;
      closed_ = true;
      pending_.clear();
    } else {
      pending_.push_back(std::move(entry));
    }
  }
  ready_.notify_all();
  return true;
}

void HubClient::OfferMatching(std::span<const LogPtr> events, std::span<const Encoded> encoded) {
  bool offered = false;
  {
    // Held for the whole batch, so no other offer can land between its events.
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < events.size(); ++i) {
      if (closed_) break;
      if (!events::Match(criteria_, *events[i])) continue;
      if (pending_.size() >= backlog_) {
        overrun_ = true;
        closed_ = true;
        pending_.clear();
      } else {
        pending_.push_back(Entry{events[i], encoded[i]});
      }
      offered = true;
    }
  }
  if (offered) ready_.notify_all();
}

StreamHub::~StreamHub() { Stop(); }

void StreamHub::Run() {
  std::lock_guard lock(mutex_);
  if (task_.joinable()) return;
  task_ = std::jthread([this](std::stop_token stop) { Dispatch(stop); });
}

void StreamHub::Stop() {
  std::jthread task;
  {
    std::lock_guard lock(mutex_);
    // The task is moved out so that the join happens without mutex_, which Dispatch needs for its
    // snapshot; joining under the lock could deadlock. It also lets a later Run start a new task.
    task = std::move(task_);
  }
  if (task.joinable()) {
    task.request_stop();
    task.join();
  }
}

void StreamHub::Register(const HubClientPtr& client) {
  std::lock_guard lock(mutex_);
  clients_.push_back(client);
}

void StreamHub::Unregister(const HubClientPtr& client) {
  {
    std::lock_guard lock(mutex_);
    std::erase(clients_, client);
  }
  // Offer checks the closed mark under the client's own lock, so a pass
  // that took its snapshot before the removal delivers nothing after this.
  client->Close();
}

void StreamHub::Deliver(std::span<const LogPtr> events, std::span<const Encoded> encoded) {
  std::vector<HubClientPtr> snapshot;
  {
    std::lock_guard lock(mutex_);
    if (!task_.joinable()) return;
    snapshot = clients_;
  }
  if (snapshot.empty()) return;
  std::vector<Encoded> made;
  // A count that differs is treated as no encodings given. `made` lives outside this block because
  // `encoded` then points into it.
  if (encoded.size() != events.size()) {
    made.reserve(events.size());
    for (const auto& event : events)
      made.push_back(std::make_shared<const std::string>(events::EncodeLog(*event)));
    encoded = made;
  }
  for (const auto& client : snapshot) client->OfferMatching(events, encoded);
}

size_t StreamHub::ClientCount() const {
  std::lock_guard lock(mutex_);
  return clients_.size();
}

void StreamHub::Dispatch(std::stop_token stop) {
  std::vector<HubClientPtr> snapshot;
  while (!stop.stop_requested()) {
    auto event = queue_.Pop(stop);
    if (!event) continue;
    {
      std::lock_guard lock(mutex_);
      snapshot = clients_;
    }
    Encoded json;  // encoded for the first reader it goes to, shared by the rest
    for (const auto& client : snapshot) {
      if (!events::Match(client->criteria(), **event)) continue;
      if (!json) json = std::make_shared<const std::string>(events::EncodeLog(**event));
      client->Offer(HubClient::Entry{*event, json});
    }
    // Emptied before the next Pop, which may wait long, so the copy doesn't keep unregistered
    // readers alive.
    snapshot.clear();
  }
}

}  // namespace hub::eventlog::streamhub
