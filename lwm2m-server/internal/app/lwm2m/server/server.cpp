/*
 * Handles the device side of LwM2M: it turns PSK identities into client ids, answers registration,
 * update and de-registration requests, and reports online and offline status to a webhook.
 * LwM2MListenerOptions ties the functions to the listener's callbacks; a request passes through
 * LoggingMiddleware to RegisterDevice or ConfirmMessage. The handlers share the registry
 * app::Clients() and answer without waiting: device reads, the observation and webhook posts run
 * as jobs of services.tasks. A client starts as registered, becomes online once the follow-up of
 * an update has succeeded, and goes offline on DELETE or when its current connection closes.
 */
#include "lwm2m-server/internal/app/lwm2m/server/server.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>

#include "common/uuid/uuid.hpp"

namespace lwm2m::server {

namespace {

::common::log::Logger& Log() {
  // Built on first use from the default logger of that moment; the function hands out a reference
  // so that SetUp can replace it.
  static ::common::log::Logger log = ::common::log::Default().WithField("package", "LWM2M_SERVER");
  return log;
}

std::string LocalNow() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  // The remainder is the fraction of the current second; the zero padding matters, as 42
  // microseconds must print as .000042 and not .42.
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  return fmt::format("{:%Y-%m-%d %H:%M:%S}.{:06d}", tm, micros);
}

// Binds the stop token of one job into the sender's sleep function, so a stop request cuts the
// pauses between retries short. The lambda holds its own copies and does not need `services` to
// stay alive.
app::SenderDeps SenderDepsFor(const Services& services, std::stop_token stop) {
  app::SenderDeps deps;
  deps.report = services.report;
  auto sleep = services.sleep;
  deps.sleep = [sleep, stop](std::chrono::milliseconds pause) {
    if (sleep) return sleep(stop, pause);
    return SleepUnlessStopped(stop, pause);
  };
  return deps;
}

void SendStatus(const std::shared_ptr<app::Client>& client, app::Status status, const Services& services,
                std::string_view failure) {
  // The job runs on after this call has returned, so the views are copied into strings and the
  // services by value; the shared pointer keeps the client alive meanwhile. A failed send ends in
  // a log line, as nobody waits for the result.
  std::string word(app::StatusText(status));
  std::string what(failure);
  Services copy = services;
  services.tasks->Spawn([client, word, what, copy](std::stop_token stop) {
    auto sent = app::SendWithRetry(*client, client->ClientID, word, SenderDepsFor(copy, stop));
    if (!sent) Log().Warnf("{}: {}", what, sent.error());
  });
}

// Compares the whole error text with the one UnexpectedCode builds for a 4.04 on this path. The
// wording "path get" must therefore match the error GetByPathJSON returns, or a missing object
// would count as a failed read.
bool IsAbsent(const std::string& error, const std::string& path) {
  return error == app::UnexpectedCode("path get", path, app::code::kNotFound);
}

// Stops at the first real error, which keeps FollowUp from marking the client online; the values
// read are not used here.
std::expected<void, std::string> ReadAllClientObject(app::Deadline deadline, app::Client& client) {
  for (const auto& entry : app::ReadResourcePaths()) {
    std::string path(entry.path);
    Log().Infof("Reading path:{}", path);
    // Each read gets 5 s but never more than what is left of the shared deadline: with 3 s left it
    // gets 3 s.
    auto own = std::min(deadline, app::Clock::now() + std::chrono::seconds(5));
    auto read = client.GetByPathJSON(own, path);
    if (read) continue;
    // A device without an object answers 4.04: it has nothing to read there.
    if (IsAbsent(read.error(), path)) {
      Log().Infof("read path: {}, the device has no such object", path);
      continue;
    }
    Log().Warnf("read path: {}, error: {}", path, read.error());
    return std::unexpected(read.error());
  }
  return {};
}

std::expected<void, std::string> ObserveAllClientObject(app::Deadline deadline, app::Client& client) {
  auto own = std::min(deadline, app::Clock::now() + std::chrono::seconds(5));
  std::string path(app::kEventObservePath);
  auto observation = client.ObserveByPath(own, path, app::format::kSenMLJSON);
  if (!observation) {
    Log().Warnf("observe path: {}, error: {}", path, observation.error());
    return std::unexpected(observation.error());
  }
  // FollowUp looks for this path to see whether the event log is already observed, and the DELETE
  // branch of ConfirmMessage finds the observation here to cancel it.
  client.AppendObserveListByPath(path, *observation);
  return {};
}

// What follows an answered Update: the reads, the event log observation and
// the status report, off the CoAP thread.
void FollowUp(const std::shared_ptr<app::Client>& client, const Services& services) {
  auto paths = client->GetObserveResourcePaths();
  bool observed = std::find(paths.begin(), paths.end(), app::kEventObservePath) != paths.end();
  Log().Debugf("The clients: {} has observe the list: {}", client->ClientID, fmt::join(paths, " "));
  // One budget of 15 s covers all the reads and the observation together, so a slow device cannot
  // hold the job for 5 s per path.
  auto deadline = app::Clock::now() + std::chrono::seconds(15);
  switch (client->GetStatus()) {
    case app::Status::kOnline:
      // An online client has had its reads; only a lost observation is set up again.
      if (!observed) {
        if (auto r = ObserveAllClientObject(deadline, *client); !r) {
          Log().Warnf("Observe all client's object failed: {}", r.error());
        }
      }
      break;
    case app::Status::kRegistered:
    case app::Status::kOffline: {
      // A failed read or observation leaves the status as it was, so the next Update goes through
      // the whole sequence again. Only when both succeed does the client become online and the
      // webhook hear of it.
      if (auto r = ReadAllClientObject(deadline, *client); !r) {
        Log().Warnf("Get all client's object failed in update process: {}", r.error());
        break;
      }
      if (auto r = ObserveAllClientObject(deadline, *client); !r) {
        Log().Warnf("Observe all client's object failed in update process: {}", r.error());
        break;
      }
      client->UpdateStatus(app::Status::kOnline);
      SendStatus(client, app::Status::kOnline, services, "Failed to send online status to api over than 30 times");
      break;
    }
    default:
      break;
  }
}

}  // namespace

