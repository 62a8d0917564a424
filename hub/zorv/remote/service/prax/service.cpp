/*
 * Sets up the hub's link to prax devices and offers it to other services. Start reads the
 * configuration, opens the broker connection in the background, and attaches the receiver and then
 * the sender to that one connection. The sender's features go to the device manager, and the files
 * it stages are served over HTTP. Rebirth and PraxAction turn calls on the interface into requests
 * of the sender, so they do nothing before Start has created it.
 */
#include "hub/zorv/remote/service/prax/service.hpp"

#include <fmt/format.h>

#include <ctime>

#include "hub/runtime/api/engine.hpp"
#include "hub/runtime/bootstrap/service_root.hpp"
#include "hub/runtime/env/env.hpp"
#include "hub/zorv/device/manager/manager.hpp"
#include "hub/zorv/device/sdk/schema/uuid.hpp"
#include "hub/zorv/remote/service/prax/receiver.hpp"
#include "hub/zorv/remote/service/prax/sender.hpp"

namespace hub::remote::prax {

namespace {

// The client identifier: the UTC time of day as hhmmss.
std::string TimeOfDay() {
  // For example, a start at 09:05:07 UTC gives "090507".
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  return fmt::format("{:02d}{:02d}{:02d}", utc.tm_hour, utc.tm_min, utc.tm_sec);
}

}  // namespace

Service::Service(bootstrap::ServiceRootPtr root, std::optional<Folders> folders, ConnectOptions connect)
    : root_(std::move(root)),
      logger_(root_->GetLogger()),
      folders_(std::move(folders)),
      connect_(std::move(connect)) {}

Service::~Service() = default;

std::optional<bootstrap::Constructor> Service::Export() {
  // The constructor holds a weak reference, so exporting does not keep the service alive; it
  // yields null once the service is gone. The service must be owned by a shared_ptr for this to
  // work.
  std::weak_ptr<Service> self = weak_from_this();
  return bootstrap::MakeConstructor<PraxInterface>(
      [self]() -> std::shared_ptr<PraxInterface> { return self.lock(); });
}

std::expected<void, std::string> Service::Start() {
  auto [conf, hasConf] = root_->GetConfMap().GetConfMap("prax");
  if (!hasConf) logger_->Panic("failed to get mqtt config");
  auto dm = bootstrap::GetInterface<device::manager::DeviceManager>(*root_);
  // Covers both a failed lookup and one that yields a null pointer, so dmMgr_ can be used below
  // without another check.
  if (!dm || !*dm) logger_->Panicln("failed to get device manager");
  dmMgr_ = *dm;
  auto ipc = root_->GetIPCClient();

  auto [addr, hasAddr] = conf.GetString("addr");
  auto [port, hasPort] = conf.GetInt("port");
  // Time-outs and retry pauses come from the constructor's options; the address and the client id
  // are replaced on each start.
  ConnectOptions options = connect_;
  options.address = fmt::format("{}:{}", hasAddr ? addr : "0.0.0.0", hasPort ? port : 1884);
  options.clientId = TimeOfDay();
  // The boot does not wait for the broker: a port held by a program that
  // never answers MQTT would hold it for the whole connect time-out.
  connection_ = ConnectInBackground(
      options, [logger = logger_](const std::string& error) { logger->Errorln("connect error:", error); });

  receiver_ = std::make_shared<PraxReceiver>(connection_, logger_, dmMgr_, ipc);
  receiver_->init();

  Folders folders;
  if (folders_) {
    folders = *folders_;
  } else {
    folders.staging = env::RootDir().TmpDir.Path();
    // Only the manager's own service class can tell its upload folder. Another implementation gets
    // devicemgr/upload below the staging folder.
    auto* manager = dynamic_cast<device::manager::Service*>(dmMgr_.get());
    folders.upload = manager != nullptr ? manager->UploadDir() : folders.staging / "devicemgr" / "upload";
  }
  // The sender and the /temp route must share this one object, because a file is served only after
  // the sender has added its name to it.
  auto staged = std::make_shared<StagedFiles>(folders.staging);
  praxClient_ = std::make_shared<PraxClient>(connection_, root_->GetServiceDB(), logger_, dmMgr_, staged,
                                             folders.upload);
  dmMgr_->SetFeatureMap(praxClient_->FeatureMap());
  // Devices fetch staged files without a login: only those files, read-only.
  root_->Route()->StaticFS("/temp", staged);
  return {};
}

void Service::Rebirth(const std::string& deviceId) {
  // The parsed form of the id is what gets sent, and text that is no UUID is dropped silently.
  auto id = device::schema::ParseUUID(deviceId);
  if (!id || !praxClient_) return;
  (void)praxClient_->createJob({*id}, "info", nlohmann::json::object());
}

void Service::PraxAction(const device::schema::DeviceBase& device, const std::string& jobId) {
  if (praxClient_) (void)praxClient_->DeleteDevice(device, jobId);
}

bootstrap::ServicePtr New(const bootstrap::ServiceRootPtr& root) { return std::make_shared<Service>(root); }

}  // namespace hub::remote::prax
