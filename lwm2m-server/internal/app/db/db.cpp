/*
 * Keeps device records in SQLite through SOCI, with one locked connection for writing and a pool
 * of connections for lookups. Both kinds of handle come out of a factory that runs Setup before
 * handing the object over, so the other methods can count on open connections. Setup fixes the
 * file's mode, opens it and runs a first query; the writing side then also switches to WAL and
 * brings the table up to date. SOCI reports errors by throwing, and the methods turn those
 * exceptions into error strings.
 */
#include "lwm2m-server/internal/app/db/db.hpp"

#include <fcntl.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>

#include "common/log/log.hpp"

namespace lwm2m::db {

namespace {

constexpr const char* kSetupFailed = "Database Setup failed.";

// The file holds keys: it is made readable by its owner only before SQLite
// opens it (SQLite gives its -wal and -shm files the same mode). No
// descriptor of an existing file is opened here: the file may already be
// open in SQLite in this process, and closing any descriptor of it would drop
// every POSIX lock the process holds on it, which is what keeps other
// processes from checkpointing and removing the write-ahead log under it.
bool PrepareFile(const std::string& path) {
  // A file made here was open nowhere before.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  // Only "already exists" goes on to the checks below; a missing directory or a refused permission
  // ends here.
  if (errno != EEXIST) return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // The mask takes in the setuid, setgid and sticky bits, so 04600 is reset as well as 0644. A
  // file already at 0600 is left untouched.
  if ((st.st_mode & 07777) == 0600) return true;
  return ::chmod(path.c_str(), 0600) == 0;
}

// The quotes let the path contain spaces. The timeout is SQLite's busy wait in seconds: a
// statement that meets another connection's lock retries that long before it fails.
std::string ConnectString(const std::string& path) { return "db=\"" + path + "\" timeout=10"; }

std::expected<void, std::string> Open(soci::session& sql, const std::string& path) {
  // A quote in the path would end the quoted value early and let the rest be read as further
  // options.
  if (path.empty() || path.find('"') != std::string::npos || !PrepareFile(path)) {
    return std::unexpected(kSetupFailed);
  }
  try {
    sql.open(*soci::factory_sqlite3(), ConnectString(path));
    // Opening is lazy in SQLite: the first statement shows a file that is
    // not a database.
    int n = 0;
    sql << "SELECT count(*) FROM sqlite_master", soci::into(n);
  } catch (const std::exception&) {
    return std::unexpected(kSetupFailed);
  }
  return {};
}

std::expected<void, std::string> Exec(soci::session& sql, const std::string& statement) {
  try {
    sql << statement;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return {};
}

// SOCI throws when a null column is read as a string, so nulls become empty text first.
std::string Text(const soci::row& row, std::size_t i) {
  if (row.get_indicator(i) == soci::i_null) return {};
  return row.get<std::string>(i);
}

// Reads by position: kColumns and the members of Device must stay in the same order.
Device FromRow(const soci::row& row) {
  return Device{Text(row, 0), Text(row, 1), Text(row, 2), Text(row, 3), Text(row, 4), Text(row, 5), Text(row, 6)};
}

constexpr const char* kColumns = "id, project_id, serial_number, model_name, enroll_cert, enroll_pk, psk";

// SOCI sessions are not made for concurrent use, so the public operations hold mu_ for the whole
// statement. Setup and Migrate take no lock, because they run before the object is shared.
class ReadWriteDB : public ReadWrite {
 public:
  std::expected<void, std::string> Setup(const std::string& path) {
    if (auto r = Open(sql_, path); !r) return r;
    // SQLite keeps this setting per connection, which is why the pool repeats it; WAL mode is
    // stored in the file and needs setting once.
    if (auto r = Exec(sql_, "PRAGMA foreign_keys=on"); !r) return r;
    if (auto r = Exec(sql_, "PRAGMA journal_mode=WAL"); !r) return r;
    return Migrate();
  }

  std::expected<void, std::string> Insert(const Device& d) override {
    std::lock_guard lock(mu_);
    try {
      // The statement runs when this full expression ends, still inside the try. A repeated id, or
      // a repeated pair of project and serial number, comes back as an error.
      sql_ << "INSERT INTO devices (id, project_id, serial_number, model_name, enroll_cert, enroll_pk, psk) "
              "VALUES (:id, :p, :s, :m, :c, :k, :psk)",
          soci::use(d.ID), soci::use(d.ProjectID), soci::use(d.SerialNumber), soci::use(d.ModelName),
          soci::use(d.EnrollCert), soci::use(d.EnrollPK), soci::use(d.PSK);
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
    return {};
  }

  std::expected<void, std::string> SetPSK(const std::string& id, const std::string& psk) override {
    std::lock_guard lock(mu_);
    try {
      // An unknown id changes no row and still counts as success.
      sql_ << "UPDATE devices SET psk = :psk WHERE id = :id", soci::use(psk), soci::use(id);
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
    return {};
  }

  std::expected<std::optional<Device>, std::string> FindByProjectSerialModel(const std::string& projectID,
                                                                             const std::string& serialNumber,
                                                                             const std::string& modelName) override {
    std::lock_guard lock(mu_);
    try {
      soci::row row;
      sql_ << "SELECT " << kColumns
           << " FROM devices WHERE project_id = :p AND serial_number = :s AND model_name = :m LIMIT 1",
          soci::use(projectID), soci::use(serialNumber), soci::use(modelName), soci::into(row);
      // No match is an empty optional, distinct from a failed query. The model takes part in the
      // match although the unique index ignores it, so a known serial under another model is not
      // found.
      if (!sql_.got_data()) return std::optional<Device>();
      return FromRow(row);
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  }

  std::expected<void, std::string> DeleteByID(const std::string& id) override {
    std::lock_guard lock(mu_);
    try {
      sql_ << "DELETE FROM devices WHERE id = :id", soci::use(id);
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
    return {};
  }

  std::expected<void, std::string> DeleteByIDs(const std::vector<std::string>& ids) override {
    if (ids.empty()) return {};
    std::lock_guard lock(mu_);
    try {
      std::string statement = "DELETE FROM devices WHERE id IN (";
      // Three ids give "(?,?,?)": the text holds placeholders only, and the ids are bound below.
      for (std::size_t i = 0; i < ids.size(); ++i) statement += i == 0 ? "?" : ",?";
      statement += ")";
      soci::statement st(sql_);
      st.alloc();
      st.prepare(statement);
      // SOCI keeps references to the bound strings, so they must live until execute; ids does. The
      // exchanges have to precede define_and_bind, which attaches them to the placeholders in
      // order.
      for (const auto& id : ids) st.exchange(soci::use(id));
      st.define_and_bind();
      st.execute(true);
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
    return {};
  }

 private:
  std::expected<void, std::string> Migrate() {
    if (auto r = Exec(sql_,
                      "CREATE TABLE IF NOT EXISTS devices (id uuid PRIMARY KEY, project_id text NOT NULL, "
                      "serial_number text NOT NULL, model_name text, enroll_cert text, enroll_pk text, psk text)");
        !r) {
      return r;
    }
    // Files made by an older layout keep their rows and gain what is missing.
    std::set<std::string> have;
    try {
      soci::rowset<soci::row> rows = (sql_.prepare << "PRAGMA table_info(devices)");
      // Column 1 of table_info is the column's name. Rows are fetched while iterating, so the loop
      // belongs inside the try.
      for (const auto& row : rows) have.insert(row.get<std::string>(1));
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
    // SQLite adds a NOT NULL column only with a non-null default, hence the empty strings. The
    // primary key id cannot be added this way and is not listed.
    const std::pair<const char*, const char*> columns[] = {
        {"project_id", "text NOT NULL DEFAULT ''"}, {"serial_number", "text NOT NULL DEFAULT ''"},
        {"model_name", "text"}, {"enroll_cert", "text"}, {"enroll_pk", "text"}, {"psk", "text"}};
    for (const auto& [name, type] : columns) {
      if (have.contains(name)) continue;
      if (auto r = Exec(sql_, std::string("ALTER TABLE devices ADD COLUMN ") + name + " " + type); !r) return r;
    }
    // Comes last because it needs both columns. Rows that already share a pair make it, and so
    // Setup, fail.
    return Exec(sql_,
                "CREATE UNIQUE INDEX IF NOT EXISTS idx_project_id_device_sn ON devices(project_id, serial_number)");
  }

  std::mutex mu_;  // the one connection
  soci::session sql_;
};

// Lookups take no mutex: each borrows its own connection from the pool.
class ReadOnlyDB : public ReadOnly {
 public:
  explicit ReadOnlyDB(unsigned size) : pool_(size), size_(size) {}

  std::expected<void, std::string> Setup(const std::string& path) {
    for (unsigned i = 0; i < size_; ++i) {
      // Reaches the session by index without borrowing it, which is fine only while nobody else
      // uses the pool.
      soci::session& sql = pool_.at(i);
      if (auto r = Open(sql, path); !r) return r;
      if (auto r = Exec(sql, "PRAGMA foreign_keys=on"); !r) return r;
    }
    return {};
  }

  std::expected<Device, std::string> FindByID(const std::string& id) override {
    try {
      // Borrows a connection until the end of the scope and waits when all are taken; with the
      // default of 4, a fifth concurrent lookup waits.
      soci::session sql(pool_);
      soci::row row;
      sql << "SELECT " << kColumns << " FROM devices WHERE id = :id LIMIT 1", soci::use(id), soci::into(row);
      if (!sql.got_data()) return std::unexpected("record not found");
      return FromRow(row);
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  }

 private:
  soci::connection_pool pool_;
  unsigned size_;
};

::common::log::Logger MainLog() { return ::common::log::Default().WithField("package", "main"); }

std::string DBPath() {
  const char* path = std::getenv("DB_PATH");
  return path == nullptr ? std::string() : std::string(path);
}

[[noreturn]] void Fail(const std::string& message) { MainLog().Fatal(message); }

}  // namespace

std::expected<std::unique_ptr<ReadWrite>, std::string> OpenReadWrite(const std::string& path) {
  auto db = std::make_unique<ReadWriteDB>();
  if (auto r = db->Setup(path); !r) return std::unexpected(r.error());
  return db;
}

std::expected<std::unique_ptr<ReadOnly>, std::string> OpenReadOnly(const std::string& path, unsigned pool) {
  // A pool of zero would have no connection to lend, so it is raised to one.
  auto db = std::make_unique<ReadOnlyDB>(pool == 0 ? 1 : pool);
  if (auto r = db->Setup(path); !r) return std::unexpected(r.error());
  return db;
}

std::unique_ptr<ReadWrite> CreateDB() {
  std::string path = DBPath();
  if (path.empty()) Fail(std::string(kSetupFailed) + " DB_PATH not setting");
  auto db = OpenReadWrite(path);
  if (!db) Fail(db.error());
  return std::move(*db);
}

// Creates no table: on a new file, lookups return an error until CreateDB has run.
std::unique_ptr<ReadOnly> CreateRODB() {
  std::string path = DBPath();
  if (path.empty()) Fail(std::string(kSetupFailed) + " DB_PATH not setting");
  auto db = OpenReadOnly(path);
  if (!db) Fail(db.error());
  return std::move(*db);
}

}  // namespace lwm2m::db
