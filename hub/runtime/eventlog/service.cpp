/*
 * Connects the event log core to the outside: bus messages go into it, and HTTP requests read from
 * it as a JSON page, a CSV file or a live stream. Start prepares the database, the bus and the
 * settings, then adds routes and subscriptions; Stop takes new events off first, flushes the core
 * and ends the streams last. Each live reader gets a thread in the TaskGroup, which asks it to
 * stop and joins it. A WebSocket reader is served by a bridge that is given the URL of the same
 * request on the local API address.
 */
#include "hub/runtime/eventlog/service.hpp"

#include <fmt/format.h>

#include <charconv>
#include <nlohmann/json.hpp>

#include "common/http/binding.hpp"
#include "common/http/hijack.hpp"
#include "common/json/encode.hpp"
#include "common/websocket/conn.hpp"
#include "common/websocket/handshake.hpp"
#include "hub/pkg/server/errors.hpp"
#include "hub/runtime/api/engine.hpp"
#include "hub/runtime/api/loopback.hpp"
#include "hub/runtime/auth/middleware/middleware.hpp"
#include "hub/runtime/auth/session/session.hpp"
#include "hub/runtime/confmap/confmap.hpp"
#include "hub/runtime/env/env.hpp"
#include "hub/runtime/eventlog/criteria.hpp"
#include "hub/runtime/eventlog/export.hpp"
#include "hub/runtime/eventlog/live.hpp"

namespace hub::eventlog {

namespace {

// A PUT body of the settings is a handful of keys.
constexpr size_t kMaxSettingsBody = 64 * 1024;

// The settings share one logger with the core's confLogger, while the core's main logger comes
// from the root.
std::shared_ptr<EventLog> MakeCore(const bootstrap::ServiceRoot& root, const ServiceOptions& options) {
  auto confLogger = logging::NewWithField("origin", "eventlogConf");
  const env::Dir& dir = env::RootDir();
  auto settings =
      std::make_shared<Settings>(dir.ConfDir.Path() / "eventlog.json", dir.LogDir.Path(), confLogger,
                                 options.disk ? options.disk : Settings::DiskFunc(DiskBytes));
  return std::make_shared<EventLog>(EventLog::Deps{.logger = root.GetLogger(),
                                                   .confLogger = std::move(confLogger),
                                                   .settings = std::move(settings),
                                                   .now = options.now});
}

// Builds the text by hand around already encoded events. count is the size of this page and total
// the number passed in: 2 events of 57 give "count":2 and "total":57. Doubled braces in the format
// strings stand for single ones.
std::string ListBody(const std::vector<events::Log>& logs, int64_t offset, int64_t limit, int64_t total) {
  std::string out = fmt::format(R"({{"count":{},"data":[)", logs.size());
  for (size_t i = 0; i < logs.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += events::EncodeLog(logs[i]);
  }
  out += fmt::format(R"(],"limit":{},"offset":{},"total":{}}})", limit, offset, total);
  return out;
}

}  // namespace

// Also clears out tasks that have ended, so the list does not grow with every reader that came and
// went.
bool TaskGroup::Spawn(std::function<void(std::stop_token)> fn) {
  // Declared before the lock so that it is destroyed after it: the joins of finished threads then
  // happen with the mutex free.
  std::list<Task> finished;
  std::lock_guard lock(mutex_);
  if (stopped_) return false;
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    // Taken before the splice, which moves the node to another list; going on from it afterwards
    // would walk the wrong list.
    auto next = std::next(it);
    if (*it->done) finished.splice(finished.end(), tasks_, it);
    it = next;
  }
  // Shared between the list entry and the thread, so the flag stays valid whichever of them goes
  // first.
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{std::jthread([fn = std::move(fn), done](std::stop_token stop) {
                          fn(stop);
                          *done = true;
                        }),
                        done});
  return true;
  // `finished` joins its threads (already at their end) as it goes.
}

