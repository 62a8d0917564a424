/*
 * Keeps sessions in a hash map behind a shared mutex: lookups and counts take it shared, changes
 * take it alone. Callers get shared pointers, so a session removed or replaced here lives on while
 * someone still holds it.
 */
#include "hub/pkg/quarn/broker/lib/sessions/mem_provider.hpp"

#include <mutex>

namespace hub::quarn::sessions {

// Sessions leaving the table are released after the lock, so that their
// packets are freed outside it.

std::expected<void, std::string> memProvider::Close() {
  std::unordered_map<std::string, SessionPtr> old;
  std::unique_lock lock(mu_);
  // The swap empties the table in one short step, whatever its size, and the provider can be used
  // again afterwards.
  old.swap(st_);
  lock.unlock();
  return {};
}

std::size_t memProvider::Count() {
  std::shared_lock lock(mu_);
  return st_.size();
}

void memProvider::Del(const std::string& key) {
  SessionPtr old;
  std::unique_lock lock(mu_);
  if (auto it = st_.find(key); it != st_.end()) {
    old = std::move(it->second);
    st_.erase(it);
  }
  lock.unlock();
}

std::expected<SessionPtr, std::string> memProvider::Get(const std::string& key) {
  std::shared_lock lock(mu_);
  auto it = st_.find(key);
  if (it == st_.end()) return std::unexpected("store/Get: No session found for key " + key);
  return it->second;
}

// Does not look for an earlier session: one under the same key is replaced, and the new one still
// awaits its Init.
std::expected<SessionPtr, std::string> memProvider::New(const std::string& key) {
  auto session = std::make_shared<Session>(key);
  SessionPtr old;
  std::unique_lock lock(mu_);
  SessionPtr& slot = st_[key];
  old = std::exchange(slot, session);
  lock.unlock();
  return session;
}

std::expected<void, std::string> memProvider::Save(const std::string&) { return {}; }

}  // namespace hub::quarn::sessions
