/*
 * Sets up the database of one module or service, passes record operations on to its client, and
 * keeps a SQLite file near a size limit. CreateDB has to succeed first: until then there is no
 * client, and the record operations fail with kClientNotInit. Rotation is a chain of single
 * checks, where DoRotateDB measures and shrinks the file and ResetScheduler then books the next
 * run at a delay that depends on the room left. The mutex guards the client pointer, the kind, the
 * path and the rotation settings; they are copied out under it, so slow work runs unlocked.
 */
#include "hub/runtime/database/dbclient/service_db.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>

#include "hub/runtime/database/dbclient/dbclient.hpp"
#include "hub/runtime/database/manager/scheduler/scheduler.hpp"
#include "hub/runtime/database/stdlog.hpp"
#include "hub/runtime/env/env.hpp"

namespace hub::database::dbclient {

namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// mkdir -p with the hub's directory mode at every level it makes.
std::expected<void, std::string> MakeDirs(const fs::path& dir) {
  // For "a/b/c" this tries a, a/b and a/b/c in turn. Levels that already exist are accepted and
  // keep the mode they have.
  fs::path built;
  for (const auto& part : dir) {
    built /= part;
    if (::mkdir(built.c_str(), env::kDirMode) != 0 && errno != EEXIST) {
      return std::unexpected("mkdir " + built.string() + ": " + std::strerror(errno));
    }
  }
  // EEXIST is also what mkdir reports for a plain file of that name, so the end result is checked
  // once more.
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return std::unexpected("mkdir " + dir.string() + ": not a directory");
  return {};
}

// Clamps to the int64_t range instead of wrapping. Callers widen to __int128 before they multiply
// or subtract, because clamping afterwards couldn't undo an overflow.
int64_t Saturated(__int128 v) {
  constexpr auto kMax = std::numeric_limits<int64_t>::max();
  constexpr auto kMin = std::numeric_limits<int64_t>::min();
  return v > kMax ? kMax : v < kMin ? kMin : static_cast<int64_t>(v);
}

std::expected<int64_t, std::string> FileSize(const std::string& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec) return std::unexpected("stat " + path + ": " + ec.message());
  return static_cast<int64_t>(size);
}

}  // namespace

// The less room is left, the sooner the next check. With a limit of 100,000,000 bytes, a size of
// 40,000,000 leaves 58593 units and waits 1800 seconds, while 99,400,000 leaves 585 and waits 240.
// A size above the limit gives negative room and falls through to the last line.
RotateCheck NextRotateCheck(int64_t limit, int64_t size) {
  int64_t room = Saturated(static_cast<__int128>(limit) - size);
  int64_t headroom = room / 1024;  // units of 1024 bytes, truncated toward zero
  if (headroom > 5120) return {seconds(1800), false};
  // Gives 300 seconds for each full 1048576 bytes of room. In this branch that is 1 to 5 of them,
  // so the wait runs from 300 to 1500 seconds: 3,000,000 bytes give 2, hence 600.
  if (headroom >= 1024) return {seconds((room / 1048576) * 300), false};
  if (headroom >= 512) return {seconds(240), false};
  if (headroom >= 256) return {seconds(120), false};
  if (headroom >= 128) return {seconds(60), false};
  if (headroom >= 64) return {seconds(30), false};
  // With less than 64 units left the next check is forced, which lets DoRotateDB act before the
  // limit itself is reached.
  return {seconds(5), true};
}

ServiceDBImpl::ServiceDBImpl(std::string moduleName, std::string serviceName,
                             std::shared_ptr<DbManager> manager, std::string moduleDir)
    : moduleName_(std::move(moduleName)),
      serviceName_(std::move(serviceName)),
      manager_(std::move(manager)),
      moduleDir_(std::move(moduleDir)) {}

std::shared_ptr<ServiceDB> NewServiceDB(std::string moduleName, std::string serviceName,
                                        std::shared_ptr<DbManager> manager, std::string moduleDir) {
  // Shared ownership is required: ResetScheduler takes weak_from_this, which would be empty for an
  // object not held by a shared_ptr, and its scheduled checks would then do nothing.
  return std::make_shared<ServiceDBImpl>(std::move(moduleName), std::move(serviceName), std::move(manager),
                                         std::move(moduleDir));
}