// Must be called from outside the tasks, since a thread cannot join itself. A second call finds an
// empty list and returns at once.
void TaskGroup::StopAll() {
  std::list<Task> tasks;
  {
    std::lock_guard lock(mutex_);
    // Set in the same locked section as the swap, so no task can be added after the list was
    // taken.
    stopped_ = true;
    tasks.swap(tasks_);
  }
  // All are asked before the first join, so they wind down side by side and the wait is about that
  // of the slowest, not the sum.
  for (auto& t : tasks) t.thread.request_stop();
  tasks.clear();  // joins
}

size_t TaskGroup::Running() {
  std::lock_guard lock(mutex_);
  size_t n = 0;
  // A task that has ended but is not yet cleared from the list is not counted.
  for (const auto& t : tasks_) n += *t.done ? 0 : 1;
  return n;
}

// core_ is built from root_ and options_, which works because the class declares both before it.
// Members are initialised in declaration order, not in the order written here.
Service::Service(bootstrap::ServiceRootPtr root, ServiceOptions options)
    : root_(std::move(root)),
      logger_(root_->GetLogger()),
      options_(std::move(options)),
      core_(MakeCore(*root_, options_)) {}

// Ends the reader threads even when Stop was never called; after a Stop, the task list is already
// empty.
Service::~Service() {
  tasks_.StopAll();
  core_->Hub().Stop();
}

bootstrap::ServicePtr New(const bootstrap::ServiceRootPtr& root) { return std::make_shared<Service>(root); }

// A missing or failing database is only logged: the routes and subscriptions are still set up, and
// Start itself reports success.
std::expected<void, std::string> Service::Start() {
  if (auto db = root_->GetServiceDB()) {
    if (auto created = db->CreateServiceDB(); !created) {
      logger_->Warnf("create db failed, err: {}", created.error());
    } else {
      core_->SetDB(db);
    }
  } else {
    logger_->Warnf("create db failed, err: {}", "no database handle");
  }
  ipc_ = root_->GetIPCClient();
  core_->SetBus(ipc_);
  // Runs before the routes exist, so no request can read or change the settings before the limit
  // is measured.
  core_->Retention().Init();

  auto group = root_->Route()->Group("/events");
  group->GET("", [this](api::Context& c) { GetEvts(c); });
  group->GET("/profile", [this](api::Context& c) { GetProfile(c); });
  group->GET("/configuration", [this](api::Context& c) { ConfigurationHandler(c); });
  group->PUT("/configuration", [this](api::Context& c) { ConfigurationHandler(c); });

  // Passes a stop of the root on to ctx_. If the root has already stopped, the callback runs right
  // here, and the test of ctx_ below then skips the subscriptions.
  rootStop_ = std::make_unique<std::stop_callback<std::function<void()>>>(
      root_->Context(), std::function<void()>([this] { ctx_.request_stop(); }));
  core_->Hub().Run();
  if (ctx_.stop_requested() || !ipc_) {
    logger_->Info("eventlog ipc client subscribe exit");
  } else {
    // The handlers hold the core weakly, so a message that arrives after the core is gone is
    // dropped and the subscription does not keep it alive.
    std::weak_ptr<EventLog> weak = core_;
    ipc_->Subscribe("events/raw/#", [weak](std::string_view topic, const ipc::Payload& payload) {
      if (auto core = weak.lock()) core->OnRaw(topic, payload);
    });
    ipc_->Subscribe("events/profile", [weak](std::string_view, const ipc::Payload& payload) {
      if (auto core = weak.lock()) core->OnProfile(payload);
    });
  }
  // Comes after Init, so the settings in force are the loaded ones.
  core_->ResetDBRotate();
  return {};
}

