/*
 * Runs the Sparkplug host inside the hub: it connects to the device broker, passes queued messages
 * to the handlers and offers the registry, task store and commands over HTTP. Start reads the
 * configuration, builds the Host, connects, registers the routes and only then starts the two
 * threads. One thread sweeps the task store, the other runs the queue whose messages go to
 * Dispatch. Both work on the same Host, which Stop keeps in place after ending them, since the
 * routes still point into it.
 */
#include "hub/zorv/remote/service/sparkplugb/service.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <stop_token>
#include <thread>

#include "hub/runtime/bootstrap/service_root.hpp"
#include "hub/zorv/remote/service/sparkplugb/host_log.hpp"
#include "hub/zorv/remote/service/sparkplugb/routes.hpp"
#include "nodeward/internal/app/event/event.hpp"
#include "nodeward/internal/app/msgqueue/msgqueue.hpp"
#include "nodeward/internal/app/session/session.hpp"
#include "nodeward/internal/app/sparkplug/certificate/certificate.hpp"
#include "nodeward/internal/app/sparkplug/connection.hpp"
#include "nodeward/internal/app/sparkplug/message/handler.hpp"
#include "nodeward/internal/app/sparkplug/node/node.hpp"
#include "nodeward/pkg/common/config.hpp"

namespace hub::remote::sparkplugb {

namespace cfg = nodeward::common;
using HostLog = ::common::log::Logger;

// Attempt 1 skips the loop and waits 1 s; attempt 5 waits 16 s. Attempt 6 doubles to 32 s, which
// is cut to 30 s. The loop ends once the pause has reached the limit, so a very large attempt
// number cannot overflow it.
std::chrono::milliseconds ReconnectPause(int attempt) {
  std::chrono::milliseconds pause(1000);
  for (int i = 1; i < attempt && pause < std::chrono::seconds(30); ++i) pause *= 2;
  return std::min<std::chrono::milliseconds>(pause, std::chrono::seconds(30));
}

namespace {

// An unset variable reads the same as one set to the empty string.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The fallback is used only when ParseInt yields no value. A negative number that parses is
// returned as it is, so a caller that cannot take one has to check.
std::int64_t EnvInt(const char* name, std::int64_t fallback) {
  return cfg::ParseInt(Env(name)).value_or(fallback);
}

}  // namespace

// Everything the host keeps while the hub runs, in the order it is made and
// the reverse order it goes: the tasks first, the connection last.
struct Service::Host {
  // Members are initialized in the order of their declaration, not of this list. The loggers must
  // stay declared first because the parts after them take them, and the handlers after the
  // registry, store and notifier whose addresses they are given.
  Host(const Options& options, std::size_t queueSize)
      : hostLog(HostLogger("sparkplug-host")),
        dispatchLog(HostLogger("topic-dispatcher")),
        sessionLog(HostLogger("session")),
        nodeLog(HostLogger("sparkplug-node")),
        helpLog(HostLogger("help")),
        apiLog(HostLogger("api")),
        store(cfg::SystemClock(), sessionLog),
        nodes(nodeward::node::Context{&cfg::SystemClock(), nodeLog, helpLog, nodeward::help::Typing::kHub}),
        queue(queueSize, HostLogger("sparkplug-MsgQueue")),
        notifier(HostLogger("event"),
                 options.transport ? options.transport() : nodeward::event::NewCurlTransport()),
        handlers(nodeward::message::HandlerOptions{
            .nodes = &nodes,
            .store = &store,
            .notifier = &notifier,
            .clock = &cfg::SystemClock(),
            .log = dispatchLog,
            .helpLog = helpLog,
            .sessionLog = sessionLog,
            .bdSeqPolicy = nodeward::message::BdSeqPolicy::kIgnoreStale,
            .logBirthBdSeq = false,
        }) {}

