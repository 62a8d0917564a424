#pragma once
// What every exchange with a switch shares: waits on one socket, replies read
// to their expected size, the plug-in's log lines and its wait limits.
#include <cstddef>
#include <cstdint>
#include <span>

#include "plugins/platform/sockets.hpp"

namespace plugins::zorv {

// Writes one diagnostic line to standard output and flushes it.
void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));

enum class Wait { kReady, kTimedOut, kFailed };
Wait WaitReadable(platform::Socket s, int timeout_ms);
Wait WaitWritable(platform::Socket s, int timeout_ms);

struct Received {
  int bytes = 0;      // bytes read (may be short)
  int error = 0;      // socket error number when a receive failed before any byte
  bool timed_out = false;
  bool wait_failed = false;
};
// Reads up to `buffer.size()` bytes, waiting at most `wait_ms` for each
// segment (the first one included). Stops early at a closed connection, an
// error or a quiet wait.
Received ReceiveUpTo(platform::Socket s, std::span<std::uint8_t> buffer, int wait_ms);
// Sends all bytes; false when the connection failed.
bool SendAll(platform::Socket s, std::span<const std::uint8_t> data);

// Wait limits in milliseconds. The defaults are the switches' own; tests
// shorten them.
struct Limits {
  int command_connect_ms = 25000;
  int command_reply_ms = 25000;
  int export_reply_ms = 75000;
  int save_reply_ms = 30000;
  int final_reply_ms = 300000;
  int info_connect_ms = 2000;
  int info_reply_ms = 5000;
  int fw_save_step_ms = 5000;
  int fw_save_join_ms = 15000;
  int network_reset_pause_ms = 2000;
  int network_route_pause_ms = 1000;
  std::uint32_t export_max_bytes = 64u << 20;  // largest configuration a switch may announce
};
Limits& CurrentLimits();

}  // namespace plugins::zorv

#include <string>
namespace plugins::zorv {
// Dotted decimal text of an address in network byte order.
std::string Dotted(std::uint32_t address);
// The standard dotted-quad parser: 255.255.255.255 for text it does not take.
std::uint32_t ParseDotted(const char* text);
}  // namespace plugins::zorv
