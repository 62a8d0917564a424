#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Table `devices` of the device server's SQLite database.
namespace lwm2m::db {

// One enrolled device. EnrollCert, EnrollPK and PSK are never serialised,
// and EnrollPK and PSK never logged or answered.
struct Device {
  std::string ID;  // canonical UUID text; the device's PSK identity
  std::string ProjectID;
  std::string SerialNumber;
  std::string ModelName;
  std::string EnrollCert;
  std::string EnrollPK;
  std::string PSK;
};

// The read-write handle: one connection, so every statement on it runs after
// the one before.
class ReadWrite {
 public:
  virtual ~ReadWrite() = default;
  virtual std::expected<void, std::string> Insert(const Device& device) = 0;
  virtual std::expected<void, std::string> SetPSK(const std::string& id, const std::string& psk) = 0;
  virtual std::expected<std::optional<Device>, std::string> FindByProjectSerialModel(
      const std::string& projectID, const std::string& serialNumber, const std::string& modelName) = 0;
  virtual std::expected<void, std::string> DeleteByID(const std::string& id) = 0;
  // In one statement.
  virtual std::expected<void, std::string> DeleteByIDs(const std::vector<std::string>& ids) = 0;
};

// The read-only handle: a small pool, lookups only.
class ReadOnly {
 public:
  virtual ~ReadOnly() = default;
  // "record not found" when no row has the id.
  virtual std::expected<Device, std::string> FindByID(const std::string& id) = 0;
};

// Opens `path` (created owner-only when missing, made owner-only when not), switches it to WAL and
// creates table devices with index idx_project_id_device_sn when missing.
// Fails with "Database Setup failed." when the file cannot be opened, else
// with the failing step's error.
std::expected<std::unique_ptr<ReadWrite>, std::string> OpenReadWrite(const std::string& path);
std::expected<std::unique_ptr<ReadOnly>, std::string> OpenReadOnly(const std::string& path, unsigned pool = 4);

// Read DB_PATH and open the handles; a failure is logged at fatal level with
// package=main and ends the program. An unset DB_PATH is refused: SQLite
// would give each connection a private temporary database.
std::unique_ptr<ReadWrite> CreateDB();
std::unique_ptr<ReadOnly> CreateRODB();

}  // namespace lwm2m::db
