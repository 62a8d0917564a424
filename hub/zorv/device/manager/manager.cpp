/*
 * Builds the device manager service and carries out its calls. Construction opens the SDK over the
 * module database and makes the job runner; Start adds the bus client, the device trust, the
 * timers and the bounded calls, and registers the routes last. The record methods go through the
 * SDK, except that UpdateDeviceData writes to the service database and announces the record on the
 * bus, while credentials go to the vault. The SDK may be missing after construction, so the
 * methods that need it check for it first.
 */
#include "hub/zorv/device/manager/manager.hpp"

#include <fmt/format.h>

#include "common/json/encode.hpp"
#include "hub/pkg/server/errors.hpp"
#include "hub/runtime/api/engine.hpp"
#include "hub/runtime/database/database.hpp"
#include "hub/zorv/device/sdk/plugin/local/network/trust.hpp"
#include "hub/zorv/device/sdk/schema/uuid.hpp"

namespace hub::device::manager {

namespace {

constexpr int64_t kMostRunsAtOnce = 1024;
// In seconds: 604800, one week, and that value itself is still accepted.
constexpr int64_t kLongestRun = 7 * 24 * 3600;

}  // namespace

// The two settings are judged apart: a maxCount of 5000 with a timeout of 30 keeps the default
// count but takes the 30 seconds. A null logger only silences the warnings.
job::Settings ReadSettings(const confmap::ConfMap& conf, const logging::LoggerPtr& logger) {
  job::Settings s;
  auto [count, hasCount] = conf.GetInt("job.maxCount");
  if (hasCount && count >= 1 && count <= kMostRunsAtOnce) {
    // The range check comes first, so a negative number cannot wrap to a huge size_t here.
    s.MaxCount = static_cast<size_t>(count);
  } else if (logger) {
    logger->Warnf("job.maxCount must be a number from 1 to {}; using {}", kMostRunsAtOnce, s.MaxCount);
  }
  auto [timeout, hasTimeout] = conf.GetInt("job.timeout");
  if (hasTimeout && timeout >= 1 && timeout <= kLongestRun) {
    s.Timeout = std::chrono::seconds(timeout);
  } else if (logger) {
    logger->Warnf("job.timeout must be a number of seconds from 1 to {}; using {}", kLongestRun,
                  s.Timeout.count());
  }
  return s;
}

// logger_ is read from root_, so root_ must stay declared before it in the class: members are
// initialised in declaration order. A null clock selects the system clock.
Service::Service(bootstrap::ServiceRootPtr root, std::optional<plugin::Option> sdkOption,
                 auth::schedule::ClockPtr clock)
    : root_(std::move(root)),
      logger_(root_->GetLogger()),
      vault_(std::make_shared<vault::Vault>()),
      clock_(clock ? std::move(clock) : auth::schedule::SystemClock()) {
  uploadDir_ = root_->GetWorkDir().TmpDir.Path() / "upload";
  plugin::Option opt;
  if (sdkOption) {
    opt = std::move(*sdkOption);
  } else {
    auto db = root_->GetServiceDB();
    std::string driver;
    // Neither a missing database nor a failed CreateModuleDB ends construction; both are logged,
    // and the SDK is still attempted.
    if (!db) {
      logger_->Warnf("create database failed, err: {}", database::kClientNotInit);
    } else {
      if (auto created = db->CreateModuleDB(); !created) {
        logger_->Warnf("create database failed, err: {}", created.error());
      }
      driver = db->GetDBType();
    }
    opt.DbDriverType = driver;
    opt.DbName = "devicemgr";
    opt.Logger = logger_;
  }
  auto made = sdk::SDK::New(std::move(opt));
  sdk_ = made.sdk;
  if (made.error) logger_->Error("create sdk error:", *made.error);

  settings_ = ReadSettings(root_->GetConfMap(), logger_);
  // The check captures its own copy of the path, not `this`, so the job runner does not depend on
  // the service's lifetime.
  auto upload = uploadDir_;
  jobs_ = job::Job::New(sdk_, vault_, root_->GetServiceDB(), settings_,
                        [upload](std::any& input) { return CheckFiles(upload, input); });
}

// A setting that cannot be read leaves only the system's authorities and no
// host key trusted: direct device access then fails with a clear error
// instead of trusting more than was meant.
void Service::LoadDeviceTrust() {
  auto section = nlohmann::json::parse(root_->GetConfMap().Bytes(), nullptr, false);
  if (section.is_discarded()) section = nlohmann::json::object();
  if (auto loaded = network::LoadTrust(section); !loaded) {
    logger_->Errorf("failed to load the trusted device certificates and host keys, err: {}", loaded.error());
    // The trust is set through a free function and outlives this call, so a failed load has to
    // clear what an earlier one left.
    network::SetTrust(nullptr);
  }
}

bootstrap::ServicePtr New(const bootstrap::ServiceRootPtr& root) { return std::make_shared<Service>(root); }

// The weak pointer keeps the constructor from prolonging the service's life; once the service is
// gone it yields null. The service must already be owned by a shared_ptr, or the weak pointer is
// empty from the start.
std::optional<bootstrap::Constructor> Service::Export() {
  std::weak_ptr<Service> self = weak_from_this();
  return bootstrap::MakeConstructor<DeviceManager>(
      [self]() -> std::shared_ptr<DeviceManager> { return self.lock(); });
}

// The order matters: the timers must exist before the calls and jobs that receive them, and the
// routes come last because handlers may reach for Calls(), which is null until then. A failed
// upload folder is logged and does not stop the start.
std::expected<void, std::string> Service::Start() {
  std::error_code ec;
  std::filesystem::create_directories(uploadDir_, ec);
  if (ec) logger_->Errorf("failed to create the upload folder {}: {}", uploadDir_.string(), ec.message());
  ipc_ = root_->GetIPCClient();
  LoadDeviceTrust();
  timers_ = auth::schedule::SchContext::Start("devicemgr", clock_, logger_);
  calls_ = std::make_unique<job::Calls>(settings_.MaxCount, settings_.Timeout, timers_);
  jobs_->Start(timers_);
  RegisterDeviceRoutes(*this, *root_->Route());
  return {};
}

// The calls and jobs end before the timers they were given. calls_ and timers_ are null when Start
// has not run; jobs_ exists from construction.
std::expected<void, std::string> Service::Stop() {
  if (calls_) calls_->Stop();
  jobs_->Stop();
  if (timers_) timers_->Stop();
  return {};
}

namespace {
std::string NoSDK() { return "create db client failed, err: " + std::string(database::kClientNotInit); }
}  // namespace

std::expected<std::vector<schema::DeviceBase>, std::string> Service::CreateDevice(
    const std::vector<schema::CreateDeviceInput>& inputs) {
  if (!sdk_) return std::unexpected(NoSDK());
  return sdk_->CreateDevice(inputs);
}

std::expected<void, std::string> Service::DeleteDevices(const std::vector<std::string>& deviceIds) {
  if (!sdk_) return std::unexpected(NoSDK());
  std::string failures;
  for (const auto& id : deviceIds) {
    auto canonical = schema::ParseUUID(id);
    // An id that does not parse becomes the same kind of result as a failed deletion, so both join
    // the list and the loop goes on.
    auto done = canonical ? sdk_->DeleteDeviceById(*canonical)
                          : std::expected<void, std::string>(std::unexpected(canonical.error()));
    if (!done) failures += (failures.empty() ? "" : "\n") + done.error();
  }
  if (!failures.empty()) return std::unexpected(failures);
  return {};
}

std::optional<schema::DeviceBase> Service::GetDeviceById(const std::string& deviceId) {
  if (!sdk_) return std::nullopt;
  auto canonical = schema::ParseUUID(deviceId);
  if (!canonical) return std::nullopt;
  return sdk_->GetDeviceById(*canonical);
}

std::vector<schema::DeviceBase> Service::GetDevices(const schema::GetDeviceListInput& in) {
  // HTTPErrorInternal throws, so the lines after each check run only with a usable SDK and list.
  if (!sdk_) server::HTTPErrorInternal("{}", NoSDK());
  auto list = sdk_->GetDeviceList(in);
  if (!list) server::HTTPErrorInternal("{}", list.error());
  return std::move(*list);
}

void Service::SetFeatureMap(const feature::Map& m) {
  if (sdk_) sdk_->SetFeatureMap(m);
}

// deviceId only names the topic; the row saved is the one the record itself identifies. A failed
// save returns before anything is published.
std::expected<void, std::string> Service::UpdateDeviceData(const std::string& deviceId,
                                                           const schema::DeviceBase& device) {
  auto db = root_->GetServiceDB();
  if (!db) return std::unexpected(std::string(database::kClientNotInit));
  schema::DeviceBase record = device;
  if (auto saved = db->Save(record); !saved) return saved;
  auto canonical = schema::ParseUUID(deviceId);
  // An id that is not a UUID goes into the topic as given.
  std::string topic = fmt::format("dm/device/{}/info", canonical ? *canonical : deviceId);
  // ipc_ is null before Start; the record is then saved without an announcement.
  if (ipc_) ipc_->Publish(topic, ipc::Payload(::common::json::Encode(schema::ToJSON(record))));
  return {};
}

void Service::UpdateDeviceSecret(const std::string& deviceId, const schema::DeviceSecrets& secrets) {
  vault_->SetSecrets(deviceId, secrets);
}

}  // namespace hub::device::manager