std::expected<void, std::string> ServiceDBImpl::CreateModuleDB() { return CreateDB(kModuleDB); }

std::expected<void, std::string> ServiceDBImpl::CreateServiceDB() { return CreateDB(kServiceDB); }

std::expected<void, std::string> ServiceDBImpl::CreateDB(std::string_view kind) {
  {
    // DBOrm uses the kind to choose between the module's and the service's name, so it is recorded
    // before anything else.
    std::lock_guard lock(mutex_);
    dbCreateType_ = kind;
  }
  const bool module = kind == kModuleDB;
  const std::string& name = module ? moduleName_ : serviceName_;
  const std::string driver = manager_->Driver();
  // Migrations are kept apart by driver: moduleDir/dbmigration/sqlite for a module,
  // moduleDir/serviceName/dbmigration/sqlite for a service.
  fs::path migrations = fs::path(moduleDir_);
  if (!module) migrations /= serviceName_;
  migrations = migrations / "dbmigration" / driver;

  if (driver == "sqlite") {
    fs::path dir = fs::path(manager_->Dir()) / moduleName_;
    if (auto made = MakeDirs(dir); !made) {
      return std::unexpected("failed to create service database directory: " + made.error());
    }
    // Module and service files share the module's directory: with Dir "/d", module "m" and service
    // "s" they are /d/m/m.db and /d/m/s.db.
    std::string path = fmt::format("{}/{}.db", dir.string(), name);
    {
      std::lock_guard lock(mutex_);
      sqliteDbPathName_ = path;
    }
    // The order matters: the database must exist before its migrations run, and the client is
    // built only after both have succeeded.
    if (auto created = manager_->Create(path, std::string(kind)); !created) return created;
    if (auto applied = manager_->ApplyMigrations(name, path, migrations.string()); !applied) {
      return std::unexpected("failed to apply migrations: " + applied.error());
    }
  } else if (driver == "postgres") {
    // Here a database is known by name instead of by path, and the migrations reach it through its
    // connection URL.
    if (auto created = manager_->Create(name, std::string(kind)); !created) return created;
    auto url = manager_->ConnectionURL(name);
    if (!url) return std::unexpected("failed to apply migrations: " + url.error());
    if (auto applied = manager_->ApplyMigrations(name, *url, migrations.string()); !applied) {
      return std::unexpected("failed to apply migrations: " + applied.error());
    }
  }

  auto info = manager_->GetDBInfo(name);
  if (!info || !info->Orm)
    return std::unexpected("create db client failed, err: " + std::string(kClientNotInit));
  auto client = std::make_shared<DbClientImpl>(info->Orm);
  // The client is published last, so a failed setup leaves dbcli_ as it was.
  std::lock_guard lock(mutex_);
  dbcli_ = std::move(client);
  return {};
}

std::string ServiceDBImpl::GetDBType() const { return manager_->Driver(); }

OrmPtr ServiceDBImpl::DBOrm() const {
  std::string kind;
  {
    // Copies the kind and releases the lock before asking the manager. The handle is looked up
    // anew on each call, and is null when the manager doesn't know the name.
    std::lock_guard lock(mutex_);
    kind = dbCreateType_;
  }
  auto info = manager_->GetDBInfo(kind == kModuleDB ? moduleName_ : serviceName_);
  if (!info) return nullptr;
  return info->Orm;
}

std::shared_ptr<DBClient> ServiceDBImpl::Client() const {
  // Returns a counted copy, so an operation under way keeps its client alive even if CreateDB
  // swaps in another.
  std::lock_guard lock(mutex_);
  return dbcli_;
}

std::expected<void, std::string> ServiceDBImpl::EnableDBRotate(const DBRotateConfig& config,
                                                               RotateHandler handler) {
  if (config.DesiredDiskCacheSizeMB <= 0)
    return std::unexpected("DesiredDiskCacheSizeMB must be greater than 0");
  if (manager_->Driver() == "postgres") return std::unexpected("postgres not support db rotate");
  {
    // Both fields must be set before the check below: DoRotateDB reads the config, and
    // ResetScheduler books nothing while rotating_ is false.
    std::lock_guard lock(mutex_);
    rotatecfg_ = config;
    rotating_ = true;
  }
  // The first check runs on the caller's thread and may vacuum before this returns. Its empty stop
  // token can never ask it to stop.
  DoRotateDB(false, handler, std::stop_token());
  return {};
}

