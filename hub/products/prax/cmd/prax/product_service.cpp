/*
 * Translates REST requests and IPC messages into calls on the provisioning service, the prax
 * receiver and the device manager. Start resolves these three once and only then subscribes and
 * registers the routes, so handlers find the pointers already settled. A handler with a body first
 * binds it, then fetches what it needs through Need, then turns the result into an answer. Bind
 * and Need leave by throwing an httpError, so the code after them runs only with a valid body and
 * a present service.
 */
#include "hub/products/prax/cmd/prax/product_service.hpp"

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <vector>

#include "common/http/binding.hpp"
#include "common/json/encode.hpp"
#include "hub/pkg/server/errors.hpp"
#include "hub/runtime/api/context.hpp"
#include "hub/runtime/api/engine.hpp"
#include "hub/runtime/bootstrap/service_root.hpp"
#include "hub/zorv/device/manager/manager.hpp"
#include "hub/zorv/device/sdk/schema/uuid.hpp"
#include "hub/zorv/remote/service/dps/interface.hpp"
#include "hub/zorv/remote/service/prax/interface.hpp"
#include "hub/zorv/remote/service/prax/protocol.hpp"

namespace hub::prax::product {

namespace {

constexpr std::string_view kClientService = "sorq";
constexpr std::string_view kNilUUID = "00000000-0000-0000-0000-000000000000";

struct Prefix {
  std::string_view prefix, protocol, authType;
};
// The first match wins and case counts. No prefix here begins another one; should a longer variant
// of an entry be added, it must stand before the shorter.
constexpr Prefix kPrefixes[] = {{"QARTH", "sparkplugb", "x509"},
                                {"ZUVEX", "sparkplugb", "x509"},
                                {"Halven", "prax", "psk"},
                                {"VSQ", "prax", "psk"},
                                {"PELMAR", "lwm2m", "psk"}};
// Returned when nothing matches, as for an empty name or "halven-x1"; its own prefix is never
// compared.
constexpr Prefix kOther = {"", "sparkplugb", "x509"};

// The reference points into constants with static lifetime, so callers may keep it. "Halven-X1"
// starts with "Halven" and yields prax with psk.
const Prefix& PrefixOf(std::string_view modelName) {
  for (const auto& p : kPrefixes) {
    if (modelName.starts_with(p.prefix)) return p;
  }
  return kOther;
}

// Refuses the nil UUID as well as text that does not parse.
bool IsUUID(const std::string& text) {
  auto id = device::schema::ParseUUID(text);
  return id && *id != kNilUUID;
}

struct enrollPayload {
  std::string modelname, serialnumber, authtype, protocol;
  static auto Binding() {
    using namespace ::common::http::binding;
    return Record(Field("modelname", &enrollPayload::modelname),
                  Field("serialnumber", &enrollPayload::serialnumber),
                  Field("authtype", &enrollPayload::authtype), Field("protocol", &enrollPayload::protocol));
  }
};

struct enrollmentEntry {
  std::string enrollmentId;
  bool enabled = false;
  static auto Binding() {
    using namespace ::common::http::binding;
    return Record(Field("enrollmentId", &enrollmentEntry::enrollmentId),
                  Field("enabled", &enrollmentEntry::enabled));
  }
};

struct updateEnrollPayload {
  std::vector<enrollmentEntry> enrollmentList;
  static auto Binding() {
    using namespace ::common::http::binding;
    return Record(Field("enrollmentList", &updateEnrollPayload::enrollmentList));
  }
};

// Body of both /register and /renewCertificate; a missing or malformed id is refused while
// binding, before any service is asked.
struct registerPayload {
  std::string id;
  static auto Binding() {
    using namespace ::common::http::binding;
    return Record(Field("id", &registerPayload::id, Required, Check(IsUUID, "must be a UUID")));
  }
};

struct deleteDevicesPayload {
  std::vector<std::string> deviceIdList;
  static auto Binding() {
    using namespace ::common::http::binding;
    return Record(Field("deviceIdList", &deleteDevicesPayload::deviceIdList,
                        Check(
                            [](const std::vector<std::string>& ids) {
                              // One bad id refuses the whole request, so nothing is deleted for
                              // the good ones. An empty list passes.
                              for (const auto& id : ids) {
                                if (!device::schema::ParseUUID(id)) return false;
                              }
                              return true;
                            },
                            "must be a list of UUIDs")));
  }
};

template <class T>
T Bind(api::Context& c) {
  T body;
  // HTTPErrorBadRequest does not return, so body is handed back only when binding succeeded. The
  // error text goes in as a value, not as the format, so braces in it stay harmless.
  if (auto bound = c.ShouldBindJSON(body); !bound) server::HTTPErrorBadRequest("{}", bound.error());
  return body;
}

// A request that needs a service which did not start ends here, clearly.
template <class T>
T& Need(const std::shared_ptr<T>& dependency, std::string_view what) {
  // The reference stays valid because the service's own shared_ptr member keeps the object alive.
  if (!dependency) server::HTTPErrorInternal("{} is not available", what);
  return *dependency;
}

// {"error":{"message","code"}} in that order: registration failures.
void RegisterError(api::Context& c, const std::string& message, int code) {
  // ordered_json keeps the order of insertion; plain nlohmann::json would sort code before
  // message.
  nlohmann::ordered_json body;
  body["error"]["message"] = message;
  body["error"]["code"] = code;
  // The HTTP status is 400 whatever the code in the body says.
  c.Raw().Data(400, "application/json; charset=utf-8", ::common::json::Encode(body));
}

}  // namespace

std::string GetProtocol(std::string_view modelName) { return std::string(PrefixOf(modelName).protocol); }
std::string GetAuthType(std::string_view modelName) { return std::string(PrefixOf(modelName).authType); }

// log_ is read from root_, not from the moved-from parameter, which works because root_ is
// declared before log_.
Service::Service(bootstrap::ServiceRootPtr root) : root_(std::move(root)), log_(root_->GetLogger()) {}

// A lookup that fails is logged and leaves its pointer null, yet Start still succeeds: health
// keeps answering, and requests that need the missing service get a 500 from Need.
std::expected<void, std::string> Service::Start() {
  if (auto dps = bootstrap::GetInterface<remote::dps::DPSInterface>(*root_)) {
    dps_ = *dps;
  } else {
    log_->Error("failed to get dps interface: ", dps.error());
  }
  if (auto prax = bootstrap::GetInterface<remote::prax::PraxInterface>(*root_)) {
    prax_ = *prax;
  } else {
    log_->Error("failed to get prax interface: ", prax.error());
  }
  if (auto dm = bootstrap::GetInterface<device::manager::DeviceManager>(*root_)) {
    dm_ = *dm;
  } else {
    log_->Error("failed to get device manager: ", dm.error());
  }
  ipcClient_ = root_->GetIPCClient();
  // Without an IPC client the REST routes still work; only the rebirth relay is absent.
  if (ipcClient_) {
    ipcClient_->Subscribe("dm/device/+/server", [this](std::string_view topic, const ipc::Payload& payload) {
      auto bytes = payload.bytes();
      // The view borrows the payload's bytes, so parxUpdate must be done with them when it
      // returns.
      parxUpdate(topic, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    });
  }
  registerRoutes();
  return {};
}

// Messages that do not fit are dropped silently, since a subscriber has nobody to answer.
// "dm/device/d-1/server" splits into four parts, and parts[2], "d-1", names the device.
void Service::parxUpdate(std::string_view topic, std::string_view payload) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = topic.find('/', start);
    // At the last part slash is npos, and substr with npos takes the rest of the topic.
    parts.push_back(topic.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (parts.size() < 3) return;
  log_->Infof("prax update topic: {}, payload: {}", topic, payload);
  // With exceptions switched off, bad JSON gives a discarded value, which is not an object and so
  // ends at the next check.
  auto message = nlohmann::json::parse(payload, nullptr, false);
  if (!message.is_object()) return;
  auto action = message.find("action");
  if (action == message.end() || !action->is_string() || action->get<std::string>() != "rebirth") return;
  if (prax_) prax_->Rebirth(std::string(parts[2]));
}

// The handlers capture this, so the service must outlive the routes.
void Service::registerRoutes() {
  auto group = root_->Route()->Group("/api/v1");

  group->POST("/enrollments", [this](api::Context& c) {
    auto body = Bind<enrollPayload>(c);
    auto& dps = Need(dps_, "the provisioning service");
    auto key = dps.GetServiceAPIKey(kClientService);
    // Protocol and authentication type follow from the model name, whatever the body holds in
    // those two fields.
    auto enrolled = dps.Enroll({.ModelName = body.modelname,
                                .SerialNumber = body.serialnumber,
                                .APIKey = key ? *key : std::string(),
                                .EnableService = false,
                                .AuthType = GetAuthType(body.modelname),
                                .Protocol = GetProtocol(body.modelname)});
    if (!enrolled) server::HTTPErrorBadRequest("{}", enrolled.error());
    c.JSON(201, api::H{{"data", *enrolled}});
  });

  group->PUT("/enrollments", [this](api::Context& c) {
    auto body = Bind<updateEnrollPayload>(c);
    auto& dps = Need(dps_, "the provisioning service");
    // The entries go over in a single call, so one result covers the whole list.
    std::vector<remote::dps::UpdateEnrollmentInput> inputs;
    for (const auto& entry : body.enrollmentList) {
      inputs.push_back(
          {.Enable = entry.enabled, .Service = std::string(kClientService), .EnrollID = entry.enrollmentId});
    }
    if (auto updated = dps.UpdateEnrollments(inputs); !updated)
      server::HTTPErrorBadRequest("{}", updated.error());
    c.JSON(200, api::H{{"data", "update enrollments successfully"}});
  });

  group->POST("/register", [this](api::Context& c) {
    auto body = Bind<registerPayload>(c);
    auto& dps = Need(dps_, "the provisioning service");
    auto registered = dps.Register(body.id);
    if (registered) {
      // The branch below compares the error's exact text; rewording it in the provisioning service
      // would turn enrollment_deleted with code 404 into the general case with code 400.
      c.JSON(201, api::H{{"data", *registered}});
    } else if (registered.error() == "no matching enrollment found") {
      RegisterError(c, "enrollment_deleted", 404);
    } else {
      RegisterError(c, registered.error(), 400);
    }
  });

  group->POST("/renewCertificate", [this](api::Context& c) {
    auto body = Bind<registerPayload>(c);
    auto& dps = Need(dps_, "the provisioning service");
    auto renewed = dps.RenewCertificate({.EnrollID = body.id});
    // A failed renewal is reported as 500, whereas a failed enrolment is a 400.
    if (!renewed) server::HTTPErrorInternal("{}", renewed.error());
    c.JSON(200, api::H{{"data", *renewed}});
  });

  group->DELETE("/devices", [this](api::Context& c) {
    auto body = Bind<deleteDevicesPayload>(c);
    auto& dps = Need(dps_, "the provisioning service");
    auto& dm = Need(dm_, "the device manager");
    auto& prax = Need(prax_, "the prax receiver");
    std::vector<device::schema::DeviceBase> found;
    for (const auto& id : body.deviceIdList) {
      // An id without a device is skipped here, not refused; it still goes to both deletions
      // below, which take the full list.
      if (auto device = dm.GetDeviceById(id)) found.push_back(std::move(*device));
    }
    // The devices are told first: ending an enrolment closes its device's
    // broker connections at once, and a request sent after that would never
    // reach the device. Each request has reached the broker when
    // PraxAction returns.
    std::string jobId = remote::prax::JobId(std::chrono::system_clock::now());
    // All requests of one call share a job id. Devices that do not list the prax protocol are not
    // told.
    for (const auto& device : found) {
      for (const auto& protocol : device.protocol.items) {
        if (protocol == "prax") prax.PraxAction(device, jobId);
      }
    }
    // The same ids serve as enrolment ids and device ids. If this step fails, the device records
    // stay; if the next one fails, the enrolments are already gone.
    if (auto deleted = dps.DeleteEnrollments({.EnrollmentIdList = body.deviceIdList}); !deleted) {
      log_->Error("delete enrollments error: ", deleted.error());
      c.JSON(500, api::H{{"error", deleted.error()}});
      return;
    }
    if (auto deleted = dm.DeleteDevices(body.deviceIdList); !deleted) {
      log_->Error("delete devices error: ", deleted.error());
      c.JSON(500, api::H{{"error", deleted.error()}});
      return;
    }
    c.Status(204);
  });

  // Touches none of the three services, so it answers 200 even when none of them was found.
  auto health = [](api::Context& c) { c.JSON(200, api::H{{"status", "ok"}}); };
  group->GET("/healthz", health);
  group->HEAD("/healthz", health);
}

bootstrap::ServicePtr New(const bootstrap::ServiceRootPtr& root) { return std::make_shared<Service>(root); }

}  // namespace hub::prax::product
