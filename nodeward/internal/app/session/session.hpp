#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/log/log.hpp"
#include "nodeward/internal/app/event/event.hpp"
#include "nodeward/internal/app/sparkplug/help/typed_value.hpp"
#include "nodeward/pkg/common/clock.hpp"

// Tasks: commands whose outcome a client follows by a task id. A node's
// answer completes a task; a sweeper closes the ones that get none in time.
namespace nodeward::session {

using Logger = ::common::log::Logger;
using Clock = nodeward::common::Clock;
using TimePoint = Clock::TimePoint;

inline constexpr std::chrono::minutes kDefaultLifetime{30};

class Session;
using Option = std::function<void(Session&, const Clock&)>;

Option WithKeyValue(std::string key, help::TypedValue value);
Option WithTimeout(std::chrono::system_clock::duration timeout);

class Session {
 public:
  // Created now, expiring after the default lifetime unless an option says
  // otherwise; options apply in order.
  static std::shared_ptr<Session> New(const Clock& clock, std::vector<Option> options = {});

  std::optional<help::TypedValue> GetValue(std::string_view key) const;
  void Update(std::string key, help::TypedValue value);
  void Done();
  bool IsDone() const;
  bool IsTimeout() const;
  TimePoint FinishedAt() const;
  TimePoint CreatedAt() const;
  TimePoint ExpiredAt() const;
  std::map<std::string, help::TypedValue, std::less<>> Values() const;

 private:
  friend Option WithKeyValue(std::string, help::TypedValue);
  friend Option WithTimeout(std::chrono::system_clock::duration);
  explicit Session(const Clock& clock);

  const Clock& clock_;
  mutable std::mutex mu_;  // guards every field below
  std::map<std::string, help::TypedValue, std::less<>> Value;
  bool done_ = false;
  TimePoint ExpiredAt_;
  TimePoint createdAt_;
  TimePoint finishedAt_{};
};

// The task store: task id to task.
class HmapSession {
 public:
  HmapSession(const Clock& clock, Logger log);

  const Clock& clock() const { return clock_; }
  void Save(std::string id, std::shared_ptr<Session> task);
  std::shared_ptr<Session> Get(std::string_view id) const;
  std::vector<std::pair<std::string, std::shared_ptr<Session>>> GetAll() const;
  void Delete(std::string_view id);
  // Closes every open task whose lifetime has passed and posts its
  // time-out event.
  void CheckTimeOut(std::stop_token stop, event::Notifier& notifier);

 private:
  const Clock& clock_;
  Logger log_;
  mutable std::mutex mu_;  // guards store_; never held while a task's lock is wanted by its holder
  std::map<std::string, std::shared_ptr<Session>, std::less<>> store_;
};

// The sweeper: every second (of real time) until the stop signal.
void RoutineCheck(std::stop_token stop, HmapSession& store, event::Notifier& notifier,
                  std::chrono::milliseconds period = std::chrono::seconds(1));

// Removes the tasks that are done.
void Flush(HmapSession& store, const Logger& log);

// Completes a task by a data metric in its event form (its property map
// carrying "taskId" and, to end it, "code").
void UpdateSessionTask(const event::Metric& metric, HmapSession& store, const Logger& log);

}  // namespace nodeward::session