std::expected<void, std::string> ServiceDBImpl::DisableDBRotate() {
  {
    // Cleared before the scheduler is notified, so that a check finishing in between sees the flag
    // and doesn't book itself again.
    std::lock_guard lock(mutex_);
    rotating_ = false;
  }
  (void)manager_->RotateScheduler().Notify(scheduler::Event{.Name = JobName()});
  return {};
}

void ServiceDBImpl::DoRotateDB(bool forced, const RotateHandler& handler, std::stop_token stop) {
  OrmPtr orm = DBOrm();
  // This exit and the one for an unreadable size come before the Rearm guard exists, so neither of
  // them books another check.
  if (!orm) {
    StdOut("db orm is nil, skip rotate db");
    return;
  }
  std::string path;
  DBRotateConfig cfg;
  {
    std::lock_guard lock(mutex_);
    path = sqliteDbPathName_;
    cfg = rotatecfg_;
  }
  auto size = FileSize(path);
  if (!size) {
    StdLog("get database err: " + size.error());
    return;
  }
  // A megabyte is 1,000,000 bytes here, and AlertThreshold is a percentage: 100 MB at 80 gives a
  // limit of 100,000,000 and an alert of 80,000,000. Multiplying before dividing keeps the
  // fraction.
  const int64_t limit = Saturated(static_cast<__int128>(cfg.DesiredDiskCacheSizeMB) * 1000000);
  const int64_t alert =
      Saturated(static_cast<__int128>(cfg.DesiredDiskCacheSizeMB) * cfg.AlertThreshold * 1000000 / 100);
  // From here on every way out schedules the next check.
  struct Rearm {
    ServiceDBImpl* self;
    int64_t limit;
    const RotateHandler& handler;
    // Runs after the last pass, and ResetScheduler measures the file again, so the next delay
    // reflects the shrunken size.
    ~Rearm() { self->ResetScheduler(limit, handler); }
  } rearm{this, limit, handler};

  // Below the alert size even a forced check does nothing.
  if (*size < alert) return;
  // Between alert and limit only a forced check goes on. With a limit of 100,000,000, a file of
  // 99,950,000 leaves 48 units, so its follow-up is forced and rotates although the limit isn't
  // reached.
  if (!forced && *size < limit) return;
  const std::string base = fs::path(path).filename().string();
  StdLog(fmt::format("database: {} size ({}) reach threshold, start rotate", base, *size));
  int64_t current = *size;
  while (true) {
    // The handler is there to delete rows and comes first, because deleting only frees pages
    // inside the file; the vacuum then rebuilds it without them. Its result is ignored, and the
    // size measured afterwards decides whether to go on.
    if (handler) (void)handler(limit, current);
    (void)orm->Exec("vacuum");
    // In WAL mode the compacted pages sit in the -wal file and the database
    // file keeps its size until a checkpoint moves them back and truncates it.
    (void)orm->Exec("PRAGMA wal_checkpoint(TRUNCATE)");
    auto after = FileSize(path);
    if (!after) {
      StdLog("get database failed, err: " + after.error());
      return;
    }
    StdLog(fmt::format("database: {} size after rotated: {}", base, *after));
    if (*after < limit) return;
    // A pass that freed nothing would be repeated forever; the next check
    // (soon, since the file is above its limit) tries again.
    if (*after >= current) {
      StdLog(fmt::format("database: {} cannot shrink below the limit, stop rotate", base));
      return;
    }
    // A stop request is honoured only between passes. The loop ends in any case, since each
    // further pass needs a smaller file than the one before.
    if (stop.stop_requested()) return;
    current = *after;
  }
}

