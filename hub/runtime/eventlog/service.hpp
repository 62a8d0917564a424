#pragma once

// The service eventMgr of module runtime: the event log with its routes
// under /events (list, CSV export, live stream over Server-Sent Events or
// WebSocket, catalogue, retention settings) and its bus subscriptions
// ("events/raw/#" for events, "events/profile" for catalogue entries).

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "hub/runtime/api/context.hpp"
#include "hub/runtime/bootstrap/service.hpp"
#include "hub/runtime/eventlog/eventlog.hpp"

namespace hub::eventlog {

// Tasks that each serve one live reader; every task stops when asked, and
// StopAll waits for them.
class TaskGroup {
 public:
  ~TaskGroup() { StopAll(); }
  // False once StopAll was called.
  bool Spawn(std::function<void(std::stop_token)> fn);
  void StopAll();
  size_t Running();

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mutex_;  // guards tasks_ and stopped_
  std::list<Task> tasks_;
  bool stopped_ = false;
};

struct ServiceOptions {
  Clock now;                                      // UTC; the system clock when unset
  std::chrono::milliseconds pingInterval{50000};  // a silent live stream gets ": ping"
  std::chrono::milliseconds bridgeRetry{5000};    // the WebSocket bridge's wait before it asks again
  Settings::DiskFunc disk;                        // DiskBytes when unset
};

class Service final : public bootstrap::Service {
 public:
  Service(bootstrap::ServiceRootPtr root, ServiceOptions options = {});
  ~Service() override;

  std::expected<void, std::string> Start() override;
  std::expected<void, std::string> Stop() override;

  EventLog& Core() { return *core_; }

 private:
  void GetEvts(api::Context& c);
  void GetProfile(api::Context& c);
  void ConfigurationHandler(api::Context& c);
  void Export(api::Context& c, events::Criteria criteria);
  void ServerSentEvents(api::Context& c, const events::Criteria& criteria);
  void WebSocket(api::Context& c);

  const bootstrap::ServiceRootPtr root_;
  const logging::LoggerPtr logger_;
  const ServiceOptions options_;
  const std::shared_ptr<EventLog> core_;
  ipc::ClientPtr ipc_;    // set by Start on the boot task
  std::stop_source ctx_;  // ends at Stop, or when the hub stops
  std::unique_ptr<std::stop_callback<std::function<void()>>> rootStop_;
  TaskGroup tasks_;
};

// The constructor the module table registers for eventMgr.
bootstrap::ServicePtr New(const bootstrap::ServiceRootPtr& root);

}  // namespace hub::eventlog
