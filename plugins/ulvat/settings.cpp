/*
 * Loads the plug-in's settings once and hands out the same object from then on. The first call of
 * Settings runs Load, which starts from the struct's defaults and replaces them key by key. A
 * refused file is reported on stderr and leaves the defaults in force.
 */
#include "plugins/ulvat/settings.hpp"

#include <cstdio>

#include "plugins/gateway-protocol/session.hpp"
#include "plugins/platform/settings.hpp"

namespace plugins::ulvat {

namespace {

UlvatSettings Load() {
  UlvatSettings s;
  auto file = platform::LoadSettings(gateway::kSettingsVariable);
  if (!file) {
    std::fprintf(stderr, "gateway plug-in settings refused: %s\n", file.error().c_str());
    return s;
  }
  // A value outside low to high is replaced by the fallback, not clamped: session_retries = 2000
  // gives -1, not 1000.
  auto bounded = [&](const char* key, std::int64_t fallback, std::int64_t low, std::int64_t high) {
    std::int64_t v = file->Int(key, fallback);
    return v < low || v > high ? fallback : v;
  };
  s.session_timeout_ms = static_cast<std::int32_t>(bounded("session_timeout_ms", -1, -1, 600000));
  s.session_retries = static_cast<std::int32_t>(bounded("session_retries", -1, -1, 1000));
  s.restart_pause_ms = static_cast<std::uint32_t>(bounded("restart_pause_ms", s.restart_pause_ms, 0, 60000));
  s.restart_wait_ms = static_cast<std::uint32_t>(bounded("restart_wait_ms", s.restart_wait_ms, 0, 3600000));
  s.upload_wait_cap_ms =
      static_cast<std::uint32_t>(bounded("upload_wait_cap_ms", s.upload_wait_cap_ms, 0, 24 * 3600000LL));
  s.import_wait_ms = static_cast<std::uint32_t>(bounded("import_wait_ms", s.import_wait_ms, 0, 600000));
  return s;
}

}  // namespace

const UlvatSettings& Settings() {
  static const UlvatSettings settings = Load();
  return settings;
}

}  // namespace plugins::ulvat
