/*
 * Serves the bootstrap of LwM2M devices over CoAP. A request to /bs passes logging, a check of its
 * client id and the database wrappers; Bootstrap then validates it, answers and leaves the long
 * part to a background task. RunBootstrap reads the device's model and serial number, finds or
 * enrolls its record, obtains a PSK by registering, and writes the security and server objects
 * before it ends with a POST to /bs. The set of running connections, guarded by a mutex, allows
 * one flow per connection and caps their number, so each started flow must reach EndFlow to give
 * its place back.
 */
#include "lwm2m-server/internal/app/lwm2m/server/bootstrap.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "common/base64/base64.hpp"
#include "common/json/encode.hpp"
#include "common/uuid/uuid.hpp"
#include "lwm2m-server/internal/app/lwm2m/server/server.hpp"
#include "lwm2m-server/internal/app/pic/cloud.hpp"
#include "lwm2m-server/internal/common/urn.hpp"

namespace lwm2m::server {

namespace {

// The static is built at the first call, and the language makes that initialisation thread-safe.
const ::common::log::Logger& Log() {
  static const ::common::log::Logger log = ::common::log::Default().WithField("package", "LWM2M_SERVER");
  return log;
}

// A pack as the devices get it: the first record with the base name, each
// record's members in the order base name, name, value.
class Pack {
 public:
  explicit Pack(std::string base) : base_(std::move(base)) {}
  template <typename T>
  Pack& Add(const char* name, const char* member, T value) {
    nlohmann::ordered_json record;
    // A SenML base name holds for the records after it, so once is enough: with base "/0/0/", a
    // second record named "1" means /0/0/1.
    if (records_.empty()) record["bn"] = base_;
    record["n"] = name;
    record[member] = std::move(value);
    records_.push_back(std::move(record));
    return *this;
  }
  std::string Text() const { return ::common::json::Encode(records_); }

