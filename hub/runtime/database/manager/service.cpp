/*
 * Puts together the configuration and the manager of the database service and takes the manager
 * through start and stop. New comes first: it merges the settings file over the built-in section,
 * makes the manager and hands it to a Service. When no manager can be made, the Service holds
 * nullptr instead, and Export, Start and Stop then have nothing to do.
 */
#include "hub/runtime/database/manager/service.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "hub/runtime/api/engine.hpp"
#include "hub/runtime/database/manager/manager.hpp"
#include "hub/runtime/env/env.hpp"

namespace hub::database::manager {

namespace {

constexpr size_t kMaxSettingsBytes = 64 * 1024;

}  // namespace

std::expected<confmap::ConfMap, std::string> WithDatabaseSettings(const confmap::ConfMap& moduleConf,
                                                                  const std::string& dir) {
  const std::string file = dir + "/" + kSettingsFile;
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // No settings file is a normal case and gives the section unchanged; any other open error goes
    // to the caller.
    if (errno == ENOENT) return moduleConf;
    return std::unexpected("open " + file + ": " + std::strerror(errno));
  }
  std::string text;
  std::array<char, 4096> buffer;
  std::string failure;
  while (true) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = "read " + file + ": " + std::strerror(errno);
      break;
    }
    if (n == 0) break;
    // Checked before the append, so `text` stays within the limit: 65536 bytes pass, 65537 do not.
    if (text.size() + static_cast<size_t>(n) > kMaxSettingsBytes) {
      failure = file + ": larger than " + std::to_string(kMaxSettingsBytes) + " bytes";
      break;
    }
    text.append(buffer.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  if (!failure.empty()) return std::unexpected(failure);
  // With exceptions off, broken or empty text parses to a discarded value, which is no object
  // either, so one check covers both.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object()) return std::unexpected(file + ": not a JSON object");
  confmap::ConfMap section = moduleConf.GetConfMap("database").first;
  section.Override(text);
  return confmap::ConfMap(R"({"database":)" + section.String() + "}");
}

Service::Service(bootstrap::ServiceRootPtr root, std::shared_ptr<DbManager> mgr)
    : root_(std::move(root)),
      logger_(root_->GetLogger()),
      mgr_(std::move(mgr)),
      folders_(root_->GetWorkDir().TmpDir.Path()) {
  auto [most, set] = root_->GetConfMap().GetInt("database.restoreMaxUnpackedBytes");
  // Zero, negative and unset values keep the default limit. The sign is checked before the cast,
  // which would turn -1 into a huge limit.
  if (set && most > 0) restoreLimits_.maxTotalBytes = static_cast<uint64_t>(most);
}

std::optional<bootstrap::Constructor> Service::Export() {
  if (!mgr_) return std::nullopt;
  return bootstrap::MakeConstructor<DbManager>([mgr = mgr_] { return mgr; });
}

std::expected<void, std::string> Service::Start() {
  if (!mgr_) return {};
  // An engine that fails to set up is only logged: the routes are still registered and the start
  // succeeds.
  if (auto setup = mgr_->Setup(); !setup)
    logger_->Warnf("database init start failed, err: {}", setup.error());
  RegisterRoutes(*root_->Route());
  return {};
}

std::expected<void, std::string> Service::Stop() {
  if (!mgr_) return {};
  (void)mgr_->CloseAllServiceDBs();
  (void)mgr_->Teardown();
  return {};
}

bootstrap::ServicePtr New(const bootstrap::ServiceRootPtr& root) {
  std::string dir = (root->GetWorkDir().ConfDir.Path() / "database").string();
  ::mkdir(dir.c_str(), env::kDirMode);  // a failure shows when the engine uses the directory
  auto conf = WithDatabaseSettings(root->GetConfMap(), dir);
  if (!conf) {
    root->GetLogger()->Error("failed to read database settings, err:", conf.error());
    // `conf` must hold a value again here, because it is dereferenced below.
    conf = root->GetConfMap();
  }
  auto mgr = NewDbMgr(*conf, root->GetLogger(), dir);
  if (!mgr) {
    root->GetLogger()->Error("failed to create db manager, err:", mgr.error());
    return std::make_shared<Service>(root, nullptr);
  }
  return std::make_shared<Service>(root, *mgr);
}

}  // namespace hub::database::manager
