#pragma once

#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "hub/pkg/quarn/broker/lib/sessions/sessions.hpp"

namespace hub::quarn::sessions {

// The provider "mem": sessions in memory only, lost with the process.
class memProvider final : public SessionsProvider {
 public:
  std::expected<void, std::string> Close() override;
  std::size_t Count() override;
  void Del(const std::string& key) override;
  std::expected<SessionPtr, std::string> Get(const std::string& key) override;
  std::expected<SessionPtr, std::string> New(const std::string& key) override;
  std::expected<void, std::string> Save(const std::string& key) override;

 private:
  std::shared_mutex mu_;  // guards st_; never held with a session's lock
  std::unordered_map<std::string, SessionPtr> st_;
};

}  // namespace hub::quarn::sessions
