/*
 * Runs a PostgreSQL server for the hub through its command line programs and does the SQL work
 * over one superuser connection. Setup checks the settings, builds the cluster if its directory is
 * missing, restarts the server and opens that connection, without which Create refuses to work.
 * Create makes a database and a role of the same lower-cased name and registers the role's own
 * connection. BackupDB and RestoreDB leave the data to pg_dump and pg_restore, which get the
 * superuser's password from a short-lived file. The mutex covers just the connection pointer, so
 * no query or program runs under it.
 */
#include "hub/runtime/database/manager/postgres_db.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "hub/runtime/database/manager/secret_file.hpp"
#include "hub/runtime/database/stdlog.hpp"

namespace hub::database::manager {

namespace fs = std::filesystem;
using std::chrono::seconds;

namespace {

constexpr const char* kLoopback = "127.0.0.1";
// Shared by the code that makes password files and by the clean-up in Setup, which finds leftovers
// by this prefix.
constexpr std::string_view kSecretPrefix = ".pgpass-";
constexpr seconds kBaseTimeout{60};
constexpr seconds kMaxTimeout{24 * 3600};
// Throughputs a slow machine still reaches; the time-outs only catch a
// program that hangs, so they err on the long side.
constexpr int64_t kDumpBytesPerSecond = 2 << 20;       // of the database's size
constexpr int64_t kRestoreBytesPerSecond = 256 << 10;  // of the (compressed) dump
constexpr int64_t kListBytesPerSecond = 16 << 20;

// The fixed base covers start-up, the rest grows with the size. A 1 GiB database at 2 MiB/s gives
// 60 + 512 = 572 seconds; the one-day cap is reached at about 169 GiB. Negative sizes count as 0
// and so give the plain 60 seconds.
seconds Scaled(int64_t bytes, int64_t perSecond) {
  if (bytes < 0) bytes = 0;
  seconds t = kBaseTimeout + seconds(bytes / perSecond);
  return std::min(t, kMaxTimeout);
}

std::string Lower(std::string text) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for bytes above 127.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// For names in statements that cannot take bound parameters, such as CREATE DATABASE. An inner
// quote is doubled, so a"b becomes "a""b" and stays one identifier.
std::string QuoteIdent(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string QuoteLiteral(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // SQL doubles the quote inside a literal: it's becomes 'it''s'.
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// A libpq keyword/value: always quoted, so that any text stays one value.
std::string ConnValue(std::string_view v) {
  std::string out = "'";
  for (char c : v) {
    // libpq escapes with a backslash instead of doubling, so the backslash itself needs escaping
    // too: a'b\c becomes 'a\'b\\c'.
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// The port ends up in a shell command line, so the whole text must be a number. from_chars stops
// at the first other character, which the end check catches: "5433x" is refused. "-1" does parse
// and falls to the range check, and an overflowing number is already too long at six characters or
// more.
bool ValidPort(const std::string& port) {
  int value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  return !port.empty() && port.size() <= 5 && ec == std::errc() && end == port.data() + port.size() &&
         port.front() != '+' && value >= 1 && value <= 65535;
}

// pg_ctl hands the data directory to /bin/sh inside double quotes.
bool ShellSafePath(const std::string& path) { return path.find_first_of("\"\\$`\n\r") == std::string::npos; }

// What a failed program says, without the secret, bounded.
std::string Describe(const ProgramFailure& f, const std::string& secret) {
  std::string out = f.output;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  // The end of the output is kept, where a program usually says why it gave up: 2500 bytes become
  // "..." and the last 2000.
  if (out.size() > 2000) out = "..." + out.substr(out.size() - 2000);
  std::string text = f.error;
  if (!out.empty()) text += ": " + out;
  return Redact(std::move(text), secret);
}

// Written as one piece without a line end, as the hub has always shown it.
void StdOutRaw(std::string_view text) {
  while (!text.empty()) {
    // write may take just a part of the text, hence the loop over what remains. An interrupted
    // call is repeated; on another error the rest of the message is dropped, since a lost console
    // line must not stop the start.
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

int64_t FileSize(const fs::path& file) {
  std::error_code ec;
  auto size = fs::file_size(file, ec);
  // An unreadable size counts as 0, which leaves the caller with the base time-out instead of an
  // error.
  return ec ? 0 : static_cast<int64_t>(size);
}

// A regular file itself, not a link to one.
std::expected<void, std::string> RegularFile(const fs::path& file) {
  struct stat st {};
  // lstat looks at the name itself, so a symbolic link fails the S_ISREG test even when its target
  // is a regular file.
  if (::lstat(file.c_str(), &st) != 0)
    return std::unexpected("stat " + file.string() + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(file.string() + " is not a regular file");
  return {};
}

// Opening a file that exists keeps its owner and mode. That matters when the hub runs as root and
// the file belongs to the server's account.
std::expected<void, std::string> AppendFile(const fs::path& file, const std::string& text, bool truncate) {
  std::ofstream out(file, truncate ? std::ios::trunc : std::ios::app);
  out << text;
  // Closed before the check because buffered text may reach the disk only now; a full disk shows
  // up here. A failed open leaves the stream in a failed state as well, so one test covers both.
  out.close();
  if (!out) return std::unexpected("write " + file.string() + " failed");
  return {};
}

}  // namespace

seconds DumpTimeout(int64_t databaseBytes) { return Scaled(databaseBytes, kDumpBytesPerSecond); }
seconds RestoreTimeout(int64_t dumpBytes) { return Scaled(dumpBytes, kRestoreBytesPerSecond); }
seconds ListTimeout(int64_t dumpBytes) { return Scaled(dumpBytes, kListBytesPerSecond); }

// The role store lies beside the data directory, not in it: .../postgres gets
// .../postgres-roles.json. Dir() is used because the dir parameter has already been moved into the
// base class.
PostgresDb::PostgresDb(std::string dir, std::shared_ptr<scheduler::Scheduler> sr, confmap::ConfMap conf,
                       PostgresOptions options)
    : BaseDatabase(std::move(dir), std::move(sr)),
      conf_(std::move(conf)),
      options_(options),
      roles_(fs::path(Dir()).string() + "-roles.json") {}

PostgresDb::~PostgresDb() = default;

// Called afresh by each operation. Just the program folder keeps its found flag; a missing or
// malformed port is caught by ValidPort in Setup.
PostgresDb::Settings PostgresDb::ReadSettings() const {
  Settings s;
  std::tie(s.binDir, s.binDirFound) = conf_.GetString("postgres.installedBinDir");
  s.rootUser = conf_.GetString("postgres.rootUser").first;
  s.rootPw = conf_.GetString("postgres.rootPw").first;
  s.port = conf_.GetString("postgres.port").first;
  return s;
}

std::string PostgresDb::Program(const Settings& s, const char* name) const {
  return (fs::path(s.binDir) / name).string();
}

// Copies the pointer under the lock so that callers can run their queries without holding it. It
// is null before Setup has succeeded.
OrmPtr PostgresDb::RootOrm() const {
  std::lock_guard lock(mutex_);
  return rootOrm_;
}

// Used for the superuser and for the roles alike. The result contains the password in clear, which
// is why callers pass connection errors through Redact before returning them.
std::string PostgresDb::ConnInfo(const Settings& s, const std::string& db, const std::string& user,
                                 const std::string& password) const {
  return "host=" + ConnValue(kLoopback) + " port=" + ConnValue(s.port) + " dbname=" + ConnValue(db) +
         " user=" + ConnValue(user) + " password=" + ConnValue(password) +
         " sslmode=disable connect_timeout=10";
}

std::expected<std::string, ProgramFailure> PostgresDb::RunClient(const Settings& s,
                                                                 const std::optional<ProgramUser>& user,
                                                                 std::vector<std::string> command,
                                                                 seconds timeout) {
  // The file's owner is this local variable, so the file outlives the program run below. Handing
  // over a path keeps the password out of the argument list, which other local users can read.
  auto secret = SecretFile::Make(fs::path(Dir()).parent_path(), kSecretPrefix, "pgpass",
                                 PgPassLine(s.rootUser, s.rootPw), user);
  // Reported as a ProgramFailure with code -1, so callers handle a missing password file and a
  // failed program in the same way.
  if (!secret) return std::unexpected(ProgramFailure{{}, -1, secret.error()});
  return RunProgram(ProgramRun{.command = std::move(command),
                               .env = {{"PGPASSFILE", (*secret)->Path().string()}},
                               .user = user,
                               .timeout = timeout});
}

std::expected<void, std::string> PostgresDb::Setup() {
  Settings s = ReadSettings();
  if (!s.binDirFound) return std::unexpected("confmap postgres.installedBinDir not found");
  for (const char* program : {"initdb", "pg_ctl", "psql", "pg_dump"}) {
    std::error_code ec;
    if (!fs::exists(Program(s, program), ec)) {
      return std::unexpected(std::string("postgres bin ") + program + " not found");
    }
  }
  // This and the path check must come before the pg_ctl start below, where both values pass
  // through a shell.
  if (!ValidPort(s.port)) return std::unexpected("invalid postgres.port: " + s.port);
  if (!ShellSafePath(Dir())) return std::unexpected("unsupported postgres data directory path: " + Dir());
  auto user = ProgramUserForHub();
  if (!user) return std::unexpected(user.error());
  // Must run before InitDataDir, whose own password file carries the same prefix.
  RemoveStaleSecretFolders(fs::path(Dir()).parent_path(), kSecretPrefix);

  if (auto init = InitDataDir(s, *user); !init) return init;
  // A hub that ended without Teardown may have left a server on this directory, and pg_ctl would
  // then refuse to start another. Usually none is running, so the outcome is ignored.
  StopServer(s, *user);
  // pg_ctl puts the option into a shell command line: the port is digits only.
  (void)RunProgram(
      ProgramRun{.command = {Program(s, "pg_ctl"), "-o", "\"-p" + s.port + "\"", "start", "-w", "-D", Dir()},
                 .user = *user,
                 .inheritOutput = true});
  StdOutRaw("start postgres db successfully");

  // The result of pg_ctl start is discarded; whether the server is up and accepts the password is
  // decided by this connection.
  auto root = Orm::Open("postgres", ConnInfo(s, "postgres", s.rootUser, s.rootPw));
  if (!root)
    return std::unexpected("connect to root database failed, err: " + Redact(root.error(), s.rootPw));
  std::lock_guard lock(mutex_);
  rootOrm_ = std::move(*root);
  return {};
}

std::expected<void, std::string> PostgresDb::InitDataDir(const Settings& s,
                                                         const std::optional<ProgramUser>& user) {
  std::error_code ec;
  // The directory's mere existence counts as an initialised cluster. This holds because the rename
  // at the end is the step that creates it.
  if (fs::exists(Dir(), ec)) {
    StdOut("postgres db already exist, skip init");
    return {};
  }
  // The cluster is made under a name of its own and renamed into place only
  // when it is complete, so that a failed or killed initdb never leaves a
  // data directory that later starts take for initialised.
  const fs::path staging = Dir() + ".init";
  // Leftovers of a killed run would make the mkdir below fail with EEXIST.
  fs::remove_all(staging, ec);
  // Callers build the message before the call, so strerror sees the errno of the failed step and
  // not one set by this clean-up.
  auto fail = [&](const std::string& why) {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    return std::unexpected("postgres dir doesn't exist, err: " + why);
  };
  // PostgreSQL refuses a data directory that others can write to or enter freely, so the mode is
  // set at creation rather than afterwards.
  if (::mkdir(staging.c_str(), 0700) != 0)
    return fail("mkdir " + staging.string() + ": " + std::strerror(errno));
  // initdb runs as this account and must own the directory it fills. Without a separate account
  // the hub's own user owns it already.
  if (user && ::chown(staging.c_str(), user->uid, user->gid) != 0) {
    return fail("hand " + staging.string() + " to " + user->name + ": " + std::strerror(errno));
  }
  {
    auto secret = SecretFile::Make(fs::path(Dir()).parent_path(), kSecretPrefix, "pwfile", s.rootPw, user);
    if (!secret) return fail(secret.error());
    auto ran = RunProgram(
        ProgramRun{.command = {Program(s, "initdb"), "-D", staging.string(), "-A", "password", "-U",
                               s.rootUser, "-E", "UTF8", "--pwfile=" + (*secret)->Path().string()},
                   .user = user,
                   .timeout = options_.initdbTimeout});
    if (!ran) return fail("initdb: " + Describe(ran.error(), s.rootPw));
  }  // the password file is gone from here on
  if (!fs::exists(staging / "PG_VERSION", ec)) return fail("initdb made no cluster");
  // Reachable over TCP on the loopback address only, with a password; no
  // Unix socket, which the access rules would refuse anyway.
  auto conf = AppendFile(staging / "postgresql.conf",
                         "\n# The hub reaches its server over the loopback address only.\n"
                         "listen_addresses = '127.0.0.1'\n"
                         "unix_socket_directories = ''\n",
                         false);
  if (!conf) return fail(conf.error());
  // This file is replaced, not extended: PostgreSQL takes the first matching line, so lines added
  // after those of initdb could be passed over. The md5 method also serves roles stored with a
  // SCRAM verifier, which is what Create gives them.
  auto hba = AppendFile(staging / "pg_hba.conf",
                        "# TYPE  DATABASE  USER  ADDRESS       METHOD\n"
                        "host    all       all   127.0.0.1/32  md5\n"
                        "host    all       all   ::1/128       md5\n",
                        true);
  if (!hba) return fail(hba.error());
  // Both names share a parent folder, so the rename is a single step within one file system and
  // the final name appears with the complete cluster behind it.
  if (::rename(staging.c_str(), Dir().c_str()) != 0) {
    return fail("rename " + staging.string() + ": " + std::strerror(errno));
  }
  return {};
}

void PostgresDb::StopServer(const Settings& s, const std::optional<ProgramUser>& user) {
  (void)RunProgram(ProgramRun{.command = {Program(s, "pg_ctl"), "-D", Dir(), "stop"}, .user = user});
}

std::expected<void, std::string> PostgresDb::Teardown() {
  OrmPtr root;
  {
    std::lock_guard lock(mutex_);
    // Taken out under the lock but closed after it, so that a slow close does not hold up RootOrm.
    root = std::move(rootOrm_);
  }
  if (root) (void)root->Close();
  Settings s = ReadSettings();
  auto user = ProgramUserForHub();
  std::error_code ec;
  // Depends on the program's presence, not on a successful Setup, so a server is also stopped when
  // Setup failed after starting it.
  if (s.binDirFound && user && fs::exists(Program(s, "pg_ctl"), ec)) StopServer(s, *user);
  (void)sr_->Stop();
  return {};
}

// Can be repeated for the same name: an existing database is kept and its role gets the stored
// password again. The steps build on each other, as the role must exist before it can own the
// database.
std::expected<void, std::string> PostgresDb::Create(const std::string& name, const std::string& kind) {
  OrmPtr root = RootOrm();
  if (!root) return std::unexpected("root database not found");
  Settings s = ReadSettings();
  const std::string db = Lower(name);
  // Lower-casing matches the quoted name used below. PostgreSQL keeps the case of quoted
  // identifiers, so "authManager" and "authmanager" would be two databases.
  auto exists = root->Query<int64_t>("SELECT count(*) FROM pg_database WHERE datname = ?", db);
  if (!exists) return std::unexpected("check database exist failed, err: " + exists.error());
  if (!exists->empty() && exists->front() > 0) {
    StdLog("database " + db + " already exists.");
  } else {
    if (auto made = root->Exec("CREATE DATABASE " + QuoteIdent(db)); !made) {
      return std::unexpected("failed to create database, err: " + made.error());
    }
    StdLog("database " + db + " create successfully.");
  }
  auto connectFailed = [&](const std::string& why) {
    return std::unexpected("init orm of database " + db + " failed, err: " + why);
  };
  auto password = roles_.GetOrCreate(db);
  if (!password) return connectFailed(password.error());
  // The role's password is set on every start from the store, which is what
  // the hub's connections use; the server only ever sees the verifier.
  auto verifier = ScramVerifier(*password);
  if (!verifier) return connectFailed(verifier.error());
  auto roleExists = root->Query<int64_t>("SELECT count(*) FROM pg_roles WHERE rolname = ?", db);
  // A failed query counts as no role, which leads to CREATE ROLE.
  bool haveRole = roleExists && !roleExists->empty() && roleExists->front() > 0;
  (void)root->Exec((haveRole ? "ALTER ROLE " : "CREATE ROLE ") + QuoteIdent(db) + " WITH LOGIN PASSWORD " +
                   QuoteLiteral(*verifier));
  // Owning the database gives the role the public schema (PostgreSQL 15
  // grants nothing on it to other roles), so its migrations can create tables.
  (void)root->Exec("ALTER DATABASE " + QuoteIdent(db) + " OWNER TO " + QuoteIdent(db));
  (void)root->Exec("GRANT ALL PRIVILEGES ON DATABASE " + QuoteIdent(db) + " TO " + QuoteIdent(db));

  // Logs in as the new role, not as the superuser. The results of the role statements above are
  // not looked at; a role that cannot log in is noticed here.
  auto orm = Orm::Open("postgres", ConnInfo(s, db, db, *password));
  if (!orm) return connectFailed(Redact(orm.error(), *password));
  // Registered under the name as given, while the server knows the lower-cased one. Callers
  // therefore look up "authManager" and reach authmanager.
  RegisterDB(name, InfoDatabase{.Type = kind, .PathName = Dir(), .Orm = std::move(*orm)});
  return {};
}

std::expected<std::string, std::string> PostgresDb::ConnectionURL(const std::string& name) const {
  const std::string db = Lower(name);
  auto password = roles_.Get(db);
  if (!password) return std::unexpected(password.error());
  // A libpq keyword string rather than a URL, with the role's password in clear.
  return ConnInfo(ReadSettings(), db, db, *password);
}

std::expected<void, std::string> PostgresDb::BackupDB(const std::string& name, const std::string& dir) {
  Settings s = ReadSettings();
  const std::string db = Lower(name);
  const fs::path file = fs::path(dir) / (db + ".dump");
  // The code tells how far the backup got: -1 before a program ran, the program's own code when it
  // failed, 0 when pg_dump succeeded but left no regular file.
  auto failed = [&](const std::string& why, int code) {
    std::error_code ec;
    fs::remove(file, ec);
    return std::unexpected("backup database failed, err: " + why + ", code: " + std::to_string(code));
  };
  auto user = ProgramUserForHub();
  if (!user) return failed(user.error(), -1);
  // Stays 0 if the size cannot be found, which gives the 60-second base time-out. The backup goes
  // on, and pg_dump itself reports a database that does not exist.
  int64_t size = 0;
  if (OrmPtr root = RootOrm()) {
    auto bytes = root->Query<int64_t>(
        "SELECT COALESCE((SELECT pg_database_size(datname) FROM pg_database WHERE datname = ?), 0)", db);
    if (bytes && !bytes->empty()) {
      size = bytes->front();
    }
  }
  auto ran = RunClient(s, *user,
                       {Program(s, "pg_dump"), "-U", s.rootUser, "-h", kLoopback, "-p", s.port, "-d", db,
                        "-F", "c", "-f", file.string()},
                       DumpTimeout(size));
  if (!ran) return failed(Describe(ran.error(), s.rootPw), ran.error().code);
  if (auto regular = RegularFile(file); !regular) return failed(regular.error(), 0);
  return {};
}

std::expected<void, std::string> PostgresDb::RestoreDB(const std::string& dir,
                                                       const std::map<std::string, InfoDatabase>& databases) {
  Settings s = ReadSettings();
  struct Target {
    std::string db;
    fs::path file;
  };
  std::vector<Target> targets;
  for (const auto& [name, info] : databases) {
    // Entries without a path, or whose name is not registered here, are passed over without an
    // error.
    if (info.PathName.empty() || !GetDBInfo(name)) continue;
    std::string db = Lower(name);
    targets.push_back({db, fs::path(dir) / (db + ".dump")});
  }
  auto failed = [](const std::string& db, const std::string& why) {
    return std::unexpected("failed to restore postgres database " + db + ": " + why);
  };
  auto user = ProgramUserForHub();
  // With no targets a missing account does not matter: both loops below are empty and never
  // dereference user.
  if (!user && !targets.empty()) return failed(targets.front().db, user.error());
  // Every dump must be readable as one before any database changes.
  for (const auto& t : targets) {
    if (auto regular = RegularFile(t.file); !regular) return failed(t.db, regular.error());
    // Listing reads the dump's table of contents without contacting the server, so no password
    // file is needed here.
    auto listed = RunProgram(ProgramRun{.command = {Program(s, "pg_restore"), "-l", t.file.string()},
                                        .user = *user,
                                        .timeout = ListTimeout(FileSize(t.file))});
    if (!listed) return failed(t.db, Describe(listed.error(), s.rootPw));
  }
  // The transaction spans one database, not the whole set. If the second of three fails, the first
  // keeps its restored state and the third is not touched.
  for (const auto& t : targets) {
    auto ran = RunClient(s, *user,
                         {Program(s, "pg_restore"), "-U", s.rootUser, "-h", kLoopback, "-p", s.port, "-d",
                          t.db, "--clean", "--if-exists", "-F", "c", "--single-transaction", t.file.string()},
                         RestoreTimeout(FileSize(t.file)));
    if (!ran) return failed(t.db, Describe(ran.error(), s.rootPw));
  }
  return {};
}

}  // namespace hub::database::manager
