#pragma once
// Settings of the plug-in, read once from the file that the gateway
// client's settings variable names (a missing key keeps its default).
#include <cstdint>

namespace plugins::ulvat {

struct UlvatSettings {
  // Time-out and retries of every attached legacy session; -1 keeps the
  // client's own (1000 ms, 15 retries).
  std::int32_t session_timeout_ms = -1;
  std::int32_t session_retries = -1;
  // The wait for a restarted legacy device after a password change: login
  // attempts at this pace, for at most this long.
  std::uint32_t restart_pause_ms = 1000;
  std::uint32_t restart_wait_ms = 180000;
  // The longest wait a secure device's stated upgrade time may ask for.
  std::uint32_t upload_wait_cap_ms = 600000;
  // The pause after a secure configuration import.
  std::uint32_t import_wait_ms = 5000;
};

const UlvatSettings& Settings();

}  // namespace plugins::ulvat
