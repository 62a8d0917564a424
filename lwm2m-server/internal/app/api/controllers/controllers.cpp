/*
 * Serves the REST API by turning HTTP requests into registry lookups, database deletions and
 * exchanges with a connected device. A handler checks what it was given first, then finds the
 * client through ConnectedClient, takes a WaitSlot and only then talks to the device under a
 * deadline. Handlers report failure by writing the response themselves and returning, so control
 * never comes back to the router with an error. The client registry behind app::Clients() is
 * shared by all requests, while the database and the background runner arrive through Deps. Both
 * deletions remove the record before they touch the connection.
 */
#include "lwm2m-server/internal/app/api/controllers/controllers.hpp"

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/http/headers.hpp"
#include "common/log/log.hpp"
#include "common/uuid/uuid.hpp"
#include "lwm2m-server/internal/app/api/controllers/payload.hpp"
#include "lwm2m-server/internal/app/lwm2m/client.hpp"

namespace lwm2m::controllers {

namespace {

using common::http::Context;
using app::Clock;

::common::log::Logger& Log() {
  // Built on the first call and handed out by reference, which is what lets SetUp replace it
  // later.
  static ::common::log::Logger log = ::common::log::Default().WithField("package", "RESTful API");
  return log;
}

void Error(Context& c, int status, const nlohmann::json& message) { c.JSON(status, {{"error", message}}); }

void NoBody(Context& c, int status) {
  c.Status(status);
  c.WriteHeaderNow();
}

// A null result means the 404 has already been written, so the caller must return without
// answering again. An unknown id and a client whose connection is gone get the same status with
// different messages.
std::shared_ptr<app::Client> ConnectedClient(Context& c, const std::string& id) {
  auto client = app::Clients().GetClientByClientID(id);
  if (!client) {
    Error(c, 404, "client addr not found");
    return nullptr;
  }
  auto conn = client->GetConn();
  if (!conn || conn->Closed()) {
    Error(c, 404, id + ": connection not found");
    return nullptr;
  }
  return client;
}

// A place among the REST requests waiting for one device.
class WaitSlot {
 public:
  explicit WaitSlot(app::Client& client) : client_(client) {
    // fetch_add returns the count before this request. With a limit of 2 the first two requests
    // see 0 and 1 and get a place, and the third sees 2 and is refused.
    taken_ = client_.RestWaiting.fetch_add(1) < kMaxWaitingPerDevice;
  }
  // The constructor adds one even when the place is refused, so the subtraction is unconditional.
  // Copying is deleted because a copy would subtract a second time.
  ~WaitSlot() { client_.RestWaiting.fetch_sub(1); }
  WaitSlot(const WaitSlot&) = delete;
  WaitSlot& operator=(const WaitSlot&) = delete;
  bool taken() const { return taken_; }