std::expected<void, std::string> Service::Stop() {
  // No new events should come in while the core flushes. ipc_ is null when Start found no client
  // or never ran.
  if (ipc_) ipc_->UnSubscribe("events/raw/#");
  // The open batch is stored (and reaches the live readers still attached)
  // before the streams end.
  core_->Stop();
  ctx_.request_stop();
  core_->Hub().Stop();
  // Waits for the reader threads; from here on Spawn returns false, and a late reader is closed at
  // once.
  tasks_.StopAll();
  if (auto db = core_->DB()) (void)db->DisableDBRotate();
  return {};
}

// download is looked at before monitor, so a request with both gets the CSV file. monitor counts
// by being present, whatever its value, and the upgrade header then picks the kind of stream.
void Service::GetEvts(api::Context& c) {
  events::Criteria criteria =
      GetCriteria(c, options_.now ? options_.now : Clock([] { return std::chrono::system_clock::now(); }));
  auto download = c.GetQuery("download");
  if (download && (*download == "true" || *download == "1")) return Export(c, std::move(criteria));
  if (c.GetQuery("monitor")) {
    if (c.GetHeader("upgrade") == "websocket") return WebSocket(c);
    return ServerSentEvents(c, criteria);
  }
  auto found = core_->FindEventlog(criteria);
  if (!found) {
    logger_->Warn("logd failed to find the logs from db: " + found.error());
    // The code below dereferences found, so it relies on this call leaving the handler instead of
    // returning.
    server::HTTPErrorInternal("failed to find the logs from db, err: {}", found.error());
  }
  c.Raw().Data(200, "application/json; charset=utf-8",
               ListBody(found->logs, criteria.Offset, criteria.Limit, found->total));
}

void Service::GetProfile(api::Context& c) {
  // Created as an array explicitly, so an empty catalogue is sent as [] and not as null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& [code, item] : core_->Catalogue().Entries()) {
    nlohmann::ordered_json e;
    e["code"] = code;
    e["severity"] = item.Severity;
    e["message"] = item.MessageF;
    list.push_back(std::move(e));
  }
  nlohmann::ordered_json body;
  body["data"]["events"] = std::move(list);
  body["data"]["severities"] = {events::kSeverityCritical, events::kSeverityWarning, events::kSeverityInform};
  c.Raw().Data(200, "application/json; charset=utf-8", common::json::Encode(body));
}

// Serves GET and PUT. Both end in the same answer, read afresh from the settings, so a PUT returns
// the record as stored, with the limit filled in.
void Service::ConfigurationHandler(api::Context& c) {
  auto answer = [&] {
    c.Raw().Data(200, "application/json; charset=utf-8",
                 R"({"data":)" + EncodeConfiguration(core_->Retention().Get()) + "}");
  };
  if (c.Request().method() != common::http::Method::Put) return answer();
  // A cross-site form can post text/plain without asking first: only a body
  // declared JSON is decoded.
  if (auto typed = common::http::RequireJSONContentType(c.Raw()); !typed) {
    server::HTTPErrorBadRequest("invalid input, err: {}", typed.error().message);
  }
  // Checked before decoding, so an oversized body is refused without being parsed.
  if (c.Request().body().size() > kMaxSettingsBody) {
    server::HTTPErrorBadRequest("invalid input, err: body of {} bytes is over {}", c.Request().body().size(),
                                kMaxSettingsBody);
  }
  // Decoding over the current record makes a PUT a partial change: {"timeToLiveDay":3} leaves the
  // other fields as they are.
  Configuration next = core_->Retention().Get();
  const int64_t maxSize = next.MaxSizeMB;
  if (auto decoded = DecodeConfiguration(c.Request().body(), next); !decoded) {
    server::HTTPErrorBadRequest("invalid input, err: {}", decoded.error());
  }
  next.MaxSizeMB = maxSize;  // derived from the disk, never from input
  if (auto set = core_->Retention().Set(next); !set) {
    // A failed save is the server's trouble and answers as an internal error; each other refusal
    // by Set is blamed on the input. The two are told apart by comparing the text with
    // kSaveFailed.
    if (set.error() == Settings::kSaveFailed) server::HTTPErrorInternal("{}", set.error());
    server::HTTPErrorBadRequest("invalid input, err: {}", set.error());
  }
  // Reached only after a successful Set, so a refused change does not touch the rotation.
  core_->ResetDBRotate();
  answer();
}