void SetUp() { Log() = ::common::log::Default().WithField("package", "LWM2M_SERVER"); }

std::expected<std::string, std::string> CheckLwM2MPSK(db::ReadOnly& rodb, std::string_view identity) {
  // Both this lookup and OnNewConnSetClientID use the canonical form, so the device whose key is
  // checked and the client id of the connection are the same however the identity was spelled.
  auto id = ::common::uuid::Canonical(identity);
  if (!id) {
    Log().Warnf("CheckLwM2MPSK parse identity failed: {}",
                fmt::format("invalid UUID length: {}", identity.size()));
    return std::unexpected("invalid UUID");
  }
  auto device = rodb.FindByID(*id);
  if (!device) return std::unexpected(device.error());
  // A device stored without a key is an error, so that an empty string is not handed on as its
  // PSK.
  if (device->PSK.empty()) return std::unexpected("empty psk");
  return device->PSK;
}

std::optional<std::string> OnNewConnSetClientID(std::string_view identity) {
  auto id = ::common::uuid::Canonical(identity);
  if (!id) {
    Log().Warnf("invalid key identity {}", identity);
    return std::nullopt;
  }
  Log().Infof("Set client id: {}", *id);
  Log().Infof("client [{}] connection time: {}", *id, LocalNow());
  return id;
}

