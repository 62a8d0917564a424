#pragma once

// The live stream's WebSocket form: a bridge that reads the Server-Sent
// Events stream of the same route over the loopback interface and forwards
// each event's JSON as one text message.

#include <chrono>
#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "hub/runtime/logging/logger.hpp"

namespace hub::eventlog {

// Cuts a byte stream into lines ("\n", with a "\r" before it dropped),
// however the stream is chunked. A line longer than `maxLine` is dropped
// whole (and counted), never delivered in pieces.
class LineSplitter {
 public:
  explicit LineSplitter(size_t maxLine) : maxLine_(maxLine) {}
  void Feed(std::string_view bytes, const std::function<void(std::string_view line)>& onLine);
  size_t Dropped() const { return dropped_; }

 private:
  const size_t maxLine_;
  std::string line_;
  bool skipping_ = false;  // the line under way is over the bound
  size_t dropped_ = 0;
};

// Events reach the bridge as "data:" lines of at most this many bytes.
inline constexpr size_t kMaxStreamLine = 1 << 20;

struct BridgeOptions {
  std::string url;  // "http://127.0.0.1:59000/events?monitor&limit=5"
  // The bearer of the request: the process's loopback token.
  std::string token;
  std::chrono::milliseconds retry{5000};
  std::chrono::seconds connectTimeout{10};
  // Whether the WebSocket reader may still read (its login session lives):
  // asked before each request and about every `checkEvery` while one runs.
  // None: the reader may read until it leaves.
  std::function<bool()> alive;
  std::chrono::milliseconds checkEvery{2000};
};

// Reads the stream until stop is requested, `send` refuses a message (the
// WebSocket reader went away) or `alive` answers false: every "data:" line
// that decodes as an event is sent on as its JSON. A failed request, or a
// stream that ends, is tried again after `retry`.
void RunBridge(std::stop_token stop, const BridgeOptions& options,
               const std::function<bool(std::string)>& send, const logging::LoggerPtr& logger);

}  // namespace hub::eventlog
