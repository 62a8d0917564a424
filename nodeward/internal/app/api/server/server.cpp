#include "nodeward/internal/app/api/server/server.hpp"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "common/http/headers.hpp"
#include "common/http/method.hpp"
#include "common/http/router.hpp"
#include "common/http/server.hpp"

namespace nodeward::api::server {

namespace {

constexpr std::string_view kHealthPath = "/api/v1/health";
constexpr unsigned kThreads = 16;  // a command may wait 5 s for the broker; the others go on meanwhile

std::string AccessLine(::common::http::Context& c, std::chrono::nanoseconds latency) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%Y/%m/%d - %H:%M:%S", &tm);
  // The path is the client's text: quoted with escapes, so that a line feed
  // in it cannot start a line of its own.
  std::string path = ::common::log::QuoteValue(c.request().path());
  if (path.front() != '"') path = '"' + path + '"';
  // The listener is dual-stack: an IPv4 client shows as itself, not as
  // its IPv4-mapped IPv6 form.
  std::string client = c.ClientIP();
  if (client.starts_with("::ffff:") && client.find('.') != std::string::npos) client.erase(0, 7);
  return fmt::format("[GIN] {} | {:3d} | {:>13} | {:>15} | {:<7} {}\n", when, c.ResponseStatus(),
                     LatencyText(latency), client, c.request().methodName(), path);
}

// Writes one line per request, after the handlers; none for the health probe.
void RequestLog(::common::http::Context& c) {
  auto start = std::chrono::steady_clock::now();
  c.Next();
  if (c.request().path() == kHealthPath) return;
  std::string line = AccessLine(c, std::chrono::steady_clock::now() - start);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// A handler that fails unexpectedly answers 500; the failure is logged.
::common::http::HandlerFunc Recovery(Logger log) {
  return [log = std::move(log)](::common::http::Context& c) {
    try {
      c.Next();
    } catch (const std::exception& e) {
      log.Errorf("[Recovery] panic recovered: {} {}: {}", c.request().methodName(), c.request().path(), e.what());
      c.Status(500);
      c.Abort();
    }
  };
}

// The API has no login: changes a browser says another site's page asked
// for are refused; reads are left alone (without cross-origin answers a page
// cannot see them).
void RefuseOtherSites(::common::http::Context& c) {
  if (!::common::http::CrossSiteWrite(c)) return c.Next();
  c.Data(403, "application/json; charset=utf-8", R"({"error":"cross-origin request refused"})");
  c.Abort();
}

// Ends the process from the server's task: a fatal entry, then an exit
// that runs no static destructor under the program's other tasks.
[[noreturn]] void Die(const Logger& log, std::string_view message) {
  log.Log(::common::log::Level::Fatal, message);
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace

std::optional<Mode> ModeFromText(std::string_view text) {
  if (text.empty() || text == "debug") return Mode::kDebug;
  if (text == "release") return Mode::kRelease;
  if (text == "test") return Mode::kTest;
  return std::nullopt;
}

std::string DurationText(std::chrono::nanoseconds d) {
  auto ns = d.count();
  if (ns < 1000) return fmt::format("{}ns", ns);
  auto trim = [](std::string s) {
    if (s.find('.') != std::string::npos) {
      while (s.back() == '0') s.pop_back();
      if (s.back() == '.') s.pop_back();
    }
    return s;
  };
  if (ns < 1'000'000) return trim(fmt::format("{:.3f}", static_cast<double>(ns) / 1e3)) + "µs";
  if (ns < 1'000'000'000) return trim(fmt::format("{:.6f}", static_cast<double>(ns) / 1e6)) + "ms";
  constexpr std::int64_t kMinute = 60'000'000'000;
  if (ns < kMinute) return trim(fmt::format("{:.9f}", static_cast<double>(ns) / 1e9)) + "s";
  // From a minute on, hours and minutes lead: 1m5s, 1h0m0s.
  std::int64_t minutes = ns / kMinute;
  std::string out = minutes >= 60 ? fmt::format("{}h{}m", minutes / 60, minutes % 60) : fmt::format("{}m", minutes);
  return out + trim(fmt::format("{:.9f}", static_cast<double>(ns % kMinute) / 1e9)) + "s";
}

std::string LatencyText(std::chrono::nanoseconds latency) {
  if (latency > std::chrono::minutes(1)) latency = std::chrono::floor<std::chrono::seconds>(latency);
  return DurationText(latency);
}

void Server::Run(std::stop_token stop, std::function<void(std::uint16_t)> listening) {
  const char* modeVar = std::getenv("GIN_MODE");
  auto mode = ModeFromText(modeVar ? modeVar : "");
  if (!mode) Die(log, fmt::format("gin mode unknown: {} (available mode: debug release test)", modeVar));

  ::common::http::Router router;
  router.Use(RequestLog, Recovery(logs.api), RefuseOtherSites);
  routes::RegisterRoutes(router, MQTTClient, *Nodes, *Store, logs);
  if (*mode == Mode::kDebug) {
    for (const auto& route : router.Routes()) {
      std::string line = fmt::format("[GIN-debug] {:<6} {:<25} --> nodeward/internal/app/api/controller\n",
                                     route.method, route.path);
      std::fwrite(line.data(), 1, line.size(), stdout);
    }
    std::fflush(stdout);
  }

  if (Port < 0 || Port > 65535) Die(log, fmt::format("server run error:listen tcp: address {}: invalid port", Port));
  ::common::http::ServerOptions options;
  options.address = "::";  // every interface, IPv4 and IPv6
  options.port = static_cast<std::uint16_t>(Port);
  options.threads = kThreads;
  options.bodyLimit = kBodyLimit;
  options.headerTimeout = kHeaderTimeout;
  options.readTimeout = kReadTimeout;
  options.writeTimeout = kWriteTimeout;
  options.stopTimeout = kShutdownTimeout;
  options.errorLog = [log = log](std::string_view text) { log.Error(text); };
  auto http = std::make_unique<::common::http::Server>(options, [&router](::common::http::Context& c) {
    router.Dispatch(c);
  });
  log.Infof("serve::{}", Port);
  auto started = http->Start();
  if (!started) {
    // A host without IPv6 still has IPv4 on every interface.
    options.address = "0.0.0.0";
    http = std::make_unique<::common::http::Server>(options, [&router](::common::http::Context& c) {
      router.Dispatch(c);
    });
    if (auto again = http->Start(); !again) Die(log, "server run error:" + started.error().message);
  }
  if (listening) listening(http->Port());

  {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait(lock, stop, [] { return false; });
  }
  log.Warn("Shutdown Server ...");
  // Stops accepting, closes idle connections and lets the requests in
  // progress finish, for up to 10 s.
  http->Stop();
  log.Info("api server shutdown timeout of 10 seconds.");
}

}  // namespace nodeward::api::server
