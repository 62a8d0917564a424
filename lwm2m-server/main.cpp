// lwm2m-server: the LwM2M device server. Devices register over CoAP with
// DTLS and pre-shared keys; operators manage them over a REST API; status
// changes and notifications go to the cloud web service's webhook.
#include <arpa/inet.h>
#include <netdb.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "common/dotenv/dotenv.hpp"
#include "common/http/server.hpp"
#include "common/log/log.hpp"
#include "lwm2m-server/internal/app/api/controllers/controllers.hpp"
#include "lwm2m-server/internal/app/db/db.hpp"
#include "lwm2m-server/internal/app/event/event.hpp"
#include "lwm2m-server/internal/app/lwm2m/client.hpp"
#include "lwm2m-server/internal/app/lwm2m/server/bootstrap.hpp"
#include "lwm2m-server/internal/app/lwm2m/server/server.hpp"
#include "lwm2m-server/internal/app/pic/pic.hpp"
#include "lwm2m-server/internal/common/config.hpp"
#include "lwm2m-server/internal/common/logwriter.hpp"

namespace {

// An address literal for the REST listener's host name, IPv4 first.
std::string ResolveHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return host;
  std::string best;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {0};
    const void* raw = a->ai_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                                              : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
    if (inet_ntop(a->ai_family, raw, text, sizeof text) == nullptr) continue;
    if (a->ai_family == AF_INET) {
      best = text;
      break;
    }
    if (best.empty()) best = text;
  }
  freeaddrinfo(found);
  return best.empty() ? host : best;
}

std::string AccessLine(common::http::Context& c, std::chrono::nanoseconds latency) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%Y/%m/%d - %H:%M:%S", &tm);
  // The path is decoded client text: quoted with escapes, so that a line
  // feed in it cannot start a line of its own.
  std::string path = common::log::QuoteValue(c.request().path());
  if (path.front() != '"') path = '"' + path + '"';
  return fmt::format("[GIN] {} | {:3d} | {:>13} | {:>15} | {:<7} {}\n", when, c.ResponseStatus(),
                     lwm2m::server::DurationText(latency), c.ClientIP(), common::http::MethodName(c.request().method()), path);
}

}  // namespace

int main() {
  // Termination signals are taken by the main thread alone.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  (void)common::dotenv::Load(".env");
  // As CreateLogger, with the lines written in batches off the CoAP thread.
  bool debug = common::log::DebugFromEnv();
  common::log::Logger log(debug ? common::log::Level::Debug : common::log::Level::Info,
                          lwm2m::common::ProgramLogWriter().AsWriter());
  common::log::SetDefault(log);
  log.Debug("Logger initialized");

  auto rwdb = lwm2m::db::CreateDB();
  auto rodb = lwm2m::db::CreateRODB();
  lwm2m::common::SetUp();
  const auto& config = lwm2m::common::Get();
  lwm2m::app::SetUp();
  lwm2m::server::SetUp();
  std::string bootstrapKey = lwm2m::server::BootstrapKeyFromEnv();
  lwm2m::controllers::SetUp();
  lwm2m::pic::SetUp();
  lwm2m::event::SetUp();

  lwm2m::server::Tasks tasks;
  auto report = [](const std::string& id, const std::string& data) {
    return lwm2m::event::Send(lwm2m::event::NewSData(id, data));
  };
  // Notification posts: a few threads and a bounded queue, whatever devices
  // send, of which one device may fill 64 places.
  lwm2m::server::Workers notificationPosts(8, 4096, 64);
  lwm2m::app::SetNotificationReporter(report, [&notificationPosts](const std::string& id, std::function<void()> job) {
    if (!notificationPosts.Submit(id, std::move(job))) {
      lwm2m::app::Log().Warn("notification dropped: too many waiting for the webhook");
    }
  });
  lwm2m::server::Services services;
  services.rodb = rodb.get();
  services.report = report;
  services.tasks = &tasks;

  lwm2m::server::Listener listener(lwm2m::server::LwM2MListenerOptions(
      config.HOST, config.LWM2M_SERVER_PORT, config.LWM2M_CLIENT_CONNECTION_LIFETIME, services));
  log.Infof("lwm2m server listening udp on: {}\n", config.LWM2M_SERVER_HOST);
  if (auto started = listener.Start(); !started) log.Fatal(started.error());

  lwm2m::server::BootstrapServices bootstrap;
  bootstrap.rwdb = rwdb.get();
  bootstrap.rodb = rodb.get();
  bootstrap.tasks = &tasks;
  bootstrap.key = std::move(bootstrapKey);
  bootstrap.addresses = {config.LWM2M_BOOTSTRAP_SERVER_HOST, config.LWM2M_BOOTSTRAP_SERVER_PORT,
                         config.LWM2M_SERVER_HOST, config.LWM2M_SERVER_PORT, config.LWM2M_CLIENT_CONNECTION_LIFETIME};
  lwm2m::server::Listener bootstrapListener(
      lwm2m::server::BootstrapListenerOptions(config.HOST, config.LWM2M_BOOTSTRAP_SERVER_PORT, bootstrap));
  log.Infof("lwm2m boostrap server listening udp on: {}\n", config.LWM2M_BOOTSTRAP_SERVER_HOST);
  if (auto started = bootstrapListener.Start(); !started) log.Fatal(started.error());

  common::http::Router router;
  router.Use([](common::http::Context& c) {
    auto start = std::chrono::steady_clock::now();
    c.Next();
    if (c.request().path() == "/health") return;
    std::string line = AccessLine(c, std::chrono::steady_clock::now() - start);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  });
  lwm2m::controllers::Register(router, {rwdb.get(), [&tasks](std::function<void()> job) {
                                          tasks.Spawn([job = std::move(job)](std::stop_token) { job(); });
                                        }});
  common::http::ServerOptions options;
  options.address = ResolveHost(config.LWM2M_API_SERVER_HOST);
  options.port = static_cast<std::uint16_t>(std::atoi(config.API_SERVER_PORT.c_str()));
  options.threads = 8;
  // Operators and the cloud service, not the public: a few hundred at most.
  options.maxConnections = 256;
  options.bodyLimit = lwm2m::controllers::kMaxUpload + 64 * 1024;
  options.multipartMemoryLimit = lwm2m::controllers::kMaxUpload + 64 * 1024;
  options.errorLog = [](std::string_view text) { std::fprintf(stderr, "%.*s\n", int(text.size()), text.data()); };
  common::http::Server http(options, [&router](common::http::Context& c) { router.Dispatch(c); });
  if (auto started = http.Start(); !started) log.Fatal(started.error().message);

  int sig = 0;
  sigwait(&signals, &sig);
  // Nothing is wound down in order: listeners, device connections and
  // pending webhook posts end with the process, and no "offline" is sent.
  lwm2m::common::ProgramLogWriter().Flush();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}