// Needs the connection's client id and a non-empty "ep" query; without either it returns a default
// Answer and leaves the registry alone.
Answer RegisterDevice(const IncomingRequest& request) {
  if (request.clientId.empty()) return {};
  Log().Infof("message received: {}", request.payload);
  std::string name = app::GetQuery(request.queries, "ep");
  if (name.empty()) return {};
  Log().Infof("client name: {}, register using client id: {}\n", name, request.clientId);
  auto client = app::Clients().GetClientByClientID(request.clientId);
  if (client) {
    // A known device keeps its Client object, with its observe list and sender state, and only
    // takes over the new connection and name.
    client->SetConn(request.conn);
    client->SetName(name);
  } else {
    client = std::make_shared<app::Client>(request.conn, name, request.clientId);
    // SendWithRetry reads this as the number of attempts of one run.
    client->RetryTimes = 30;
  }
  // Even a client that was online falls back to registered, which makes the next Update read and
  // observe everything anew.
  client->UpdateStatus(app::Status::kRegistered);
  app::Clients().Swap(client);
  Log().Info("response sent, end of register device");
  // The location rd/<client id> has the two segments that ConfirmMessage expects of a DELETE.
  return Answer{app::code::kCreated, {"rd", request.clientId}};
}

Answer ConfirmMessage(const IncomingRequest& request, const Services& services) {
  if (request.clientId.empty()) {
    Log().Warn("cannot get client id in update route");
    return {};
  }
  auto client = app::Clients().GetClientByClientID(request.clientId);
  if (!client) {
    Log().Warnf("not found the client: {}", request.clientId);
    return {};
  }
  // Type 0 is a confirmable CoAP message; the others are logged and get a default Answer, without
  // touching the client.
  if (request.type != 0) {
    Log().Infof("received type: {}", app::TypeName(request.type));
    return {};
  }
  if (request.code == app::code::kDELETE && request.segments.size() == 2 && request.segments[0] == "rd") {
    // De-register: the registration ends here, not at the connection's idle
    // close.
    client->SetConn(request.conn);
    // Collected before ClearObserveList, since the list is the way to find them; the shared
    // pointers keep them alive for the job.
    std::vector<std::shared_ptr<app::Observation>> observations;
    for (const auto& path : client->GetObserveResourcePaths()) {
      if (auto o = client->GetObserveObj(path)) observations.push_back(o);
    }
    client->ClearObserveList();
    client->UpdateStatus(app::Status::kOffline);
    if (!observations.empty()) {
      // Each cancel has a limit of 5 s, so ten silent observations could take 50 s; as a job they
      // do not hold up the answer. The results are ignored because the registration has ended
      // either way.
      services.tasks->Spawn([observations](std::stop_token) {
        for (const auto& o : observations) {
          (void)o->Cancel(app::Clock::now() + std::chrono::seconds(5));
        }
      });
    }
    SendStatus(client, app::Status::kOffline, services, "Failed to send offline status to api over than 30 times");
    return Answer{app::code::kDeleted, {}};
  }
  // An Update may arrive on a newer connection; OnClose compares against the one stored here.
  client->SetConn(request.conn);
  // One follow-up runs per client at a time. The exchange returns the old value, so an Update that
  // finds it true is answered without starting a second job; the job clears the flag when done.
  if (!client->FollowUpRunning.exchange(true)) {
    Services copy = services;
    services.tasks->Spawn([client, copy](std::stop_token) {
      FollowUp(client, copy);
      client->FollowUpRunning = false;
    });
  }
  return Answer{app::code::kChanged, {}};
}

void OnClose(const std::string& clientId, const std::shared_ptr<app::Conn>& conn, const Services& services) {
  Log().Infof("closed connection clientId: {}", clientId);
  Log().Infof("client [{}] disconnection time: {}", clientId, LocalNow());
  auto client = app::Clients().GetClientByClientID(clientId);
  if (!client) {
    Log().Warnf("not found the client: {}", clientId);
    return;
  }
  // An older connection of a device that has since come back on a new one
  // says nothing about the device.
  if (client->GetConn() != conn) return;
  // A client still registered keeps that status; FollowUp treats registered and offline alike, so
  // the next Update reads and observes again in both cases.
  if (client->GetStatus() == app::Status::kOnline) client->UpdateStatus(app::Status::kOffline);
  client->ClearObserveList();
  SendStatus(client, app::Status::kOffline, services, "Failed to send offline status to api over than 30 times");
}

