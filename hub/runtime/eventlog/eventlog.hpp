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

  // Bus callbacks of "events/raw/#" and "events/profile".
  void OnRaw(std::string_view topic, const ipc::Payload& payload);
  void OnProfile(const ipc::Payload& payload);

  // Forms the event from the catalogue, stores it and hands it to the live
  // readers (a full hub queue is ignored).
  std::expected<events::LogPtr, std::string> AddEventlog(int64_t code, std::string source,
                                                         std::string sourceIP,
                                                         std::optional<std::vector<std::string>> variables);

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

  const logging::LoggerPtr logger_;
  const logging::LoggerPtr confLogger_;
  const std::shared_ptr<Settings> settings_;
  const Clock now_;
  events::Catalogue catalogue_;
  streamhub::StreamHub hub_;

  mutable std::mutex depsMutex_;  // guards db_ and bus_
  std::shared_ptr<database::ServiceDB> db_;
  ipc::ClientPtr bus_;

  // Serialises the service's work on the event table: insert plus hand-over,
  // count plus read, and the retention's deletions.
  std::mutex lock_;
};

}  // namespace hub::eventlog
