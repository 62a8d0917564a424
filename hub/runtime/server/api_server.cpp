#include "hub/runtime/server/api_server.hpp"

#include <charconv>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/http/server.hpp"
#include "hub/runtime/api/context.hpp"
#include "hub/runtime/api/loopback.hpp"
#include "hub/runtime/api/middleware.hpp"
#include "hub/runtime/auth/middleware/middleware.hpp"
#include "hub/runtime/auth/session/session.hpp"
#include "hub/runtime/bootstrap/boot_manager.hpp"
#include "hub/runtime/bootstrap/service_root.hpp"
#include "hub/runtime/httpserver/proof.hpp"
#include "hub/runtime/server/gate.hpp"

namespace hub::runtime::server {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kDefaultAddr = "127.0.0.1:59000";
constexpr auto kCheckInterval = 100ms;

struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};

// "127.0.0.1:59000", "[::1]:59000", "localhost:59000".
std::optional<HostPort> SplitAddr(std::string_view addr) {
  std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = addr.substr(0, colon);
  std::string_view port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535)
    return std::nullopt;
  HostPort out{std::string(host), static_cast<std::uint16_t>(value)};
  if (out.host == "localhost") out.host = "127.0.0.1";
  return out;
}

std::string URLHost(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// Handlers may block (database, devices, loopback requests to this very
// server), and each one holds a thread while it does.
unsigned ServerThreads() { return std::max(8u, 2 * std::thread::hardware_concurrency()); }

}  // namespace

Service::Service(bootstrap::ServiceRootPtr root, logging::LoggerPtr log, std::string addr, std::string host,
                 std::uint16_t port, std::shared_ptr<api::Engine> engine, std::string token,
                 std::shared_ptr<const Gate> gate)
    : root_(std::move(root)),
      log_(std::move(log)),
      addr_(std::move(addr)),
      host_(host),
      token_(std::move(token)) {
  common::http::ServerOptions options;
  options.address = std::move(host);
  options.port = port;
  options.threads = ServerThreads();
  // JSON bodies stay small and in memory; only the routes that accept uploads
  // take large bodies, written to files as they arrive (api::Engine::PlanBody).
  options.bodyLimit = api::kUploadBodyLimit;
  options.bodyPlan = [engine](const common::http::Request& request) { return engine->PlanBody(request); };
  // Connections come from the front server on this host; the limits only
  // keep a stalled or vanished client from holding a connection forever.
  options.idleTimeout = 90s;
  options.readTimeout = 5min;
  options.writeTimeout = 60s;
  options.stopTimeout = 5s;
  options.errorLog = [log = log_](std::string_view line) { log->Error(line); };
  // Only the front server may name a client's address: a local process is on loopback too.
  options.forwardProof = {std::string(httpserver::kFrontProofField), httpserver::FrontProof()};
  // The gate judges the head alone, before the body plan and before any
  // body byte is read: a request without a credential costs no upload, no
  // spool file and no place among the spooled bodies. Refusals are logged
  // as the engine logs its requests.
  options.admit = [gate = std::move(gate), requestLog = logging::New()](common::http::Context& c) {
    return api::Admit(c, requestLog, [&](api::Context& checked) { gate->Check(checked); });
  };
  server_ = std::make_unique<common::http::Server>(
      std::move(options), [engine = std::move(engine)](common::http::Context& c) { engine->ServeHTTP(c); });
}

Service::~Service() = default;

std::expected<void, std::string> Service::Start() {
  if (auto listening = server_->Start(); !listening) {
    log_->Panicf("failed to listen and serve HTTP on tcp: {}, err: {}", addr_, listening.error().message);
  }
  started_ = true;
  log_->Infof("Listening and serving HTTP on tcp: {}", addr_);

  // The check asks the socket this server listens on, never the fixed port
  // of Route::Request: a foreign program answering there is not this server.
  const std::string base = "http://" + URLHost(host_) + ":" + std::to_string(server_->Port());
  std::stop_token stop = root_->Context();
  std::expected<void, std::string> last;
  std::mutex mutex;
  std::condition_variable_any wake;
  while (!stop.stop_requested()) {
    auto checked = api::LoopbackRequest(base, "GET", "_/ping", {}, token_, stop);
    if (checked.err) return {};
    last = std::move(checked.err);
    std::unique_lock lock(mutex);
    wake.wait_for(lock, stop, kCheckInterval, [] { return false; });
  }
  return last;
}

std::expected<void, std::string> Service::Stop() {
  server_->Stop();
  if (started_) log_->Error("http: Server closed");
  return {};
}

std::uint16_t Service::Port() const { return server_->Port(); }

bootstrap::ServicePtr New(const bootstrap::ServiceRootPtr& root) {
  auto section = root->GetConfMap().GetConfMap("apiServer").first;
  auto log = root->GetLogger();
  root->Route()->GET("_/ping", [](api::Context& c) { c.JSON(200, api::H{{"message", "pong"}}); });

  auto [addr, found] = section.GetString("addr");
  if (!found || addr.empty()) addr = kDefaultAddr;
  auto engine = bootstrap::GetInterface<api::Engine>(*root);
  if (!engine) log->Panicln("failed to get engine, err:", engine.error());

  auto hostPort = SplitAddr(addr);
  if (!hostPort) log->Panicf("invalid apiServer.addr \"{}\": want host:port", addr);
  // Plain HTTP: only the front server on this host may carry the hub's
  // traffic to it.
  if (!common::http::IsLoopbackAddress(hostPort->host)) {
    log->Panicf("apiServer.addr {} is not a loopback address", addr);
  }

  auto [token, hasToken] = section.GetString("loopback.password");
  if (!hasToken || token.empty() || token == api::kDefaultRequestToken) {
    token = NewLoopbackToken();
    if (token.empty()) log->Panicln("failed to make the loopback token: the random source failed");
  }
  (*engine)->SetRequestToken(token);
  api::SetLoopbackToken(token);
  bool authDisabled = root->GetBootManager().GetConfMap().GetBool("runtime.auth.disableAuth").first;
  auto gate = std::make_shared<const Gate>(token, authDisabled, auth::session::GetDefSM(),
                                           auth::middleware::DefaultWebSocketTokens());
  return std::make_shared<Service>(root, std::move(log), addr, hostPort->host, hostPort->port, *engine,
                                   std::move(token), std::move(gate));
}

}  // namespace hub::runtime::server
