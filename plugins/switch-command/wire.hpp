#pragma once
// What every exchange with a switch shares: waits on one socket, replies read
// to their expected size, the plug-in's log lines and its wait limits.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "plugins/platform/sockets.hpp"

namespace plugins::zorv {

// Writes one diagnostic line to standard output and flushes it.
void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The end of a whole exchange. Every single wait has its own limit, but a
// switch that sends one byte just before each wait ends could otherwise
// stretch an exchange without end; each wait is cut to what is left.
class Deadline {
 public:
  static Deadline Never() { return Deadline(); }
  static Deadline After(std::int64_t ms);
  // `wait_ms` or what is left of the exchange, whichever is shorter.
  int Clamp(int wait_ms) const;
  bool Passed() const;

 private:
  bool never_ = true;
  std::chrono::steady_clock::time_point at_{};
};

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
// segment (the first one included) and never past `until`. Stops early at a
// closed connection, an error, a quiet wait or the deadline.
Received ReceiveUpTo(platform::Socket s, std::span<std::uint8_t> buffer, int wait_ms,
                     Deadline until = Deadline::Never());
// Sends all bytes, waiting at most `wait_ms` for room each time and never
// past `until`, so a switch that stops reading cannot hold the sender;
// false when the connection failed or a wait ended.
bool SendWithin(platform::Socket s, std::span<const std::uint8_t> data, int wait_ms, Deadline until);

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
  // Whole exchanges: a get-info answer (header and text, twice the reply
  // wait), and the floor of a transfer's rate that bounds an export's data
  // and an import's or upgrade's upload, on top of one reply wait.
  int info_total_ms = 10000;
  std::uint32_t transfer_min_bytes_per_s = 16384;
};
// The deadline of moving `length` bytes: one `wait_ms` plus the time the
// slowest accepted rate needs.
Deadline TransferDeadline(std::uint64_t length, int wait_ms);
Limits& CurrentLimits();

}  // namespace plugins::zorv

#include <string>
namespace plugins::zorv {
// Dotted decimal text of an address in network byte order.
std::string Dotted(std::uint32_t address);
// The standard dotted-quad parser: 255.255.255.255 for text it does not take.
std::uint32_t ParseDotted(const char* text);
}  // namespace plugins::zorv