// Takes the criteria by value because it resets paging and order, so the page a client was looking
// at does not shape the file. The other filters stay.
void Service::Export(api::Context& c, events::Criteria criteria) {
  criteria.Offset = 0;
  criteria.Limit = 0;
  criteria.OrderBy.clear();
  criteria.Descending = false;
  auto found = core_->FindEventlog(criteria);
  if (!found) {
    logger_->Warn("logd failed to find the logs from db: " + found.error());
    server::HTTPErrorInternal("failed to find the logs from db, err: {}", found.error());
  }
  auto now = options_.now ? options_.now() : std::chrono::system_clock::now();
  c.Header("Content-Description", "File Transfer");
  c.Header("Content-Disposition", "attachment; filename=\"" + ExportFileName(now) + "\"");
  c.Raw().Data(200, "text/csv", EventsCSV(found->logs));
}

namespace {

// Whether the login session the request came with still lives: a stream
// ends with its session (the account deactivated, demoted, its password
// changed). None for a request without a session (the process's own).
std::function<bool()> SessionLiveness(const api::Context& c) {
  const int64_t id = c.GetInt(auth::middleware::kAuthSessionID);
  if (id == 0) return {};
  // Looks the session up by its id on every call instead of keeping the session, so a session that
  // has ended in the meantime is noticed.
  return [id] { return auth::session::GetDefSM().GetSession(id).has_value(); };
}

}  // namespace

// Sends optional history first, then hands the stream to a task that forwards stored events and
// pings when nothing comes. The handler returns as soon as the task is started.
void Service::ServerSentEvents(api::Context& c, const events::Criteria& criteria) {
  auto client = std::make_shared<streamhub::HubClient>(criteria, streamhub::kClientBacklog,
                                                       streamhub::Liveness{.alive = SessionLiveness(c)});
  auto& hub = core_->Hub();
  // Events posted before the reader came are stored first: the stream carries
  // only what is stored after it starts, besides the history it asked for.
  core_->Sync();
  // Registered before the history is read, so an event stored between the two steps waits in the
  // client instead of being missed.
  hub.Register(client);
  // Takes the client off the hub again when the handler leaves early, by a failed history query or
  // a refused task. Once the task runs, the duty passes to it.
  struct Unregister {
    streamhub::StreamHub& hub;
    streamhub::HubClientPtr client;
    bool armed = true;
    ~Unregister() {
      if (armed) hub.Unregister(client);
    }
  } guard{hub, client};

  uint64_t last = 0;
  {
    std::string_view header = c.GetHeader("last-eventlog-id");
    auto [end, ec] = std::from_chars(header.data(), header.data() + header.size(), last);
    // The whole header must be a decimal number: "42" gives 42, while an empty header, "42x" or a
    // number too large for 64 bits gives 0.
    if (ec != std::errc() || end != header.data() + header.size()) last = 0;
  }
  std::string head = ": connected\n\n";
  // A reader that comes back with a last id is not sent the history again.
  if (c.GetQuery("limit") && last == 0) {
    events::Criteria history = criteria;
    history.Offset = 0;
    history.OrderBy.clear();
    // Newest first lets the limit keep the latest events; the loop below turns them round. If the
    // query yields 10, 9, 8, the reader gets 8, 9, 10 and last ends at 10.
    history.Descending = true;
    auto found = core_->FindEventlog(history);
    if (!found) server::HTTPErrorInternal("failed to find the logs from db: {}", found.error());
    for (auto it = found->logs.rbegin(); it != found->logs.rend(); ++it) {
      head += SSEMessage(it->ID, *it);
      last = it->ID;
    }
  }
  c.Header("Cache-Control", "no-cache");
  c.Header("Connection", "keep-alive");
  // Asks an nginx proxy in front not to buffer, which would hold events back.
  c.Header("X-Accel-Buffering", "no");
  c.Header("Content-Type", "text/eventlog-stream");
  auto stream = c.Raw().Stream(200, "text/eventlog-stream");
  stream->Write(std::move(head));
  // Closing the client lets the task's wait end when the reader goes away, instead of at the next
  // failed write.
  stream->OnClose([client] { client->Close(); });
  const auto ping = options_.pingInterval;
  // The task owns what it uses through shared pointers and copies, and does not refer to this
  // handler's locals.
  bool spawned = tasks_.Spawn([core = core_, client, stream, last, ping](std::stop_token stop) mutable {
    using Status = streamhub::HubClient::Status;
    while (true) {
      auto next = client->Wait(stop, ping);
      if (next.status == Status::Closed) break;
      std::string chunk;
      if (next.status == Status::Timeout) {
        chunk = ": ping\n\n";
      } else if (next.event->ID > last) {
        last = next.event->ID;
        chunk = SSEMessage(last, *next.json);
      } else {
        // An event at or below last is still sent, under the highest id so far: after 42, event 41
        // goes out with id 42.
        chunk = SSEMessage(last, *next.json);  // the id never goes down
      }
      // A failed write means the reader is gone, so the loop ends.
      if (!stream->Write(std::move(chunk))) break;
    }
    core->Hub().Unregister(client);
    stream->Close();
  });
  if (spawned) {
    // The task now takes the client off the hub itself, so the guard must not do it while the
    // stream is running.
    guard.armed = false;
  } else {
    stream->Close();
  }
}