  // The declaration order also decides the end: the threads, declared last, are destroyed first,
  // and a jthread's destructor requests a stop and joins. The parts they use are therefore still
  // there while they finish.
  HostLog hostLog, dispatchLog, sessionLog, nodeLog, helpLog, apiLog;
  nodeward::session::HmapSession store;
  nodeward::node::GroupNode nodes;
  nodeward::msgqueue::Queue queue;
  nodeward::event::Notifier notifier;
  nodeward::message::Handlers handlers;
  // Holds a pointer to `queue`, so it is declared after it and destroyed before it.
  nodeward::sparkplug::NodewardConfig conn;
  // Each raised by Stop, independently of the hub's own stop.
  std::jthread sweeper, runner;
};

Service::Service(bootstrap::ServiceRootPtr root, Options options)
    : root_(std::move(root)), logger_(root_->GetLogger()), options_(std::move(options)) {}

// Stop does not reset host_, so after an explicit Stop this calls it once more; the joinable()
// tests then skip the threads already joined.
Service::~Service() {
  if (host_) (void)Stop();
}

std::expected<void, std::string> Service::Start() {
  auto [broker, hasBroker] = root_->GetConfMap().GetConfMap("mqtt.broker");
  if (!hasBroker) logger_->Panic("failed to get mqtt config");
  auto [birth, death] = nodeward::certificate::New(0, cfg::SystemClock());

  std::int64_t queueSize = EnvInt("NODEWARD_QUEUE_POOL_SIZE", cfg::kDefaultQueuePoolSize);
  // Checked before the cast to std::size_t below, where -1 would turn into the largest possible
  // size. Zero is passed on.
  if (queueSize < 0) {
    logger_->Warnf("NODEWARD_QUEUE_POOL_SIZE {} is negative, using {}", queueSize,
                   cfg::kDefaultQueuePoolSize);
    queueSize = cfg::kDefaultQueuePoolSize;
  }
  auto [addr, hasAddr] = broker.GetString("addr");
  auto [port, hasPort] = broker.GetInt("port");
  std::string address = fmt::format("{}://{}", "tcp", fmt::format("{}:{}", addr, port));

  // Made only after the broker section was found: when Start panics above, host_ stays null and
  // Stop has nothing to do.
  host_ = std::make_unique<Host>(options_, static_cast<std::size_t>(queueSize));
  auto& h = *host_;
  auto& conn = h.conn;
  conn.Broker = address;
  conn.ClientID = Env("NODEWARD_BROKER_CLIENT_ID");
  conn.ConnectTimeout = std::chrono::seconds(EnvInt("MQTT_CONNECT_TIMEOUT", 30));
  conn.Keepalive = std::chrono::seconds(EnvInt("MQTT_KEEPALIVE", 30));
  conn.PingTimeout = std::chrono::seconds(EnvInt("MQTT_PING_TIMEOUT", 10));
  conn.Queue = &h.queue;
  conn.log = h.hostLog;
  conn.ReconnectPause = options_.reconnectPause;
  // HostLogger would write a line end in the state message as the two characters \n, so the
  // message is given none.
  conn.StateMessageEnd.clear();
  conn.UpdateCertificate(birth, death);
  // The broker starts before this service and waits until it takes
  // connections, so this normally succeeds at once. When it does not, the
  // hub keeps running and the host connects as soon as it can.
  if (auto connected = conn.Connect(); !connected) {
    h.hostLog.Errorf("connect to mqtt broker {} failed: {}; retrying in the background", address,
                     connected.error());
    conn.RetryInBackground();
  }
  if (auto route = root_->Route()) {
    RegisterRoutes(*route, &conn, h.nodes, h.store, RouteLogs{h.apiLog, h.helpLog, h.sessionLog});
  }

  // The threads refer to *host_ itself, which stays at its place on the heap until the Service
  // goes.
  h.sweeper = std::jthread(
      [&h](std::stop_token stop) { nodeward::session::RoutineCheck(stop, h.store, h.notifier); });
  h.runner = std::jthread([&h](std::stop_token stop) {
    h.queue.Run(stop, [&h](std::stop_token s, nodeward::msgqueue::Message&& m) {
      h.handlers.Dispatch(s, m.topic, m.payload);
    });
  });
  return {};
}

std::expected<void, std::string> Service::Stop() {
  if (!host_) return {};
  auto& h = *host_;
  // Both threads are asked to stop before either is joined, so they wind down side by side.
  h.sweeper.request_stop();
  h.runner.request_stop();
  if (h.sweeper.joinable()) h.sweeper.join();
  if (h.runner.joinable()) h.runner.join();
  // Comes after the joins because the sweeper and the handlers both use the notifier.
  h.notifier.Stop();
  // Only the reconnection task ends: the connection itself stays, and with
  // it the retained birth certificate, until the process ends.
  h.conn.Stop();
  return {};
}

// Null until Start has made the host. The pointer remains usable after Stop, but not beyond the
// life of the Service.
const nodeward::node::GroupNode* Service::Nodes() const { return host_ ? &host_->nodes : nullptr; }

bootstrap::ServicePtr New(const bootstrap::ServiceRootPtr& root) { return std::make_shared<Service>(root); }

}  // namespace hub::remote::sparkplugb