// Picks the largest unit that gives at least 1, then drops trailing zeros: 1500000 ns is formatted
// as "1.500000", trimmed to "1.5" and becomes "1.5ms".
std::string DurationText(std::chrono::nanoseconds d) {
  long long ns = d.count();
  if (ns < 1000) return fmt::format("{}ns", ns);
  auto trim = [](std::string s) {
    if (s.find('.') != std::string::npos) {
      while (s.back() == '0') s.pop_back();
      // A whole number loses its point as well: "2.000000000" becomes "2." and then "2".
      if (s.back() == '.') s.pop_back();
    }
    return s;
  };
  if (ns < 1000000) return trim(fmt::format("{:.3f}", ns / 1e3)) + "µs";
  if (ns < 1000000000) return trim(fmt::format("{:.6f}", ns / 1e6)) + "ms";
  return trim(fmt::format("{:.9f}", ns / 1e9)) + "s";
}

Answer LoggingMiddleware(const IncomingRequest& request, const std::function<Answer(const IncomingRequest&)>& handle) {
  auto start = std::chrono::steady_clock::now();
  Answer answer = handle(request);
  auto latency = std::chrono::steady_clock::now() - start;
  std::string query;
  for (const auto& q : request.queries) query += (query.empty() ? "" : "&") + q;
  std::string method = app::CodeName(request.code);
  std::string status = app::CodeName(answer.code);
  const std::string& path = request.path;
  // The connection may be null; the address is then logged as empty.
  std::string clientIP = request.conn ? request.conn->RemoteAddress() : std::string();
  auto entry = app::Log().WithFields({{"clientId", request.clientId},
                                      {"clientIP", clientIP},
                                      {"method", method},
                                      {"path", path},
                                      {"query", query},
                                      {"status", status},
                                      {"latency", DurationText(latency)}});
  std::string message = method + " " + path;
  // CoAP codes order by class, 32 per class: 4.04 is 132 and logs as a warning, 2.04 is 68 and
  // logs as info.
  if (answer.code != 0 && answer.code >= app::code::kBadRequest) {
    entry.Warn(message);
  } else {
    entry.Info(message);
  }
  return answer;
}

ListenerOptions LwM2MListenerOptions(const std::string& host, const std::string& port, int lifetimeSeconds,
                                     const Services& services) {
  ListenerOptions o;
  o.host = host;
  o.port = port;
  o.idle = std::chrono::seconds(lifetimeSeconds);
  // The callbacks keep the raw database and tasks pointers, so both objects must outlive the
  // listener that uses these options.
  db::ReadOnly* rodb = services.rodb;
  o.psk = [rodb](std::string_view identity) { return CheckLwM2MPSK(*rodb, identity); };
  o.onNewConn = OnNewConnSetClientID;
  o.onClose = [services](const std::string& id, std::shared_ptr<app::Conn> conn) { OnClose(id, conn, services); };
  o.handle = [services](const IncomingRequest& request) {
    return LoggingMiddleware(request, [&services](const IncomingRequest& r) {
      // The path alone picks the handler: exactly "rd" registers, everything else goes to
      // ConfirmMessage, which looks at the code itself. Capturing `services` by reference is
      // enough here, as the middleware calls the handler before it returns.
      if (r.segments.size() == 1 && r.segments[0] == "rd") return RegisterDevice(r);
      return ConfirmMessage(r, services);
    });
  };
  o.transportError = [](const std::string& error) {
    ::common::log::Default().Errorf("detect the error in server error handler: {}", error);
  };
  return o;
}

}  // namespace lwm2m::server