void ServiceDBImpl::ResetScheduler(int64_t limit, const RotateHandler& handler) {
  auto& sr = manager_->RotateScheduler();
  (void)sr.Notify(scheduler::Event{.Name = JobName()});
  std::string path;
  {
    std::lock_guard lock(mutex_);
    // A check that was running when rotation was switched off must not
    // bring the job back: the handler deletes rows.
    if (!rotating_) return;
    path = sqliteDbPathName_;
  }
  // An unreadable file counts as size 0, so the delay is worked out as if the whole limit were
  // free.
  RotateCheck next = NextRotateCheck(limit, FileSize(path).value_or(0));
  StdLog(fmt::format("clean database {} scheduler: {} seconds", fs::path(path).filename().string(),
                     next.interval.count()));
  // The booked job holds only a weak pointer, so it doesn't keep this object alive. The handler is
  // captured by copy because the reference passed in may be gone when the job runs.
  std::weak_ptr<ServiceDBImpl> weak = weak_from_this();
  (void)sr.Notify(scheduler::Event{
      .Name = JobName(),
      .Interval = next.interval,
      .Handler =
          [weak, forced = next.forced, handler](std::stop_token stop) {
            // If the object was destroyed in the meantime, the job ends here and the chain of
            // checks stops with it.
            if (auto self = weak.lock()) self->DoRotateDB(forced, handler, stop);
          },
      .RunAfter = next.interval,
  });
}

// The record operations go to the handle's client.

namespace {
std::string NotInit() { return std::string(kClientNotInit); }
}  // namespace

// Like the forwarders below, takes one copy of the client pointer and uses it for both the null
// test and the call, so a concurrent CreateDB can't change it in between.
std::expected<void, std::string> ServiceDBImpl::HardDelete(std::string_view table) {
  auto c = Client();
  if (!c) return std::unexpected(NotInit());
  return c->HardDelete(table);
}

// Without a client fn isn't called at all.
std::expected<void, std::string> ServiceDBImpl::Transaction(const TransactionFunc& fn) {
  auto c = Client();
  if (!c) return std::unexpected(NotInit());
  return c->Transaction(fn);
}

std::expected<void, std::string> ServiceDBImpl::CreateRef(const RecordRef& value, bool updateAll) {
  auto c = Client();
  if (!c) return std::unexpected(NotInit());
  return c->CreateRef(value, updateAll);
}

std::expected<void, std::string> ServiceDBImpl::DeleteRef(const RecordRef& value) {
  auto c = Client();
  if (!c) return std::unexpected(NotInit());
  return c->DeleteRef(value);
}

std::expected<void, std::string> ServiceDBImpl::FindFirstRef(const RecordRef& dest,
                                                             const Conditions& conditions) {
  auto c = Client();
  if (!c) return std::unexpected(NotInit());
  return c->FindFirstRef(dest, conditions);
}

// A missing client is an error, not a count of 0, so callers can tell it from an empty result.
std::expected<int64_t, std::string> ServiceDBImpl::FindInRef(const RecordRef& dest, const RecordSchema& model,
                                                             std::string_view column,
                                                             std::span<const SqlArg> values, int64_t limit,
                                                             int64_t offset) {
  auto c = Client();
  if (!c) return std::unexpected(NotInit());
  return c->FindInRef(dest, model, column, values, limit, offset);
}

std::expected<int64_t, std::string> ServiceDBImpl::FindRawRef(const RecordRef& dest,
                                                              const RecordSchema& model,
                                                              std::string_view orderField,
                                                              std::string_view orderDirection, int64_t limit,
                                                              int64_t offset, std::string_view condition,
                                                              std::span<const SqlArg> args) {
  auto c = Client();
  if (!c) return std::unexpected(NotInit());
  return c->FindRawRef(dest, model, orderField, orderDirection, limit, offset, condition, args);
}

std::expected<int64_t, std::string> ServiceDBImpl::FindbyFilterRef(const RecordRef& dest,
                                                                   const RecordSchema& model,
                                                                   const Conditions& filter, int64_t limit,
                                                                   int64_t offset) {
  auto c = Client();
  if (!c) return std::unexpected(NotInit());
  return c->FindbyFilterRef(dest, model, filter, limit, offset);
}

// When the client is missing the record is left as it was, since the call ends before anything
// touches it.
std::expected<void, std::string> ServiceDBImpl::SaveRef(const RecordRef& value) {
  auto c = Client();
  if (!c) return std::unexpected(NotInit());
  return c->SaveRef(value);
}

std::expected<void, std::string> ServiceDBImpl::UpdatesRef(const RecordRef& value) {
  auto c = Client();
  if (!c) return std::unexpected(NotInit());
  return c->UpdatesRef(value);
}

}  // namespace hub::database::dbclient
