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

#include "hub/runtime/logging/capture_logger.hpp"

namespace hub::auth::testing {

using CaptureLogger = logging::testing::CaptureLogger;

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
