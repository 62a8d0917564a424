#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "hub/runtime/database/database.hpp"

namespace hub::database::dbclient {

// When the next rotation check of a SQLite file comes, and whether it
// rotates a file that is above the alert level but still below the limit:
// the less room is left below the limit, the sooner.
struct RotateCheck {
  std::chrono::seconds interval;
  bool forced;
};
RotateCheck NextRotateCheck(int64_t limit, int64_t size);

// The database handle of one service. Names: a module database is named
// after the module, a service database after the service; the SQLite file is
// <manager dir>/<module>/<name>.db and the migrations come from
// <moduleDir>/dbmigration/<driver> (module) or
// <moduleDir>/<service>/dbmigration/<driver> (service).
class ServiceDBImpl final : public ServiceDB, public std::enable_shared_from_this<ServiceDBImpl> {
 public:
  ServiceDBImpl(std::string moduleName, std::string serviceName, std::shared_ptr<DbManager> manager,
                std::string moduleDir);

  std::expected<void, std::string> CreateModuleDB() override;
  std::expected<void, std::string> CreateServiceDB() override;
  std::expected<void, std::string> DisableDBRotate() override;
  std::expected<void, std::string> EnableDBRotate(const DBRotateConfig& config,
                                                  RotateHandler handler) override;
  std::string GetDBType() const override;

  // The connection registered for this handle's database, nothing before creation.
  OrmPtr DBOrm() const override;
  std::expected<void, std::string> HardDelete(std::string_view table) override;
  std::expected<void, std::string> Transaction(const TransactionFunc& fn) override;
  std::expected<void, std::string> CreateRef(const RecordRef& value, bool updateAll) override;
  std::expected<void, std::string> DeleteRef(const RecordRef& value) override;
  std::expected<void, std::string> FindFirstRef(const RecordRef& dest, const Conditions& conditions) override;
  std::expected<int64_t, std::string> FindInRef(const RecordRef& dest, const RecordSchema& model,
                                                std::string_view column, std::span<const SqlArg> values,
                                                int64_t limit, int64_t offset) override;
  std::expected<int64_t, std::string> FindRawRef(const RecordRef& dest, const RecordSchema& model,
                                                 std::string_view orderField, std::string_view orderDirection,
                                                 int64_t limit, int64_t offset, std::string_view condition,
                                                 std::span<const SqlArg> args) override;
  std::expected<int64_t, std::string> FindbyFilterRef(const RecordRef& dest, const RecordSchema& model,
                                                      const Conditions& filter, int64_t limit,
                                                      int64_t offset) override;
  std::expected<void, std::string> SaveRef(const RecordRef& value) override;
  std::expected<void, std::string> UpdatesRef(const RecordRef& value) override;

  // One rotation check (run by the rotation job, and once by EnableDBRotate).
  void DoRotateDB(bool forced, const RotateHandler& handler, std::stop_token stop);

 private:
  std::expected<void, std::string> CreateDB(std::string_view kind);
  std::shared_ptr<DBClient> Client() const;
  std::string JobName() const { return "db-" + serviceName_ + "-rotate"; }
  void ResetScheduler(int64_t limit, const RotateHandler& handler);

  const std::string moduleName_;
  const std::string serviceName_;
  const std::shared_ptr<DbManager> manager_;
  const std::string moduleDir_;

  mutable std::mutex mutex_;  // guards the members below, never held across a statement or a callback
  std::shared_ptr<DBClient> dbcli_;
  std::string dbCreateType_;
  DBRotateConfig rotatecfg_;
  bool rotating_ = false;  // between EnableDBRotate and DisableDBRotate
  std::string sqliteDbPathName_;
};

std::shared_ptr<ServiceDB> NewServiceDB(std::string moduleName, std::string serviceName,
                                        std::shared_ptr<DbManager> manager, std::string moduleDir);

}  // namespace hub::database::dbclient
