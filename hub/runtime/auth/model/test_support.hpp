#pragma once

// For the tests of access control: a logger that keeps its entries, and a
// wait for something another task does.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "hub/runtime/logging/logger.hpp"

namespace hub::auth::testing {

class CaptureLogger final : public logging::Logger {
 public:
  struct Entry {
    logging::Level level;
    std::string message;
  };

  CaptureLogger() : Logger(logging::Level::Debug), store_(std::make_shared<Store>()) {}

  logging::LoggerPtr WithField(std::string, std::string) const override {
    auto other = std::make_shared<CaptureLogger>();
    other->store_ = store_;
    return other;
  }

  std::vector<Entry> Entries() const {
    std::lock_guard lock(store_->mutex);
    return store_->entries;
  }
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (auto& e : Entries()) out.push_back(std::move(e.message));
    return out;
  }
  bool Has(std::string_view message) const {
    for (const auto& m : Messages()) {
      if (m == message) return true;
    }
    return false;
  }

 protected:
  void Write(logging::Level level, std::string_view message) override {
    std::lock_guard lock(store_->mutex);
    store_->entries.push_back({level, std::string(message)});
  }

 private:
  struct Store {
    std::mutex mutex;  // guards entries
    std::vector<Entry> entries;
  };
  std::shared_ptr<Store> store_;
};

// Polls `done` until it holds or the time-out passed.
inline bool Eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Gives other tasks a moment to do what they should not do.
inline void Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

}  // namespace hub::auth::testing
