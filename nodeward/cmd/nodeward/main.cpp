// nodeward: a Sparkplug B host application. It follows the births, deaths
// and data of the edge nodes on one MQTT broker, reports them to the cloud
// web service's webhook, and serves a REST API for the registry, commands
// and tasks.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "common/dotenv/dotenv.hpp"
#include "nodeward/internal/app/api/server/server.hpp"
#include "nodeward/internal/app/event/event.hpp"
#include "nodeward/internal/app/msgqueue/msgqueue.hpp"
#include "nodeward/internal/app/session/session.hpp"
#include "nodeward/internal/app/sparkplug/certificate/certificate.hpp"
#include "nodeward/internal/app/sparkplug/connection.hpp"
#include "nodeward/internal/app/sparkplug/message/handler.hpp"
#include "nodeward/internal/app/sparkplug/node/node.hpp"
#include "nodeward/pkg/common/config.hpp"

namespace cfg = nodeward::common;

int main() {
  // The termination signals are taken by sigwait below; blocked before any
  // task starts, so every task inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto envLoaded = common::dotenv::Load(".env");
  const char* debugVar = std::getenv("DEBUG");
  bool debug = debugVar && std::string_view(debugVar) == "true";
  auto logger = [&](const char* package) { return cfg::CreateLogger(debug).WithField("package", package); };
  auto mainLog = logger("main");
  auto hostLog = logger("sparkplug-host");
  auto dispatchLog = logger("topic-dispatcher");
  auto queueLog = logger("sparkplug-MsgQueue");
  auto sessionLog = logger("session");
  auto eventLog = logger("event");
  auto nodeLog = logger("sparkplug-node");
  auto helpLog = logger("help");
  if (!envLoaded && std::filesystem::exists(".env")) mainLog.Warnf(".env not loaded: {}", envLoaded.error().message);

  const auto& clock = cfg::SystemClock();
  auto [birth, death] = nodeward::certificate::New(0, clock);
  auto certs = cfg::LoadCertificates("", mainLog);  // paths as the warnings name them: cert/…
  auto settings = cfg::ReadSettings(mainLog);

  nodeward::session::HmapSession store(clock, sessionLog);
  nodeward::node::GroupNode nodes(nodeward::node::Context{&clock, nodeLog, helpLog});
  nodeward::msgqueue::Queue queue(static_cast<std::size_t>(settings.queuePoolSize), queueLog);
  nodeward::event::Notifier notifier(eventLog, nodeward::event::NewCurlTransport());

  nodeward::sparkplug::NodewardConfig conn;
  conn.Broker = cfg::BrokerAddress(certs.Scheme(), settings.brokerDomain, settings.brokerPort);
  conn.CAFile = certs.caFile.string();
  conn.CertFile = certs.certFile.string();
  conn.KeyFile = certs.keyFile.string();
  conn.ClientID = settings.clientId;
  conn.Username = settings.username;
  conn.ConnectTimeout = std::chrono::seconds(settings.connectTimeoutSeconds);
  conn.Keepalive = std::chrono::seconds(settings.keepaliveSeconds);
  conn.PingTimeout = std::chrono::seconds(settings.pingTimeoutSeconds);
  conn.Queue = &queue;
  conn.clock = &clock;
  conn.log = hostLog;
  conn.UpdateCertificate(birth, death);

  if (auto r = conn.Connect(); !r) hostLog.Fatal(r.error());

  nodeward::message::Handlers handlers(nodeward::message::HandlerOptions{
      .nodes = &nodes,
      .store = &store,
      .notifier = &notifier,
      .clock = &clock,
      .log = dispatchLog,
      .helpLog = helpLog,
      .sessionLog = sessionLog,
  });
  const char* policy = std::getenv("NODEWARD_BDSEQ_MISMATCH_BEHAVIOR");
  handlers.SetupBdSeqBehavior(&conn, policy ? policy : "");

  nodeward::api::server::Server api;
  api.MQTTClient = &conn;
  api.Store = &store;
  api.Port = cfg::ReadApiPort(mainLog);
  api.Nodes = &nodes;
  api.log = eventLog;
  api.logs = nodeward::api::routes::Loggers{logger("api"), helpLog, sessionLog};

  std::stop_source stop;
  std::jthread rest([&] { api.Run(stop.get_token()); });
  std::jthread sweeper([&] { nodeward::session::RoutineCheck(stop.get_token(), store, notifier); });
  std::jthread runner([&] {
    queue.Run(stop.get_token(), [&](std::stop_token s, nodeward::msgqueue::Message&& m) {
      handlers.Dispatch(s, m.topic, m.payload);
    });
  });

  int sig = 0;
  sigwait(&signals, &sig);
  mainLog.Info("Receive OS Sginal to stop");
  stop.request_stop();
  rest.join();
  sweeper.join();
  runner.join();
  notifier.Stop();
  conn.Stop();
  // The connection ends with the process, without DISCONNECT, so that the
  // broker publishes the death certificate.
  std::fflush(nullptr);
  std::_Exit(0);
}
