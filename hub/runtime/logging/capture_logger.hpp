/*
 * Lets a test log through the ordinary Logger interface and then read back what was logged. Write
 * appends to the store under its lock, and the query methods filter a copy of it. The level is
 * Debug, so Trace entries are dropped. A Fatal entry still ends the process, because Log does that
 * after Write.
 */
#pragma once

// For tests: a logger that keeps its entries instead of writing them, shared
// by every logger WithField makes from it.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hub/runtime/logging/logger.hpp"

namespace hub::logging::testing {

class CaptureLogger final : public Logger {
 public:
  struct Entry {
    Level level;
    std::string message;
  };

  CaptureLogger() : Logger(Level::Debug), store_(std::make_shared<Store>()) {}

  LoggerPtr WithField(std::string, std::string) const override {
    // Key and value are dropped, so an entry holds the bare message. Swapping the new logger's own
    // store for this one makes its entries show up here too.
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
    // Entries returns a copy, so moving strings out of it leaves the store intact.
    for (auto& e : Entries()) out.push_back(std::move(e.message));
    return out;
  }
  // Messages that start with `prefix`.
  std::vector<std::string> With(std::string_view prefix) const {
    std::vector<std::string> out;
    for (auto& m : Messages()) {
      if (m.starts_with(prefix)) out.push_back(std::move(m));
    }
    return out;
  }
  std::vector<Entry> AtLevel(Level level) const {
    std::vector<Entry> out;
    for (auto& e : Entries()) {
      if (e.level == level) out.push_back(std::move(e));
    }
    return out;
  }
  bool Has(std::string_view message) const {
    for (const auto& m : Messages()) {
      if (m == message) return true;
    }
    return false;
  }
  void Clear() {
    std::lock_guard lock(store_->mutex);
    store_->entries.clear();
  }

 protected:
  void Write(Level level, std::string_view message) override {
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

}  // namespace hub::logging::testing
