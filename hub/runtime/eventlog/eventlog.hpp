#pragma once

// The event log: forms events from the catalogue, stores them in the
// service's own database, announces them on the bus and to live readers,
// answers queries, and keeps the database within its age and size limits.
// EventLog holds the work; Service (service.hpp) wires it into the hub.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hub/runtime/database/database.hpp"
#include "hub/runtime/eventlog/events/events.hpp"
#include "hub/runtime/eventlog/intake.hpp"
#include "hub/runtime/eventlog/retention.hpp"
#include "hub/runtime/eventlog/streamhub/streamhub.hpp"
#include "hub/runtime/ipc/client/client.hpp"
#include "hub/runtime/logging/logger.hpp"

namespace hub::eventlog {

using Clock = std::function<events::TimePoint()>;

// Largest payload taken from the bus: an event is a code, two short texts
// and the values of at most a few markers.
inline constexpr size_t kMaxPayload = 64 * 1024;

class EventLog {
 public:
  struct Deps {
    logging::LoggerPtr logger;      // the service's
    logging::LoggerPtr confLogger;  // origin=eventlogConf
    std::shared_ptr<Settings> settings;
    Clock now;  // UTC
    // How the intake groups events into transactions (intake.hpp).
    size_t batchEvents = kBatchEvents;
    std::chrono::milliseconds batchLinger = kBatchLinger;
  };
  explicit EventLog(Deps deps);

  // The database once created; until then every database step fails with
  // "db is not ready" (queries, inserts) or "db not init yet" (retention).
  void SetDB(std::shared_ptr<database::ServiceDB> db);
  std::shared_ptr<database::ServiceDB> DB() const;
  void SetBus(ipc::ClientPtr bus);
  streamhub::StreamHub& Hub() { return hub_; }
  events::Catalogue& Catalogue() { return catalogue_; }
  Settings& Retention() { return *settings_; }
  const logging::LoggerPtr& Logger() const { return logger_; }

  // Bus callbacks of "events/raw/#" and "events/profile". An event from the
  // bus is formed here and queued for the next batch without waiting for it;
  // once stored it goes to the live readers and is announced on
  // "events/log/<code>". Failures are logged.
  void OnRaw(std::string_view topic, const ipc::Payload& payload);
  void OnProfile(const ipc::Payload& payload);

  // Forms the event from the catalogue, stores it with its batch and hands
  // it to the live readers; returns once it is stored, or with its own error.
  std::expected<events::LogPtr, std::string> AddEventlog(int64_t code, std::string source,
                                                         std::string sourceIP,
                                                         std::optional<std::vector<std::string>> variables);

  // Waits until every event taken in before the call is stored (or failed).
  // Queries do this first, so they see what was posted before them.
  void Sync() { intake_.Sync(); }
  // Stores the events taken in so far and ends the intake; events that come
  // later are refused.
  void Stop() { intake_.Stop(); }

  struct Found {
    std::vector<events::Log> logs;  // time stamps in the local zone
    int64_t total = 0;
  };
  std::expected<Found, std::string> FindEventlog(const events::Criteria& criteria);

  // Retention: deletes events older than the time-to-live (when on) and
  // compacts the file.
  std::expected<void, std::string> TimeToLiveRotate();
  // The rotation handler: deletes the oldest events so that about 95 % of
  // what fits under `limit` stays.
  std::expected<void, std::string> RotateHandler(int64_t limit, int64_t size);
  // Runs the purge and re-arms the size rotation with the current settings.
  void ResetDBRotate();

 private:
  std::shared_ptr<database::ServiceDB> ReadyDB() const;
  std::expected<events::Log, std::string> Form(int64_t code, std::string source, std::string sourceIP,
                                               std::optional<std::vector<std::string>> variables);
  // The intake's store: one transaction per batch (intake.hpp).
  void StoreBatch(std::vector<Pending>& batch);

  const logging::LoggerPtr logger_;
  const logging::LoggerPtr confLogger_;
  const std::shared_ptr<Settings> settings_;
  const Clock now_;
  events::Catalogue catalogue_;
  streamhub::StreamHub hub_;

  mutable std::mutex depsMutex_;  // guards db_ and bus_
  std::shared_ptr<database::ServiceDB> db_;
  ipc::ClientPtr bus_;

  // Serialises the service's work on the event table: a batch's inserts,
  // count plus read, and the retention's deletions.
  std::mutex lock_;

  // Last: its writer task uses everything above, and ends first.
  Intake intake_;
};

}  // namespace hub::eventlog