// The upgrade is checked first, and a bad handshake gets a plain HTTP answer while the connection
// is still an ordinary one.
void Service::WebSocket(api::Context& c) {
  auto accept = common::websocket::CheckUpgrade(c.Request());
  if (!accept) return c.String(accept.error().status, accept.error().message);
  auto [addr, found] = env::GetRootConfMap().GetString("apiServer.addr");
  // The target is kept unchanged, so the bridge's URL carries the same filters and monitor key as
  // this request. The fixed address is used when none is configured or it is empty.
  BridgeOptions bridge{.url = "http://" + (found && !addr.empty() ? addr : std::string("127.0.0.1:59000")) +
                              std::string(c.Request().target()),
                       .token = api::LoopbackToken(),
                       .retry = options_.bridgeRetry,
                       .alive = SessionLiveness(c)};
  // The callback takes the key and the bridge options by value and does not use c, so it does not
  // depend on the request context.
  c.Raw().Hijack([this, key = *accept, bridge = std::move(bridge)](common::http::Hijacked&& taken) mutable {
    // One stop source for two causes: the connection closing and the task group stopping. The
    // bridge watches only this one.
    auto closed = std::make_shared<std::stop_source>();
    auto conn = common::websocket::Conn::Accept(
        std::move(taken), key,
        common::websocket::ConnOptions{.onClose = [closed] { closed->request_stop(); }});
    bool spawned =
        tasks_.Spawn([conn, closed, bridge = std::move(bridge), logger = logger_](std::stop_token stop) {
          // Runs at once if the stop was already requested, so a stop that came before this line
          // is not lost.
          std::stop_callback forward(stop, [closed] { closed->request_stop(); });
          RunBridge(
              closed->get_token(), bridge, [&](std::string json) { return conn->SendText(std::move(json)); },
              logger);
          // Tests the group's own token, not closed: going away is sent only when the service ends
          // the task, normal in the other cases.
          conn->Close(stop.stop_requested() ? common::websocket::kCloseGoingAway
                                            : common::websocket::kCloseNormal);
        });
    // The group has already stopped, so no thread will serve this connection and it is closed
    // here.
    if (!spawned) conn->Close(common::websocket::kCloseGoingAway);
  });
}

}  // namespace hub::eventlog
