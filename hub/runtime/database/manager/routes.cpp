// The database routes of the `database` service, on the engine's root.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <vector>

#include "hub/pkg/server/errors.hpp"
#include "hub/runtime/api/context.hpp"
#include "hub/runtime/api/engine.hpp"
#include "hub/runtime/database/manager/service.hpp"

namespace hub::database::manager {

namespace {

// The hub's local time as 20240131_235959.
std::string FileStamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  // localtime_r fills the caller's own struct, so concurrent calls do not share a static buffer.
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
  return stamp;
}

// Creates the folder and its missing parents, one path component at a time: for /a/b it tries /,
// /a and /a/b. EEXIST is no error, so repeated calls succeed.
std::expected<void, std::string> MakeDir(const std::filesystem::path& dir) {
  std::filesystem::path built;
  for (const auto& part : dir) {
    built /= part;
    if (::mkdir(built.c_str(), 0755) != 0 && errno != EEXIST) {
      return std::unexpected("mkdir " + built.string() + ": " + std::strerror(errno));
    }
  }
  return {};
}

}  // namespace

// The handlers capture this, so the Service must outlive the route's use of them.
void Service::RegisterRoutes(api::Route& route) {
  route.GET("/databases", [this](api::Context& c) { getAllDB(c); });
  route.GET("/databases/backup", [this](api::Context& c) { backupAllDB(c); });
  route.PUT("/databases/restore", [this](api::Context& c) { restoreAllDB(c); });
  route.AcceptUploads("PUT", "/databases/restore", root_->GetWorkDir().TmpDir.Path());
}

void Service::getAllDB(api::Context& c) {
  auto dbs = mgr_->GetAllDBsInfo();
  // Starts as an object so that no databases gives {} rather than null.
  nlohmann::json data = nlohmann::json::object();
  for (const auto& [name, info] : dbs) data[name] = info;
  c.JSON(200, api::H{{"data", std::move(data)}, {"count", dbs.size()}});
}

void Service::backupAllDB(api::Context& c) {
  // Restore takes the same mutex, so a backup and a restore started here never overlap.
  std::lock_guard lock(workMutex_);
  // The archive is made whole in a file of the work folder and then sent
  // from there: a failure is still a clean 500, and the response never holds
  // the archive in memory.
  if (auto made = MakeDir(folders_.backup); !made)
    server::HTTPErrorInternal("database backup failed, err: {}", made.error());
  std::string path = (folders_.backup / "archive-XXXXXX").string();
  // mkstemp writes the chosen name over the Xs, so it needs a writable, null-terminated copy.
  std::vector<char> name(path.begin(), path.end());
  name.push_back('\0');
  int fd = ::mkstemp(name.data());
  if (fd < 0)
    server::HTTPErrorInternal("database backup failed, err: create archive: {}", std::strerror(errno));
  path = name.data();
  auto written = WriteBackup(*mgr_, folders_, fd, *logger_);
  // A failed close can mean lost data, so it fails the backup too, but an earlier error keeps its
  // message.
  if (::close(fd) != 0 && written)
    written = std::unexpected(std::string("write archive: ") + std::strerror(errno));
  if (!written) {
    ::unlink(path.c_str());
    // The error call is relied on not to return, hence the unlink before it.
    server::HTTPErrorInternal("database backup failed, err: {}", written.error());
  }
  c.Header("Content-Disposition", "attachment; filename=backup_" + FileStamp() + ".tar.gz");
  c.Header("Content-Type", "application/gzip");
  c.Raw().File(path);  // opened now; the open file outlives its name
  ::unlink(path.c_str());
}

void Service::restoreAllDB(api::Context& c) {
  // Read before taking the lock, so a request without a file is refused without waiting for other
  // work.
  auto file = c.FormFile("file");
  if (!file) server::HTTPErrorBadRequest("failed to get file, err: {}", file.error());
  std::lock_guard lock(workMutex_);
  auto restored = RestoreBackup(*mgr_, file->get().content, folders_, restoreLimits_);
  if (!restored) {
    const RestoreFailure& f = restored.error();
    // Only status 400 is reported as the client's mistake; any other becomes an internal error.
    // The message goes in as an argument, so braces in it are not read as a format.
    if (f.status == 400) server::HTTPErrorBadRequest("{}", f.message);
    server::HTTPErrorInternal("{}", f.message);
  }
  c.JSON(200, api::H{{"message", "database restore completed successfully"}});
}

}  // namespace hub::database::manager
