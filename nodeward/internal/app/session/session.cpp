/*
 * Tracks tasks from creation to their end, which comes from an answer or from a time-out.
 * UpdateSessionTask feeds answers into the stored task, while RoutineCheck calls CheckTimeOut at
 * intervals to close overdue tasks and notify about them; Flush later removes finished ones. Each
 * session and the store have their own mutex. Sweeps and flushes walk a copied list, so the
 * store's lock is free while they work on single tasks.
 */
#include "nodeward/internal/app/session/session.hpp"

#include <condition_variable>

namespace nodeward::session {

using help::Object;
using help::TypedValue;

// The option writes the map without taking the lock, which relies on New running it before the
// session is shared. With a repeated key the later option wins.
Option WithKeyValue(std::string key, help::TypedValue value) {
  return [key = std::move(key), value = std::move(value)](Session& s, const Clock&) { s.Value[key] = value; };
}

Option WithTimeout(std::chrono::system_clock::duration timeout) {
  return [timeout](Session& s, const Clock& clock) { s.ExpiredAt_ = clock.Now() + timeout; };
}

Session::Session(const Clock& clock) : clock_(clock) {}

std::shared_ptr<Session> Session::New(const Clock& clock, std::vector<Option> options) {
  std::shared_ptr<Session> s(new Session(clock));
  s->createdAt_ = clock.Now();
  // Set before the options run, so that WithTimeout can replace it.
  s->ExpiredAt_ = s->createdAt_ + kDefaultLifetime;
  for (auto& o : options) o(*s, clock);
  return s;
}

std::optional<TypedValue> Session::GetValue(std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = Value.find(key);
  if (it == Value.end()) return std::nullopt;
  return it->second;
}

void Session::Update(std::string key, TypedValue value) {
  std::lock_guard lock(mu_);
  Value.insert_or_assign(std::move(key), std::move(value));
}

// Each call sets the finish time anew, so CheckTimeOut and UpdateSessionTask look at IsDone first.
void Session::Done() {
  std::lock_guard lock(mu_);
  done_ = true;
  finishedAt_ = clock_.Now();
}

bool Session::IsDone() const {
  std::lock_guard lock(mu_);
  return done_;
}

bool Session::IsTimeout() const {
  std::lock_guard lock(mu_);
  // Strictly less: a task created at 10:00 with the default 30 minutes is still in time at exactly
  // 10:30.
  return ExpiredAt_ < clock_.Now();
}

TimePoint Session::FinishedAt() const {
  std::lock_guard lock(mu_);
  return finishedAt_;
}

TimePoint Session::CreatedAt() const {
  std::lock_guard lock(mu_);
  return createdAt_;
}

TimePoint Session::ExpiredAt() const {
  std::lock_guard lock(mu_);
  return ExpiredAt_;
}

std::map<std::string, TypedValue, std::less<>> Session::Values() const {
  std::lock_guard lock(mu_);
  return Value;
}

HmapSession::HmapSession(const Clock& clock, Logger log) : clock_(clock), log_(std::move(log)) {}

void HmapSession::Save(std::string id, std::shared_ptr<Session> task) {
  std::lock_guard lock(mu_);
  store_.insert_or_assign(std::move(id), std::move(task));
}

std::shared_ptr<Session> HmapSession::Get(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = store_.find(id);
  return it == store_.end() ? nullptr : it->second;
}

// The copied pointers keep their sessions alive even if the store drops them while the caller
// iterates.
std::vector<std::pair<std::string, std::shared_ptr<Session>>> HmapSession::GetAll() const {
  std::lock_guard lock(mu_);
  return {store_.begin(), store_.end()};
}

void HmapSession::Delete(std::string_view id) {
  std::lock_guard lock(mu_);
  if (auto it = store_.find(id); it != store_.end()) store_.erase(it);
}

namespace {

// The returned pointer points into holder, so holder must outlive it and stay unchanged. Null
// means that the key is missing or its value is not text.
const std::string* TextValue(const Session& s, std::string_view key, std::optional<TypedValue>& holder) {
  holder = s.GetValue(key);
  return holder ? holder->Get<std::string>() : nullptr;
}

}  // namespace

void HmapSession::CheckTimeOut(std::stop_token stop, event::Notifier& notifier) {
  // The list is taken under the store's lock; the events go out after it.
  auto all = GetAll();
  for (auto& [id, task] : all) {
    if (stop.stop_requested()) return;
    if (task->IsDone() || !task->IsTimeout()) continue;
    // Marked done before the event is built, so the next sweep skips this task and no second event
    // goes out.
    task->Done();
    std::string message = fmt::format("The task {} is timed out", id);
    log_.Info(message);
    std::optional<TypedValue> g, n, t;
    const std::string* group = TextValue(*task, "groupId", g);
    const std::string* node = TextValue(*task, "nodeId", n);
    const std::string* name = TextValue(*task, "task", t);
    // A task lacking one of these three texts is closed and logged all the same, but posts no
    // event.
    if (!group || !node || !name) continue;
    // The data property is itself JSON text held in a string, for example
    // {"data":"failed","message":"The task t1 is timed out"}.
    std::string data = help::ToJSON(TypedValue(Object{{"data", "failed"}, {"message", message}})).value_or("");
    Object property{
        {"code", Object{{"dataType", std::uint32_t(8)}, {"value", std::uint64_t(408)}}},
        {"data", Object{{"dataType", std::uint32_t(12)}, {"value", std::move(data)}}},
        {"taskId", Object{{"dataType", std::uint32_t(12)}, {"value", id}}},
    };
    event::Event receiver{*group, *node, {}};
    notifier.Notify(receiver, {event::Metric{*name, TypedValue(false), "", std::move(property)}});
  }
}

void RoutineCheck(std::stop_token stop, HmapSession& store, event::Notifier& notifier,
                  std::chrono::milliseconds period) {
  std::mutex m;
  std::condition_variable_any cv;
  while (true) {
    {
      std::unique_lock lock(m);
      // The wait comes before the first check, so nothing is swept until one period has passed. A
      // stop signal cuts the wait short.
      cv.wait_for(lock, stop, period, [] { return false; });
    }
    if (stop.stop_requested()) return;
    store.CheckTimeOut(stop, notifier);
  }
}

void Flush(HmapSession& store, const Logger& log) {
  // Iterating over the copy allows Delete to erase from the store and take its lock inside the
  // loop.
  for (const auto& [id, task] : store.GetAll()) {
    if (task->IsDone()) {
      store.Delete(id);
      log.Infof("flush the old session {}", id);
    }
  }
}

void UpdateSessionTask(const event::Metric& metric, HmapSession& store, const Logger& log) {
  if (metric.Name.empty() || !metric.Property) return;
  const Object& props = *metric.Property;
  // Looks up the "value" entry of a property record. The pointer refers into metric; a missing
  // property, a property that is not an object, or a record without a value gives null.
  auto valueOf = [&](std::string_view key) -> const TypedValue* {
    auto it = props.find(key);
    if (it == props.end()) return nullptr;
    const Object* rec = it->second.Get<Object>();
    if (!rec) return nullptr;
    auto v = rec->find("value");
    return v == rec->end() ? nullptr : &v->second;
  };
  const TypedValue* taskId = valueOf("taskId");
  if (!taskId) return;
  const std::string* id = taskId->Get<std::string>();
  if (!id) return;  // ids of other types never match a stored (text) id
  auto task = store.Get(*id);
  if (!task || task->IsDone()) return;
  // Data alone updates the task and leaves it open, so a later answer can replace it, as with
  // "half" followed by "done".
  if (const TypedValue* data = valueOf("data")) task->Update("data", *data);
  // Any code ends the task, whatever its value.
  if (const TypedValue* code = valueOf("code")) {
    task->Update("code", *code);
    auto encoded = event::EncodeMetric(metric);
    if (!encoded) log.Warnf("UpdateSessionTask: failed to marshal metric {}: {}", metric.Name, encoded.error());
    // If encoding fails, the result is stored as empty text and the task still completes.
    task->Update("result", encoded.value_or(""));
    task->Done();
    log.Infof("session done taskid: {}", *id);
  }
  store.Save(*id, task);
}

}  // namespace nodeward::session