 private:
  // A plain reference: the client has to outlive the slot. Handlers declare their shared_ptr
  // before the slot, so it is destroyed after it.
  app::Client& client_;
  bool taken_ = false;
};

constexpr const char* kDeviceBusy = "too many requests waiting for the device";

void GetAllClients(Context& c) {
  // Starts as an object so that an empty registry is answered with {} and not null.
  nlohmann::json data = nlohmann::json::object();
  for (const auto& [id, client] : app::Clients().GetAllClients()) data[id] = client->Information();
  c.JSON(200, {{"data", std::move(data)}});
}

void GetClientByClientName(Context& c) {
  std::string id(c.Param("clientId"));
  if (!::common::uuid::Parse(id)) return Error(c, 400, "Invalid client id format");
  auto client = app::Clients().GetClientByClientID(id);
  if (!client) return Error(c, 404, "client addr not found");
  c.JSON(200, {{"data", app::ToJSON(client->InfoDetail())}});
}

// Writes the reporting attributes first and then starts the observation, both under the caller's
// deadline. The event path skips the attribute step. A failed attribute write ends the request
// with 400 and no observation is started.
void Observe(Context& c, app::Client& client, const std::string& path, const std::string& pmin,
             const std::string& pmax, Clock::time_point deadline) {
  if (path != app::kEventObservePath) {
    std::expected<void, std::string> written;
    // The attributes go to the device as options of their own: only numbers
    // may come from the query, so nothing else can ride along.
    if (!IsDecimal(pmin) || !IsDecimal(pmax)) {
      written = std::unexpected(fmt::format("invalid attribute value: pmin={} pmax={}", pmin, pmax));
    } else {
      written = client.PutAttributes(deadline, path, fmt::format("pmin={}&pmax={}", pmin, pmax));
    }
    if (!written) {
      std::string text = fmt::format("pre write attribute path: {}, err: {}", path, written.error());
      Log().Warn(text);
      return Error(c, 400, text);
    }
  }
  // An observation already kept for this path is reused. As the attributes were written above,
  // repeating the request with another pmin or pmax changes them without opening a second
  // observation.
  if (client.GetObserveObj(path)) return NoBody(c, 200);
  auto observation = client.ObserveByPath(deadline, path, app::format::kSenMLJSON);
  if (!observation) {
    Log().Warnf("observe path: {}, err: {}", path, observation.error());
    return Error(c, 500, observation.error());
  }
  // Kept under the path because observeCancel looks the observation up by the same key.
  client.AppendObserveListByPath(path, *observation);
  NoBody(c, 200);
}

// Picks one device operation by the action in the body. The body is decoded before the client is
// looked up, so a malformed one gets 400 even when the device is unknown.
void OperateResourceByClientName(Context& c) {
  std::string pmin = c.DefaultQuery("pmin", "30");
  std::string pmax = c.DefaultQuery("pmax", "30");
  std::string id(c.Param("clientId"));
  if (!::common::uuid::Parse(id)) return Error(c, 400, "Invalid client id format");
  auto payload = DecodePayload(c.Body());
  if (!payload) return Error(c, 400, payload.error());
  auto client = ConnectedClient(c, id);
  if (!client) return;
  // Held until the handler returns, so one request occupies one place however many exchanges it
  // makes.
  WaitSlot slot(*client);
  if (!slot.taken()) return Error(c, 503, kDeviceBusy);
  // One limit for the whole request. Steps below may shorten it for themselves but do not extend
  // it.
  auto deadline = Clock::now() + std::chrono::seconds(10);
  const std::string& path = payload->path;
  const std::string& action = payload->action;
  if (action == "exe") {
    // Only paths in the execute table are accepted, and the table also supplies the content format
    // for the POST. Others are refused before anything is sent.
    auto format = app::FindFormat(app::ExecuteResourcePaths(), path);
    if (!format) return Error(c, 400, "the resource is not support");
    auto done = client->PostByPath(deadline, path, *format);
    if (!done) {
      Log().Warnf("exe path: {}, err: {}", path, done.error());
      return Error(c, 400, done.error());
    }
    return NoBody(c, 200);
  }
  if (action == "read") {
    // Only "opaque", in any letter case, selects the raw download. Any other format, including an
    // empty one, is read as JSON values.
    if (SameFold(payload->format, "opaque")) {
      auto bytes = client->GetByPathOpaque(deadline, path);
      if (!bytes) {
        Log().Warnf("read path: {}, error: {}", path, bytes.error());
        return Error(c, 400, bytes.error());
      }
      c.Header("Content-Disposition", "attachment; filename=lwm2mClient.tar");
      return c.Data(200, "application/octet-stream", std::move(*bytes));
    }
    auto values = client->GetByPathJSON(deadline, path);
    if (!values) {
      Log().Warnf("read path: {}, error: {}", path, values.error());
      return Error(c, 400, values.error());
    }
    return c.JSON(200, {{"data", app::ToJSON(*values)}});
  }
  if (action == "write") {
    auto format = app::FindFormat(app::WriteResourcePaths(), path);
    if (!format) return Error(c, 400, "the path is not support");
    // A write gets at most 5 s of the request's 10 s, and less if less than that is left.
    auto own = std::min(deadline, Clock::now() + std::chrono::seconds(5));
    auto done = client->PutByPath(own, path, app::ValueText(payload->value), *format);
    if (!done) {
      Log().Warnf("write path: {}, err: {}", path, done.error());
      return Error(c, 400, done.error());
    }
    return NoBody(c, 200);
  }
  if (action == "observe") return Observe(c, *client, path, pmin, pmax, deadline);
  if (action == "readAll") {
    nlohmann::json errors = nlohmann::json::array();
    // A failed path does not stop the loop: its error is collected and the next path is tried. A
    // single failure is still enough to turn the whole answer into a 400 carrying the list of
    // errors.
    for (const auto& entry : app::ReadResourcePaths()) {
      std::string p(entry.path);
      Log().Debugf("[DEBUG] Reading path:{}", p);
      // Each read may take 5 s, but the sum stays within the request's 10 s. If the first two
      // reads use up 5 s each, the remaining ones start with a deadline that has already passed.
      auto own = std::min(deadline, Clock::now() + std::chrono::seconds(5));
      auto read = client->GetByPathJSON(own, p);
      if (!read) {
        Log().Warnf("read path: {}, error: {}", p, read.error());
        errors.push_back(read.error());
      }
    }
    if (!errors.empty()) return Error(c, 400, errors);
    // The values returned by the reads are used only to detect errors; the answer is built from
    // the client's own detail record.
    return c.JSON(200, {{"data", app::ToJSON(client->InfoDetail())}});
  }
  if (action == "discover") {
    auto links = client->DiscoverByPath(deadline, path);
    if (!links) {
      Log().Warnf("discover path: {}, error: {}", path, links.error());
      return Error(c, 400, links.error());
    }
    return c.JSON(200, {{"data", *links}});
  }
  if (action == "observeCancel") {
    auto observation = client->GetObserveObj(path);
    // Cancelling a path that is not observed succeeds, so a client may repeat the request.
    if (!observation) return NoBody(c, 200);
    Log().Info("observeCancel path:" + path);
    auto done = observation->Cancel(deadline);
    if (!done) {
      Log().Warnf("cancel observe path: {}, failed: {}", path, done.error());
      return Error(c, 500, done.error());
    }
    // Removed only after the cancel succeeded. On failure the entry stays, and a later request can
    // find the observation and try again.
    client->RemoveObserveListByPath(path);
    return NoBody(c, 200);
  }
  // Reached by an action that matches none of the above, including the empty one left by a body of
  // null.
  NoBody(c, 400);
}

// Sends one multipart file to one resource. The path and size checks come before the slot is
// taken, so a refused upload does not use up one of the device's places.
void UploadAppByClientName(Context& c) {
  std::string id(c.Param("clientId"));
  if (!::common::uuid::Parse(id)) return Error(c, 400, "Invalid client id format");
  auto form = c.MultipartForm();
  if (!form) return Error(c, 400, form.error().message);
  const common::http::FileHeader* file = form->get().FirstFile("file");
  if (file == nullptr) return Error(c, 400, "http: no such file");
  // A form without the field gives an empty path, which IsLwM2MPath refuses below.
  std::string path(form->get().Value("path").value_or(""));
  auto client = ConnectedClient(c, id);
  if (!client) return;
  // The file goes to one resource of the device: the path must name one.
  if (!IsLwM2MPath(path)) return Error(c, 400, fmt::format("upload path: {}, is not a LwM2M path", path));
  // A file of exactly 8388608 bytes still passes; one byte more is answered with 413.
  if (file->size() > kMaxUpload) {
    return Error(c, 413, fmt::format("upload file too large: {} bytes, the limit is {}", file->size(), kMaxUpload));
  }
  WaitSlot slot(*client);
  if (!slot.taken()) return Error(c, 503, kDeviceBusy);
  auto answer = client->Upload(Clock::now() + std::chrono::seconds(20), path, std::string(file->content));
  if (!answer) return Error(c, 500, answer.error());
  // The exchange can succeed while the device declines the file, so its response code is checked
  // separately. Anything but kChanged becomes a 500.
  if (*answer != app::code::kChanged) {
    return Error(c, 500, app::UnexpectedCode("upload path", path, *answer));
  }
  NoBody(c, 200);
}

// Deletes the records at once and leaves the connections to a job given to deps.spawn. If the
// database fails, no client is disconnected. The 204 confirms the deletion of the records, not
// that every device has been reached.
void DeleteDevices(Context& c, const Deps& deps) {
  auto list = DecodeDeleteDevicesPayload(c.Body());
  if (!list) return Error(c, 400, list.error());
  std::vector<std::string> ids = std::move(*list);
  Log().Infof("request to delete {} devices", ids.size());
  if (auto r = deps.db->DeleteByIDs(ids); !r) {
    Log().Warnf("Error deleting devices {}: {}", fmt::join(ids, " "), r.error());
    return Error(c, 500, r.error());
  }
  // The ids are moved into the job because it may outlive this call and the request.
  deps.spawn([ids = std::move(ids)] {
    // A task for each registered client only: the list comes from outside
    // and may name thousands of ids that have nothing to disable.
    std::vector<std::jthread> tasks;
    for (const auto& id : ids) {
      auto client = app::Clients().GetClientByClientID(id);
      if (!client) {
        Log().Warnf("Client not found for device {}", id);
        continue;
      }
      // Captures copies: the shared_ptr keeps the client alive while the task runs, even after the
      // registry drops it. The vector's destructor joins the threads, so the job ends only when
      // the last task has.
      tasks.emplace_back([id, client] {
        auto format = app::FindFormat(app::ExecuteResourcePaths(), "/1/0/4").value_or(app::format::kText);
        // Sent before Close because the command needs the connection. A failure is only logged,
        // and the connection is closed and the client removed all the same.
        if (auto r = client->PostByPath(Clock::now() + std::chrono::seconds(5), "/1/0/4", format); !r) {
          Log().Warnf("Error calling PostByPath for device {}: {}", id, r.error());
        }
        if (auto conn = client->GetConn()) conn->Close();
        app::Clients().RemoveClient(id);
      });
    }
  });
  NoBody(c, 204);
}

// Unlike the bulk deletion, this closes the connection and clears the registry before it answers.
void DeleteDevice(Context& c, const Deps& deps) {
  std::string given(c.Param("clientId"));
  auto id = ::common::uuid::Canonical(given);
  if (!id) return Error(c, 400, fmt::format("Invalid client format: invalid UUID format: {}", given));
  if (auto r = deps.db->DeleteByID(*id); !r) {
    Log().Warnf("Error deleting device {}: {}", *id, r.error());
    return Error(c, 500, r.error());
  }
  // The registry is keyed by the canonical id, whatever form the path used.
  // A live connection of the deleted device is ended: it was let in under
  // the deleted record.
  if (auto client = app::Clients().GetClientByClientID(*id)) {
    if (auto conn = client->GetConn()) conn->Close();
  }
  app::Clients().RemoveClient(*id);
  NoBody(c, 204);
}

}  // namespace

// Replaces the logger with one derived from the current default. Call it before requests are
// served, since nothing here synchronises the assignment with handlers that are logging.
void SetUp() { Log() = ::common::log::Default().WithField("package", "RESTful API"); }

// Installs the cross-site check first, then the /clients group and the health route. The handlers
// keep copies of deps, but the database behind the pointer must outlive the router.
void Register(common::http::Router& router, const Deps& deps) {
  router.Use([](Context& c) {
    if (::common::http::CrossSiteWrite(c)) {
      Log().Warnf("refused a cross-site {} {}", common::http::MethodName(c.request().method()), c.request().path());
      Error(c, 403, "cross-site request refused");
      // Abort is called in place of Next, so the route handler does not run and the refused
      // request changes nothing.
      return c.Abort();
    }
    c.Next();
  });
  auto clients = router.Group("/clients", [db = deps.db](Context& c) {
    // The read-write handle for this request, good for 60 s.
    c.Set("DB", db);
    c.Next();
  });
  clients.GET("", GetAllClients);
  clients.DELETE("", [deps](Context& c) { DeleteDevices(c, deps); });
  clients.GET("/:clientId", GetClientByClientName);
  clients.POST("/:clientId", OperateResourceByClientName);
  clients.POST("/:clientId/upload", UploadAppByClientName);
  clients.DELETE("/:clientId", [deps](Context& c) { DeleteDevice(c, deps); });
  // Registered on the router itself and not in the group, so a health probe does not pass through
  // the database injector.
  router.HEAD("/health", [](Context& c) { NoBody(c, 200); });
}

}  // namespace lwm2m::controllers
