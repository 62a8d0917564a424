// ownerset <email>: prepares the cloud web service's database and gives the
// built-in administrator account its real e-mail address, once.
#include <soci/soci.h>

#include <cstdio>
#include <string>

#include "common/dotenv/dotenv.hpp"
#include "common/log/log.hpp"
#include "ownerset/pkg/db/create_db.hpp"
#include "ownerset/pkg/model/seed.hpp"

namespace {

using ownerset::db::Database;

struct AdminRow {
  std::string email;
  bool firstLogin = false;
};

// The first live user named "admin" in key order; nullopt when there is none.
std::expected<std::optional<AdminRow>, ownerset::db::Error> FindAdmin(Database& db) {
  static const std::string sql =
      "SELECT email, first_login <> 0 FROM users WHERE username = :name AND deleted_at IS NULL "
      "ORDER BY id LIMIT 1";
  std::optional<AdminRow> admin;
  // The callback returns the number of rows found, while the row itself travels out through the
  // captured admin.
  auto r = db.Run(sql, [&](soci::session& s) {
    std::string name = "admin";
    std::string email;
    int firstLogin = 0;
    soci::indicator emailInd, loginInd;
    s << sql, soci::into(email, emailInd), soci::into(firstLogin, loginInd), soci::use(name);
    if (!s.got_data()) return 0LL;
    // A null first_login counts as false, which makes Run refuse the change.
    admin = AdminRow{emailInd == soci::i_null ? "" : email, loginInd != soci::i_null && firstLogin != 0};
    return 1LL;
  });
  if (!r) return std::unexpected(r.error());
  return admin;
}

// Returns 0 once the address is changed, 2 when preparing the database panics, and 1 for wrong
// usage, a refused change or a failed query.
int Run(int argc, char** argv) {
  if (argc != 2) {
    std::puts("Usage: ownerset <email>");
    return 1;
  }
  const std::string email = argv[1];
  // A failed load only prints a notice, since the variables may already be in the process
  // environment.
  if (!common::dotenv::Load(".env")) {
    std::puts("Load .env file failed. Make sure the envs are defined.");
  }
  // Pushes the buffered notice out before the first log line is written.
  std::fflush(stdout);
  auto log = common::log::CreateLogger(common::log::DebugFromEnv()).WithField("package", "ownerset");
  log.Info("Starting admin account initialization");

  std::unique_ptr<Database> db;
  try {
    db = ownerset::db::CreateDB();
  } catch (const common::log::PanicError&) {
    return 2;
  }

  auto admin = FindAdmin(*db);
  if (!admin) {
    log.Error("Error finding admin user: " + admin.error().message);
    return 1;
  }
  // The test above caught a failed query; this one catches a query that worked but found no row.
  if (!*admin) {
    log.Error("Admin user not found");
    return 1;
  }
  // Once a different address is stored, later runs stop here, which makes the change a one-time
  // step.
  if ((*admin)->email != ownerset::model::kDefaultAdminEmail) {
    log.Error("Admin email has already been changed from default. Cannot change admin's email.");
    return 1;
  }
  if (!(*admin)->firstLogin) {
    log.Error("Admin has already logged in. Cannot change admin's email.");
    return 1;
  }
  ownerset::db::Params params;
  params.Text(email).Text("admin");
  auto updated = db->Exec("UPDATE users SET email = ? WHERE username = ?", params);
  if (!updated) {
    log.Error("Failed to update admin email: " + updated.error().message);
    return 1;
  }
  // The statement can succeed without matching a user, so the count of changed rows is checked as
  // well.
  if (*updated == 0) {
    log.Error("No rows affected. Admin email not updated.");
    return 1;
  }
  log.Infof("Admin email updated successfully. Email changed to: {}", email);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