 private:
  std::string base_;
  // The ordered type keeps members in insertion order, where plain nlohmann::json would sort them
  // by key. Starting as an array makes a pack without records encode as a list instead of null.
  nlohmann::ordered_json records_ = nlohmann::ordered_json::array();
};

// Connections with a flow running. A device that repeats its
// Bootstrap-Request before the flow ended gets no second flow: it would race
// the first on the same records and objects, and each costs a thread.
std::mutex runningMu;  // guards running
// The pointers are compared, never dereferenced. The task of a flow holds its client, and with it
// the connection, so the address cannot pass to a new connection while its entry is here.
std::set<const app::Conn*> running;

enum class FlowStart { kStarted, kRunning, kFull };

// Test and insert share one lock, so two requests on the same connection cannot both get kStarted.
// The repeat is tested before the limit: a connection with a flow gets kRunning even when all
// places are taken. A limit of 0 refuses every new flow.
FlowStart StartFlow(const app::Conn* conn, std::size_t maxFlows) {
  std::lock_guard lock(runningMu);
  if (running.contains(conn)) return FlowStart::kRunning;
  if (running.size() >= maxFlows) return FlowStart::kFull;
  running.insert(conn);
  return FlowStart::kStarted;
}
// Erasing a connection that is not in the set does nothing.
void EndFlow(const app::Conn* conn) {
  std::lock_guard lock(runningMu);
  running.erase(conn);
}

// Drops the dashes: a canonical UUID of 36 characters becomes 32 hex digits.
std::string Hex32(const std::string& canonical) {
  std::string hex;
  for (char c : canonical) {
    if (c != '-') hex.push_back(c);
  }
  return hex;
}

}  // namespace

// ---------------------------------------------------------------- BootstrapClient

std::expected<app::InfoMap, std::string> BootstrapClient::GetByPath(app::Deadline deadline,
                                                                    const std::string& path,
                                                                    std::uint16_t format) {
  // A client without a connection fails with the same text as a closed one, so callers need no
  // separate case.
  if (!Conn) return std::unexpected("connection closed");
  auto resp = Conn->Exchange({.code = app::code::kGET, .path = path, .accept = format}, deadline);
  if (!resp) return std::unexpected(resp.error());
  if (resp->code != app::code::kContent)
    return std::unexpected(app::UnexpectedCode("path get", path, resp->code));
  // The body is read as SenML JSON whatever `format` asked for, so callers must ask for that
  // format. Bootstrap ensures it by turning away any other pct.
  return BootstrapReadMap(resp->payload);
}

std::expected<void, std::string> BootstrapClient::PutByPath(app::Deadline deadline, const std::string& path,
                                                            const std::string& content,
                                                            std::uint16_t format) {
  if (!Conn) return std::unexpected("connection closed");
  auto resp = Conn->Exchange(
      {.code = app::code::kPUT, .path = path, .contentFormat = format, .payload = content}, deadline);
  if (!resp) return std::unexpected(resp.error());
  // Only 2.04 counts as success here; any other code, 2.01 included, comes back as an error.
  if (resp->code != app::code::kChanged)
    return std::unexpected(app::UnexpectedCode("put path", path, resp->code));
  Log().Infof("put path: {}", path);
  return {};
}

std::expected<void, std::string> BootstrapClient::DeleteByPath(app::Deadline deadline,
                                                               const std::string& path) {
  if (!Conn) return std::unexpected("connection closed");
  auto resp = Conn->Exchange({.code = app::code::kDELETE, .path = path}, deadline);
  if (!resp) {
    Log().Warnf("delte path: {}, error occur: {}\n", path, resp.error());
    return std::unexpected(resp.error());
  }
  Log().Infof("delete path: {}, response code: {}", path, app::CodeName(resp->code));
  // A refusal (4.xx, 5.xx) leaves the instances in place: not a success.
  if (resp->code >= app::code::kBadRequest)
    return std::unexpected(app::UnexpectedCode("delete path", path, resp->code));
  return {};
}

// Returns whatever code the device answers, refusals included; only a missing connection or a
// failed exchange is an error. The caller has to look at the code.
std::expected<std::uint8_t, std::string> BootstrapClient::Finish(app::Deadline deadline) {
  if (!Conn) return std::unexpected("connection closed");
  auto resp = Conn->Exchange({.code = app::code::kPOST, .path = "/bs"}, deadline);
  if (!resp) return std::unexpected(resp.error());
  return resp->code;
}

// Flattens a pack into a map from full path to value: base name "/3/0/" and name "1" give the key
// "/3/0/1". If a path occurs twice, the later value stays.
std::expected<app::InfoMap, std::string> BootstrapReadMap(std::string_view payload) {
  auto pack = app::DecodeSenML(payload);
  if (!pack) return std::unexpected(pack.error());
  // Without a base name in the first record its key would not be a full path. An empty list or a
  // null payload fails here too.
  if (pack->empty() || pack->front().BaseName.empty()) {
    return std::unexpected("the lwm2m payload is not valid [basename]");
  }
  app::InfoMap map;
  std::string base;
  for (const auto& record : *pack) {
    // A base name stays in force until a later record brings another.
    if (!record.BaseName.empty()) base = record.BaseName;
    std::string key = base + record.Name;
    // If a record has several values, the number wins, then "vd", then "vs"; "vd" text is kept in
    // its encoded form. A record with none of the three fails the whole read.
    if (record.Value)
      map.insert_or_assign(std::move(key), *record.Value);
    else if (record.DataValue)
      map.insert_or_assign(std::move(key), *record.DataValue);
    else if (record.StringValue)
      map.insert_or_assign(std::move(key), *record.StringValue);
    else
      return std::unexpected(fmt::format("the payload value is not valid {}", payload));
  }
  return map;
}

// A missing path and a value that is neither text nor number both give nullopt, so the caller
// cannot tell them apart.
std::optional<std::string> ValueAsText(const app::InfoMap& map, const std::string& key) {
  auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  if (const auto* text = std::get_if<std::string>(&it->second)) return *text;
  // LwM2M defines model and serial number as strings; a device that sends a
  // number means its digits.
  if (const auto* number = std::get_if<double>(&it->second)) return app::ValueText(nlohmann::json(*number));
  return std::nullopt;
}

// ---------------------------------------------------------------- packs

std::string BootstrapSecurityPack(const BootstrapAddresses& a, std::string_view identity,
                                  std::string_view key) {
  // Security instance 0 is the bootstrap server's own account: resource 1 is true for it, and mode
  // 0 in resource 2 means pre-shared key. Resources 3 and 5, identity and key, are opaque values,
  // which SenML JSON carries as base64 text in "vd".
  return Pack("/0/0/")
      .Add("0", "vs", "coaps://" + a.bootstrapHost + ":" + a.bootstrapPort)
      .Add("1", "vb", true)
      .Add("2", "v", 0)
      .Add("3", "vd", ::common::base64::Encode(identity))
      .Add("4", "vd", "")
      .Add("5", "vd", ::common::base64::Encode(key))
      .Add("6", "v", 3)
      .Add("7", "vd", "")
      .Add("8", "vd", "")
      .Add("9", "vs", "")
      .Add("11", "v", 1)
      .Add("12", "v", 0)
      .Text();
}

std::string ServerSecurityPack(const BootstrapAddresses& a, std::string_view deviceHex,
                               std::string_view psk) {
  // Security instance 1 is the account for the LwM2M server, with the device's own id and PSK as
  // credentials. Resource 10 is the short server id and must stay equal to resource 0 in
  // ServerPack, both "123": the device uses it to pair this instance with the server object.
  return Pack("/0/1/")
      .Add("0", "vs", "coaps://" + a.serverHost + ":" + a.serverPort)
      .Add("1", "vb", false)
      .Add("2", "v", 0)
      .Add("3", "vd", ::common::base64::Encode(deviceHex))
      .Add("4", "vd", "")
      .Add("5", "vd", ::common::base64::Encode(psk))
      .Add("6", "v", 3)
      .Add("7", "vd", "")
      .Add("8", "vd", "")
      .Add("9", "vs", "")
      .Add("10", "vs", "123")
      .Add("11", "v", 1)
      .Add("12", "v", 0)
      .Text();
}

std::string ServerPack(const BootstrapAddresses& a) {
  // Times are in seconds: the default periods in resources 2 and 3 are 14 days (14 * 86400 =
  // 1209600) and 28 days (2419200). Binding "U" is UDP.
  return Pack("/1/0/")
      .Add("0", "vs", "123")
      .Add("1", "v", a.lifetime)
      .Add("2", "v", 1209600)
      .Add("3", "v", 2419200)
      .Add("6", "vb", true)
      .Add("7", "vs", "U")
      .Text();
}

// ---------------------------------------------------------------- handlers

std::string BootstrapKeyFromEnv() {
  // An unset variable gives a null pointer, from which a std::string must not be built. It becomes
  // an empty key, which CheckBootstrapPSK refuses.
  const char* key = std::getenv("LWM2M_BOOTSTRAP_SERVER_KEY");
  return key == nullptr ? std::string() : std::string(key);
}

// The identity is logged but does not select the key: all identities get the same one. Its UUID
// form is tested later, in Bootstrap.
std::expected<std::string, std::string> CheckBootstrapPSK(const std::string& key, std::string_view identity) {
  Log().Infof("boostrap Client's hint: {} \n", identity);
  if (key.empty()) return std::unexpected("no bootstrap key");
  return key;
}

std::optional<std::string> OnNewConnSetProjectID(std::string_view identity) {
  if (identity.empty()) return std::nullopt;
  return std::string(identity);
}

// Both early returns give a default Answer without calling `next`, so what runs behind this check
// can count on a client id and an "ep" that are not empty.
Answer CheckClientProjectID(const IncomingRequest& request,
                            const std::function<Answer(const IncomingRequest&)>& next) {
  if (request.clientId.empty()) {
    Log().Warn("ProjectID is not ok");
    return {};
  }
  std::string ep = app::GetQuery(request.queries, "ep");
  if (ep.empty()) return {};
  Log().Infof("Bootstrap device to ProjectID: {}, ep: {}", request.clientId, ep);
  return next(request);
}

Answer Bootstrap(const IncomingRequest& request, const BootstrapServices& services) {
  std::uint16_t pct = app::StringToUint16(app::GetQuery(request.queries, "pct"));
  BootstrapClient client(request.conn, pct);
  // The packs are built and read as SenML JSON alone, so the device has to send pct=110. The same
  // number later serves as Accept for reads and as content format for writes.
  if (pct != app::format::kSenMLJSON) {
    Log().Warn("we just support senml json format in boostrap step");
    return {};
  }
  std::string ep = app::GetQuery(request.queries, "ep");
  auto urn = lwm2m::common::NewURNValidator(ep);
  if (!urn) {
    Log().Warn("Invalid endpoint client name, it must be a imei format");
    return {app::code::kBadRequest, {}};
  }
  // The database is searched by the canonical form, so different spellings of one UUID must be
  // brought to the same text first.
  auto projectID = ::common::uuid::Canonical(request.clientId);
  if (!projectID) {
    Log().Warn("Invalid key identiy, it must be a uuid format");
    return {app::code::kBadRequest, {}};
  }
  db::ReadWrite* rwdb = request.ctx.rwdb;
  if (rwdb == nullptr) {
    Log().Warn("no database handle in the request's context");
    return {app::code::kInternalServerError, {}};
  }
  Log().Info("Bootstrap changed");
  // The device waits for this answer before it serves the server's own
  // requests: the flow runs once the handler has answered.
  std::string imei = (*urn)->GetID();
  const app::Conn* key = client.Conn.get();
  switch (StartFlow(key, services.maxFlows)) {
    case FlowStart::kStarted:
      break;
    case FlowStart::kRunning:
      Log().Warnf("bootstrap of ProjectID: {} already running on this connection", request.clientId);
      // A repeat gets the same 2.04 as the first request, while the flow already running carries
      // on.
      return {app::code::kChanged, {}};
    case FlowStart::kFull:
      Log().Warnf("bootstrap of ProjectID: {} refused: {} flows already running", request.clientId,
                  services.maxFlows);
      return {app::code::kServiceUnavailable, {}};
  }
  // The task outlives this call, so it gets its own copy of the services, with the database handle
  // taken from the request's context.
  BootstrapServices copy = services;
  copy.rwdb = rwdb;
  // Everything is captured by value for the same reason. `identity` keeps the text as received,
  // for the device's security object, while `id` is the canonical form for the database.
  services.tasks->Spawn(
      [client, key, identity = request.clientId, id = *projectID, imei, copy](std::stop_token) {
        // RunBootstrap reports a failure by logging and returning early, so each of its returns
        // leads to EndFlow, after which the connection may start a new flow.
        RunBootstrap(client, identity, id, imei, copy);
        EndFlow(key);
      });
  return {app::code::kChanged, {}};
}

void RunBootstrap(BootstrapClient client, const std::string& identity, const std::string& projectID,
                  const std::string& imei, const BootstrapServices& services) {
  // One deadline covers all exchanges of the flow. Time spent on enrollment counts as well: if 20
  // of 30 seconds are gone before the deletes, the remaining exchanges share 10.
  auto deadline = app::Clock::now() + services.deadline;
  // These values only refresh the cache of a registered client near the end, so a failed read does
  // not stop the flow.
  auto device = client.GetByPath(deadline, "/3/0", client.PCT);
  if (!device) Log().Warnf("cannot get device info: {}", device.error());
  app::InfoMap info;
  // Model and serial number come from this read. If it fails, `info` stays empty and the flow ends
  // at the model check.
  if (auto all = client.GetByPath(deadline, "/3", client.PCT); all) {
    info = std::move(*all);
  } else {
    Log().Warnf("cannot get device info: {}", all.error());
  }
  auto model = ValueAsText(info, "/3/0/1");
  if (!model) {
    Log().Warn("Can not get model name in boostrap");
    return;
  }
  auto serial = ValueAsText(info, "/3/0/2");
  if (!serial) {
    Log().Warn("Can not get serial number in boostrap");
    return;
  }

  // The result has two layers: the outer one fails when the lookup itself failed, the inner one is
  // empty when no such device is stored. Only the second may lead to enrollment; treating an error
  // as "not found" could enroll a known device again.
  auto found = services.rwdb->FindByProjectSerialModel(projectID, *serial, *model);
  if (!found) return;
  db::Device record;
  if (*found) {
    record = std::move(**found);
  } else {
    pic::EnrollRequestPayload request;
    const char* email = std::getenv("SORQ_LOGIN_EMAIL");
    const char* password = std::getenv("SORQ_LOGIN_PASSWORD");
    request.Email = email == nullptr ? "" : email;
    request.Password = password == nullptr ? "" : password;
    request.EndpointClientName = imei;
    request.ModelName = *model;
    request.SerialNumber = *serial;
    request.ProjectID = projectID;
    Log().Infof("sorq enroll request: {}", pic::LogText(request));
    auto answer = pic::Enrollment(request);
    if (!answer) {
      Log().Warnf("Error sorq enrollment: {}", answer.error());
      return;
    }
    Log().Infof("sorq enroll response: {}", pic::LogText(*answer));
    // The id must be a UUID before it is stored, since Hex32 later turns it into the identity that
    // the device uses towards the LwM2M server.
    auto deviceID = ::common::uuid::Canonical(answer->DeviceID);
    if (!deviceID) {
      Log().Warnf("Error sorq enrollment: the device id is not a UUID, request: {}", pic::LogText(request));
      return;
    }
    record.ID = *deviceID;
    record.ProjectID = projectID;
    record.SerialNumber = *serial;
    record.ModelName = *model;
    record.EnrollCert = answer->EnrollCert;
    record.EnrollPK = answer->EnrollPK;
    // The record is stored before registration. If registering fails, the next bootstrap finds the
    // certificate here and skips enrollment.
    if (auto created = services.rwdb->Insert(record); !created) {
      Log().Warnf("Create device failed: {}", created.error());
      return;
    }
  }

  Log().Info("Registering to sorq device....");
  // Known devices register again too, so each bootstrap that gets this far replaces the stored PSK
  // with the one returned.
  auto registered = pic::Register(record.EnrollCert);
  if (!registered) {
    Log().Warnf("Error registering device to sorq device: {}", registered.error());
    return;
  }
  record.PSK = registered->PSK;
  // The PSK goes to the database before the device: if storing fails, the device keeps its old
  // account instead of receiving a key that the database lacks.
  if (auto stored = services.rwdb->SetPSK(record.ID, record.PSK); !stored) {
    Log().Warnf("update device psk failed: {}", stored.error());
    return;
  }

  // Old instances go before the new ones are written; in the other order these deletes would
  // remove what was just set. A failed delete is logged and the writes are still tried.
  for (const char* path : {"/0", "/1", "/21"}) {
    if (auto deleted = client.DeleteByPath(deadline, path); !deleted) {
      Log().Warnf("Error deleting path {}: {}", path, deleted.error());
    }
  }
  const auto& a = services.addresses;
  // Without its server account the device could not reach the LwM2M
  // listener: it is not told to finish, so that it bootstraps again.
  struct Write {
    const char* path;
    std::string content;
    bool needed;
  } writes[] = {{"/0/0", BootstrapSecurityPack(a, identity, services.key), false},
                {"/0/1", ServerSecurityPack(a, Hex32(record.ID), record.PSK), true},
                {"/1/0", ServerPack(a), true}};
  // The writes go out in list order. A failed /0/0 is only logged, while a failed /0/1 ends the
  // flow before /1/0 is sent.
  for (const auto& w : writes) {
    if (auto put = client.PutByPath(deadline, w.path, w.content, client.PCT); !put) {
      Log().Warnf("set path: {}, failed error: {}", w.path, put.error());
      if (w.needed) return;
    }
  }

  // Clients are looked up by device id, so a device without a registration is skipped, as is one
  // whose first read of /3/0 failed.
  if (auto registeredClient = app::Clients().GetClientByClientID(record.ID); registeredClient && device) {
    app::InfoMap cache = std::move(*device);
    // The registration's own status stays with the values read.
    auto old = registeredClient->InfoDetail();
    if (auto status = old.find("$status"); status != old.end())
      cache.insert_or_assign("$status", status->second);
    registeredClient->UpdateInfo(std::move(cache));
  }

  // This must stay the last exchange, as it tells the device that its configuration is complete.
  // An answer with an error code is logged like a success, with nothing rolled back.
  auto finished = client.Finish(deadline);
  if (!finished) {
    Log().Warnf("post path: {}, failed error: {}", "/bs", finished.error());
    return;
  }
  Log().Infof("post end response code: {}, end of bootstrap", app::CodeName(*finished));
}

ListenerOptions BootstrapListenerOptions(const std::string& host, const std::string& port,
                                         const BootstrapServices& services) {
  ListenerOptions o;
  o.host = host;
  o.port = port;
  o.idle = std::chrono::seconds(16);
  // The callback owns a copy of the key, because it runs on later handshakes, when the `services`
  // reference may no longer be valid.
  std::string key = services.key;
  o.psk = [key](std::string_view identity) { return CheckBootstrapPSK(key, identity); };
  o.onNewConn = OnNewConnSetProjectID;
  o.onClose = [](const std::string& projectID, std::shared_ptr<app::Conn>) {
    Log().Infof("closed connection bootstrap device to ProjectID: {}", projectID);
  };
  // The handler owns a copy of the services and the inner lambdas refer to it, so they must not be
  // kept longer than the handler. Bootstrap takes its database handle from the request's context,
  // hence the wrappers around the routing.
  o.handle = [services](const IncomingRequest& request) {
    return LoggingMiddleware(request, [&services](const IncomingRequest& r) {
      return CheckClientProjectID(r, [&services](const IncomingRequest& checked) {
        return db::InjectDBToCtx(services.rwdb, checked, [&services](const IncomingRequest& withRW) {
          return db::InjectRODBToCtx(services.rodb, withRW, [&services](const IncomingRequest& routed) {
            if (routed.path == "/bs") return Bootstrap(routed, services);
            return Answer{app::code::kNotFound, {}, app::format::kText};
          });
        });
      });
    });
  };
  return o;
}

}  // namespace lwm2m::server
