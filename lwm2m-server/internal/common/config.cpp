/*
 * Builds the program's settings from environment variables and keeps them in one shared object.
 * Load starts from the defaults in Config, replaces a field only when the lookup gives a non-empty
 * text, and joins hosts and ports into addresses last, once both parts are final. SetUp runs it on
 * the process environment and stores the result where Get finds it; until then Get returns the
 * defaults.
 */
#include "lwm2m-server/internal/common/config.hpp"

#include <charconv>
#include <cstdlib>

namespace lwm2m::common {

namespace {

// The "host:port" addresses from their parts.
Config WithAddresses(Config c) {
  c.LWM2M_SERVER = c.LWM2M_SERVER_HOST + ":" + c.LWM2M_SERVER_PORT;
  c.LWM2M_BOOTSTRAP_SERVER = c.LWM2M_BOOTSTRAP_SERVER_HOST + ":" + c.LWM2M_BOOTSTRAP_SERVER_PORT;
  c.API_SERVER = c.LWM2M_API_SERVER_HOST + ":" + c.API_SERVER_PORT;
  return c;
}

Config& Current() {
  static Config config = WithAddresses(Config{});
  return config;
}

// A whole decimal number of seconds; a connection needs a positive lifetime,
// so zero and negative values fall back like any unreadable one.
int Lifetime(const std::optional<std::string>& text) {
  if (!text) return 20;
  std::string_view view = *text;
  // from_chars accepts a minus sign but no plus, so one leading "+" is dropped: "+30" gives 30.
  if (!view.empty() && view.front() == '+') view.remove_prefix(1);
  int value = 0;
  auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), value);
  // The number must use up the whole text: for "12s" parsing stops at the "s" and the result is
  // 20. A value too large for int sets ec and falls back too.
  if (ec != std::errc() || end != view.data() + view.size() || value <= 0) return 20;
  return value;
}

}  // namespace

std::optional<std::string> ProcessEnv(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

Config Load(const EnvFunc& env, const ::common::log::Logger& log) {
  Config c;
  auto text = [&](std::string_view name, std::string& field) {
    if (auto value = env(name); value && !value->empty()) field = *value;
  };
  if (auto host = env("LWM2M_SERVER_HOST"); host && !host->empty()) {
    c.LWM2M_SERVER_HOST = *host;
  } else {
    log.Info("Setting up LWM2M_SERVER_HOST environment variable to localhost, the boostrap server may not work.");
  }
  text("LWM2M_SERVER_PORT", c.LWM2M_SERVER_PORT);
  c.LWM2M_CLIENT_CONNECTION_LIFETIME = Lifetime(env("LWM2M_CLIENT_CONNECTION_LIFETIME"));
  if (auto host = env("LWM2M_BOOTSTRAP_SERVER_HOST"); host && !host->empty()) {
    c.LWM2M_BOOTSTRAP_SERVER_HOST = *host;
  } else {
    log.Info(
        "Setting up LWM2M_BOOTSTRAP_SERVER_HOST environment variable to localhost, the boostrap server may not "
        "work.");
  }
  text("LWM2M_BOOTSTRAP_SERVER_PORT", c.LWM2M_BOOTSTRAP_SERVER_PORT);
  text("LWM2M_API_SERVER_HOST", c.LWM2M_API_SERVER_HOST);
  text("API_SERVER_PORT", c.API_SERVER_PORT);
  text("SORQ_SERVER_HOST", c.SORQ_SERVER_HOST);
  text("SORQ_SERVER_PORT", c.SORQ_SERVER_PORT);
  text("HOST", c.HOST);
  return WithAddresses(std::move(c));
}

// Assigns into the existing object, so references obtained from Get stay valid but see the new
// values. There is no lock, so no other thread may be reading meanwhile.
void SetUp() { Current() = Load(ProcessEnv, ::common::log::Default().WithField("package", "common")); }

const Config& Get() { return Current(); }

}  // namespace lwm2m::common
