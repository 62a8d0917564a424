#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace hub::remote::dps {

// Bounds the RSA key generations that run at once. One takes about a tenth
// of a second of a processor, on the thread of the request that asked for
// it; unbounded, a flood of enrolments would hold every thread of the API
// server and stall every other route, the login included. A caller waits a
// short while for a free slot; only a few callers may wait, so that waiting
// callers hold few threads too, and the others are turned away at once.
class KeyGenLimit {
 public:
  // A slot while it lives.
  class Slot {
   public:
    explicit Slot(KeyGenLimit* owner) : owner_(owner) {}
    Slot(Slot&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    Slot& operator=(Slot&&) = delete;
    ~Slot();

   private:
    KeyGenLimit* owner_;
  };

  // `slots` (at least 1) generations at once, up to `waiters` callers
  // waiting at most `wait` each.
  KeyGenLimit(unsigned slots, unsigned waiters, std::chrono::milliseconds wait);
  // Half the processors (at least one), as many waiters, one second.
  static std::shared_ptr<KeyGenLimit> ForThisHost();

  KeyGenLimit(const KeyGenLimit&) = delete;
  KeyGenLimit& operator=(const KeyGenLimit&) = delete;

  // A slot, or nothing when none came free in time or too many wait already.
  std::optional<Slot> Acquire();

  unsigned Slots() const { return slots_; }

 private:
  void Release();

  const unsigned slots_;
  const unsigned maxWaiters_;
  const std::chrono::milliseconds wait_;
  std::mutex mu_;  // guards busy_ and waiting_
  std::condition_variable freed_;
  unsigned busy_ = 0;
  unsigned waiting_ = 0;
};

}  // namespace hub::remote::dps
