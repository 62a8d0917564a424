// The daemon's database routes over its API server, with each driver; the
// "postgres" driver chosen by the database service's settings file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "common/testing/curl.hpp"
#include "common/testing/daemon.hpp"
#include "common/testing/tempdir.hpp"
#include "hub/runtime/database/manager/tar_fixture.hpp"
#include "hub/tests/support/install_root.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using common::testing::BuildPath;
using common::testing::Process;
using common::testing::ReadFile;
using common::testing::RunProgram;
using common::testing::SourcePath;
using common::testing::TempDir;
using common::testing::WriteFile;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// The port is fixed, so two daemons of these tests cannot run side by side.
constexpr const char* kApi = "http://127.0.0.1:59000";
// Used for the admin account of the API as well as for the postgres superuser.
constexpr const char* kRootPw = "pyxel@748";
// Tied to the Debian layout of version 15; the PostgreSQL test skips itself when initdb is not
// there.
const fs::path kPgBin = "/usr/lib/postgresql/15/bin";

using Answer = common::testing::CurlAnswer;

// The session of the test's daemon, once it is ready: the API server
// answers only an authenticated caller.
std::string apiToken;

// One request with curl; `extra` are more curl arguments. A body asked for in
// `saveTo` is also written there.
Answer Curl(const std::string& path, std::vector<std::string> extra = {}, const fs::path& saveTo = {}) {
  // curl gives up after 60 seconds, before the 90 allowed for the process, so a hanging request
  // ends with curl's own failure.
  extra.insert(extra.begin(), {"--max-time", "60"});
  // A caller that brings its own Authorization header, as Front does, must not get the admin token
  // as well, or the request would carry two identities.
  bool ownCredential = std::ranges::any_of(extra, [](const std::string& a) { return a.starts_with("Authorization:"); });
  if (!apiToken.empty() && !ownCredential) extra.insert(extra.begin(), {"-H", "Authorization: Bearer " + apiToken});
  extra.push_back(std::string(kApi) + path);
  auto a = common::testing::Curl(std::move(extra), 90s);
  // Written whatever the status, so after a failure the file holds the error body.
  if (!saveTo.empty()) WriteFile(saveTo, a.body);
  return a;
}

Answer Upload(const fs::path& archive) {
  // The form field has to be called "file", and the @ makes curl send the file's content. -F alone
  // would send a POST, hence the explicit PUT.
  return Curl("/databases/restore", {"-X", "PUT", "-F", "file=@" + archive.string()});
}

void WriteTar(const fs::path& file, const hub::database::testing::TarEntries& entries) {
  WriteFile(file, hub::database::testing::TarGz(entries));
}

// Entry names in archive order, and their contents.
std::pair<std::vector<std::string>, std::map<std::string, std::string>> ReadTar(const std::string& bytes) {
  std::vector<std::string> names;
  std::map<std::string, std::string> contents;
  for (auto& [name, content] : hub::database::testing::UntarGz(bytes)) {
    names.push_back(name);
    // If a name occurs twice, the list keeps both and the map only the last content.
    contents[name] = std::move(content);
  }
  return {names, contents};
}

std::string Error(int code, const std::string& message) {
  // The JSON library sorts keys and dumps without spaces, so Error(403, "forbidden") gives
  // {"error":{"code":403,"message":"forbidden"}}, ready for comparison with a raw body.
  return nlohmann::json{{"error", {{"code", code}, {"message", message}}}}.dump();
}

// The messages of the events the daemon's event log lists.
std::vector<std::string> EventMessages() {
  auto a = Curl("/events?limit=100");
  EXPECT_EQ(a.status, 200) << a.body;
  std::vector<std::string> out;
  // Passing false turns a parse error into a discarded value instead of an exception; the next
  // line catches it, as it is not an object.
  auto doc = nlohmann::json::parse(a.body, nullptr, false);
  // Returned as a message of its own, so the caller's comparison fails and prints the body.
  if (!doc.is_object() || !doc.contains("data")) return {"unreadable: " + a.body};
  for (const auto& e : doc["data"]) out.push_back(e.value("message", ""));
  // Sorted, so that the tests do not depend on the order in which the API lists events.
  std::sort(out.begin(), out.end());
  return out;
}

// Gives each test an install root of its own. The daemon is not started in SetUp but by Start, so
// that a test can first write settings the daemon reads when it comes up.
class DatabasesE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The PostgreSQL server runs as postgres and must reach its data directory.
    ::chmod(root_.path().c_str(), 0711);
    auto copied =
        RunProgram({.program = "/bin/cp",
                    .args = {"-a", SourcePath("hub/default").string(), (root_ / "default").string()}});
    ASSERT_EQ(copied.status, 0) << copied.output;
    // The daemon's working directory is a separate, empty folder, which lets a test check that
    // nothing was dropped there.
    fs::create_directories(cwd_);
  }

  // A server left behind by a failed check is stopped before its folder goes.
  void TearDown() override {
    // True only if the test ended before its Stop.
    if (daemon_ && daemon_->Running()) {
      daemon_->Signal(SIGTERM);
      (void)daemon_->Wait(90s);
    }
    const fs::path dataDir = root_ / "conf/runtime/database/postgres";
    // PostgreSQL keeps this file while it runs, so without it there is no server to stop.
    if (!fs::exists(dataDir / "postmaster.pid")) return;
    // The immediate mode skips the orderly shutdown, which is fine for data about to be deleted.
    std::vector<std::string> stop = {
        (kPgBin / "pg_ctl").string(), "-D", dataDir.string(), "-m", "immediate", "stop"};
    // pg_ctl refuses to run as root, so root goes through runuser and the list becomes "-u
    // postgres -- pg_ctl -D ...". For other users the first element is the program and the rest
    // are its arguments.
    if (::geteuid() == 0) stop.insert(stop.begin(), {"-u", "postgres", "--"});
    (void)RunProgram(
        {.program = ::geteuid() == 0 ? "/usr/sbin/runuser" : stop.front(),
         .args = ::geteuid() == 0 ? stop : std::vector<std::string>(stop.begin() + 1, stop.end())});
  }

  // Brings the daemon up and logs in as admin, leaving the token in apiToken for later Curl calls.
  // Settings files have to be written before this.
  void Start() {
    hub::testing::PrepareInstallRoot(root_.path());
    daemon_ = std::make_unique<Process>(
        common::testing::ProcessOptions{.program = BuildPath("hub/prax"),
                                        .args = {"daemon"},
                                        .env = {{"KELDPATH", root_.path().string()}},
                                        .workdir = cwd_});
    ASSERT_TRUE(daemon_->WaitForOutput(">>  prax is Ready ", 120s)) << daemon_->Output();
    // The variable is global and may still hold the token of an earlier test's daemon, which would
    // otherwise go out with the login.
    apiToken.clear();
    auto login = Curl("/auth", {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                                R"({"name":"admin","password":"pyxel@748"})"});
    auto doc = nlohmann::json::parse(login.body, nullptr, false);
    // A missing token gives the empty default, which the assertion below reports with the body.
    // The object check comes first because value() throws on anything else.
    if (doc.is_object()) apiToken = doc.value("/data/token"_json_pointer, "");
    ASSERT_FALSE(apiToken.empty()) << login.body;
  }

  // Asks for an orderly end and expects exit status 0. Tests call it before checking what the
  // daemon leaves behind.
  void Stop() {
    daemon_->Signal(SIGTERM);
    auto status = daemon_->Wait(90s);
    // No status means that the daemon was still running after 90 seconds.
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << daemon_->Output();
  }

  // Fetches the list of databases and checks the form of the answer, so that tests only look at
  // the entries.
  nlohmann::json Listing() {
    auto a = Curl("/databases");
    EXPECT_EQ(a.status, 200);
    EXPECT_THAT(a.headers, HasSubstr("Content-Type: application/json; charset=utf-8"));
    auto doc = nlohmann::json::parse(a.body, nullptr, false);
    EXPECT_TRUE(doc.is_object()) << a.body;
    // Checked on the raw text, because the parsed document no longer shows that count came first.
    EXPECT_THAT(a.body, StartsWith(R"({"count":)"));
    EXPECT_EQ(doc.value("count", -1), static_cast<int>(doc["data"].size()));
    return doc;
  }

  // Downloads a backup and checks the answer's form.
  fs::path Backup() {
    // The counter gives each download its own name, backup1.tar.gz and then backup2.tar.gz, so
    // that a later one does not overwrite an earlier one.
    fs::path file = root_ / ("backup" + std::to_string(++backups_) + ".tar.gz");
    auto a = Curl("/databases/backup", {}, file);
    EXPECT_EQ(a.status, 200) << a.body;
    // The line end in the pattern makes sure that nothing follows the file name in the header.
    EXPECT_THAT(
        a.headers,
        ContainsRegex("Content-Disposition: attachment; filename=backup_[0-9]{8}_[0-9]{6}\\.tar\\.gz\r\n"));
    EXPECT_THAT(a.headers, HasSubstr("Content-Type: application/gzip\r\n"));
    return file;
  }

  TempDir root_;
  fs::path cwd_ = root_ / "cwd";
  std::unique_ptr<Process> daemon_;
  int backups_ = 0;
};

// Takes a backup over HTTP, changes the event log, restores and then tries uploads that must be
// refused, all while the daemon has the database open.
TEST_F(DatabasesE2ETest, SQLiteListsBacksUpAndRestoresUnderTheRunningServices) {
  Start();
  const fs::path eventDb = root_ / "conf/runtime/database/sqlite/runtime/eventMgr.db";
  auto listing = Listing();
  auto entry = listing["data"]["eventMgr"];
  EXPECT_EQ(entry["type"], "service");
  EXPECT_EQ(entry["dbPathName"], eventDb.string());
  // A new install root starts without databases, so the version comes from the migrations run at
  // this start.
  EXPECT_EQ(entry["lastMigratedVersion"], 1);
  EXPECT_EQ(entry["lastMigratedApplied"], true);
  EXPECT_THAT(entry["lastMigratedAt"].get<std::string>(),
              MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+Z"));

  // Runs the sqlite3 program on the live file, as a process apart from the daemon. What
  // EventMessages then returns shows whether the daemon's own connection sees the change.
  auto sql = [&](const std::string& statement) {
    auto run = RunProgram({.program = "/usr/bin/sqlite3", .args = {eventDb.string(), statement}});
    EXPECT_EQ(run.status, 0) << run.output;
    return run.output;
  };
  sql("INSERT INTO logs (timestamp, message) VALUES ('2024-01-31T23:59:59Z', 'before')");
  // Exactly one message: the log held no other events that would blur the later comparisons.
  ASSERT_EQ(EventMessages(), std::vector<std::string>{"before"});

  fs::path archive = Backup();
  auto [names, files] = ReadTar(ReadFile(archive));
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.back(), "info.json");
  EXPECT_TRUE(files.contains("eventMgr.db"));
  auto info = nlohmann::json::parse(files["info.json"]);
  EXPECT_EQ(info["driver"], "sqlite");
  // The descriptor carries the same entries as the listing, field by field.
  EXPECT_EQ(info["database"], listing["data"]);
  EXPECT_THAT(files["info.json"], StartsWith("{\n  \"driver\": \"sqlite\",\n  \"database\": {\n"));

  // Replaces the row, so that old and new content can be told apart after the restore.
  sql("DELETE FROM logs");
  sql("INSERT INTO logs (timestamp, message) VALUES ('2024-02-01T00:00:00Z', 'after')");
  ASSERT_EQ(EventMessages(), std::vector<std::string>{"after"});
  auto restored = Upload(archive);
  EXPECT_EQ(restored.status, 200);
  EXPECT_EQ(restored.body, R"({"message":"database restore completed successfully"})");
  // The event log's own connection sees the old rows again.
  EXPECT_EQ(EventMessages(), std::vector<std::string>{"before"});
  // The sqlite3 program ends its answer with a newline, unlike the value a query returns.
  EXPECT_EQ(sql("PRAGMA integrity_check"), "ok\n");

  // Refusals, with the live database left as it is.
  auto notForm = Curl("/databases/restore", {"-X", "PUT", "--data-binary", "x"});
  // With --data-binary curl labels the body as a URL-encoded form, so the request is turned down
  // before any file is looked for.
  EXPECT_EQ(notForm.status, 400);
  EXPECT_EQ(notForm.body,
            Error(400, "failed to get file, err: request Content-Type isn't multipart/form-data"));
  // A proper multipart form this time, but without the field "file".
  auto noFile = Curl("/databases/restore", {"-X", "PUT", "-F", "other=1"});
  EXPECT_EQ(noFile.status, 400);
  EXPECT_EQ(noFile.body, Error(400, "failed to get file, err: http: no such file"));
  WriteFile(root_ / "plain.txt", "not an archive");
  auto notGzip = Upload(root_ / "plain.txt");
  EXPECT_EQ(notGzip.status, 500);
  EXPECT_EQ(notGzip.body, Error(500, "failed to read gzip file, err: gzip: invalid header "));
  WriteTar(root_ / "escape.tar.gz",
           {{"../../escaped.db", files["eventMgr.db"]}, {"info.json", files["info.json"]}});
  auto escape = Upload(root_ / "escape.tar.gz");
  EXPECT_EQ(escape.status, 400);
  EXPECT_EQ(escape.body, Error(400, "failed to restore, err: archive entry outside the restore folder"));
  EXPECT_FALSE(fs::exists(root_ / "tmp/escaped.db"));
  // A valid database alone is not enough: without the descriptor the restore cannot tell what the
  // file belongs to.
  WriteTar(root_ / "noinfo.tar.gz", {{"eventMgr.db", files["eventMgr.db"]}});
  auto noInfo = Upload(root_ / "noinfo.tar.gz");
  EXPECT_EQ(noInfo.status, 400);
  EXPECT_EQ(noInfo.body, Error(400, "failed to read info.json from upload backups, err: open " +
                                        (root_ / "tmp/runtime/database/restore/info.json").string() +
                                        ": No such file or directory"));
  // The descriptor is well formed but comes from the other driver, whose dumps cannot be put in
  // place of SQLite files.
  WriteTar(root_ / "pg.tar.gz",
           {{"eventmgr.dump", "x"}, {"info.json", R"({"driver":"postgres","database":{}})"}});
  auto otherDriver = Upload(root_ / "pg.tar.gz");
  EXPECT_EQ(otherDriver.status, 400);
  EXPECT_EQ(otherDriver.body, Error(400, "failed to restore, err: database driver not match"));
  // The listed files are accompanied by a WAL that the descriptor does not name.
  WriteTar(
      root_ / "extra.tar.gz",
      {{"eventMgr.db", files["eventMgr.db"]}, {"eventMgr.db-wal", "x"}, {"info.json", files["info.json"]}});
  auto extra = Upload(root_ / "extra.tar.gz");
  EXPECT_EQ(extra.status, 400);
  EXPECT_EQ(extra.body, Error(400, "failed to restore, err: info.json does not match the archive files"));
  // After all the refusals the log still holds the row from the one restore that succeeded.
  EXPECT_EQ(EventMessages(), std::vector<std::string>{"before"});
  Stop();
}

// What the front server does with a client's request: GET /auth checks the
// credentials and the right to the method and path first, and only a 2xx
// answer lets the request through.
Answer Front(const std::string& method, const std::string& path, const std::string& token,
             std::vector<std::string> extra = {}, const fs::path& saveTo = {}) {
  // The same headers go to the check and to the request itself; the method and path in them tell
  // the check what is about to be done.
  const std::vector<std::string> headers = {"-H", "Authorization: Bearer " + token,
                                            "-H", "X-Real-Method: " + method,
                                            "-H", "X-Original-URI: " + path};
  Answer check = Curl("/auth", headers);
  // A refusal is returned as it came, so the caller sees the status and body of the check, and the
  // route itself is never called.
  if (check.status < 200 || check.status > 299) return check;
  std::vector<std::string> args = {"-X", method};
  args.insert(args.end(), headers.begin(), headers.end());
  args.insert(args.end(), extra.begin(), extra.end());
  // The headers already hold a token, so Curl adds none and the request runs as the given user,
  // not as the admin of Start.
  return Curl(path, std::move(args), saveTo);
}

Answer FrontJSON(const std::string& method, const std::string& path, const std::string& token,
                 const nlohmann::json& body) {
  return Front(method, path, token, {"-H", "Content-Type: application/json", "--data-binary", body.dump()});
}

std::string Login(const std::string& name, const std::string& password) {
  // The request body makes curl send a POST without being told to.
  auto a = Curl("/auth", {"-H", "Content-Type: application/json", "--data-binary",
                          nlohmann::json{{"name", name}, {"password", password}}.dump()});
  EXPECT_EQ(a.status, 200) << a.body;
  return nlohmann::json::parse(a.body, nullptr, false).value("/data/token"_json_pointer, "");
}

// Regular files below the folder, as paths relative to it.
std::vector<std::string> FilesBelow(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // Using the error code, a folder that does not exist gives an empty list and not an exception,
  // and an error on the way ends the walk.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) out.push_back(fs::relative(it->path(), dir).string());
  }
  return out;
}

// The backup holds every account's password hash: it takes the right to
// write the databases, not only to read them.
TEST_F(DatabasesE2ETest, ABackupTakesTheRightToWriteTheDatabases) {
  Start();
  const std::string admin = Login("admin", kRootPw);
  // The role is made to carry read permission only, so a refusal of the backup below comes from
  // the missing right to write.
  auto role = FrontJSON("POST", "/roles", admin, {{"name", "readers"}, {"permissions", {"PERM_ALL_RO"}}});
  ASSERT_EQ(role.status, 200) << role.body;
  // The user is tied to the role by the id that the answer above returned.
  auto user = FrontJSON("POST", "/users", admin,
                        {{"name", "reader"},
                         {"password", "Passw0rd!"},
                         {"isActive", true},
                         {"roles", {{{"id", nlohmann::json::parse(role.body)["data"]["id"]}}}}});
  ASSERT_EQ(user.status, 200) << user.body;
  const std::string reader = Login("reader", "Passw0rd!");

  auto refused = Front("GET", "/databases/backup", reader);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, Error(403, "forbidden"));
  // "$2b$" is how bcrypt hashes begin; a refusal must not carry any part of the data.
  EXPECT_THAT(refused.body, Not(HasSubstr("$2b$")));
  // Reading the list of databases stays a read.
  EXPECT_EQ(Front("GET", "/databases", reader).status, 200);
  auto allowed = Front("GET", "/databases/backup", admin, {}, root_ / "admin.tar.gz");
  EXPECT_EQ(allowed.status, 200) << allowed.body;
  // The status alone could hide a wrong body, so the download is unpacked and its descriptor
  // looked for.
  EXPECT_TRUE(ReadTar(ReadFile(root_ / "admin.tar.gz")).second.contains("info.json"));
  Stop();
}

// Looks at the files while the daemon runs, because SQLite removes a WAL once the last connection
// to its database closes.
TEST_F(DatabasesE2ETest, DatabaseFilesAreReadableByTheHubAlone) {
  Start();
  const fs::path dir = root_ / "conf/runtime/database/sqlite";
  auto files = FilesBelow(dir);
  // Without any file the loop would check nothing and the test would pass.
  ASSERT_FALSE(files.empty());
  bool sawWal = false;
  for (const auto& file : files) {
    struct stat st {};
    ASSERT_EQ(::stat((dir / file).c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
    sawWal = sawWal || file.ends_with(".db-wal");
  }
  EXPECT_TRUE(sawWal) << "the check must cover the WAL files too";
  Stop();
}

// A small archive that unpacks to far more than it could hold as a database
// is refused while it is read, and no file of it stays behind.
TEST_F(DatabasesE2ETest, ARestoreThatUnpacksLikeABombIsRefusedAndLeavesNothing) {
  Start();
  const std::string admin = Login("admin", kRootPw);
  // 64 << 20 is 67108864 zero bytes. The database comes ahead of info.json, so the size has to be
  // noticed while unpacking, before the descriptor is reached.
  WriteTar(root_ / "bomb.tar.gz", {{"eventMgr.db", std::string(64 << 20, '\0')},
                                   {"info.json", R"({"driver":"sqlite","database":{}})"}});
  // The upload stays under 1 MiB (1048576 bytes), which makes it the unpacked size that gets it
  // refused.
  ASSERT_LT(fs::file_size(root_ / "bomb.tar.gz"), 1u << 20);
  const fs::path tmp = root_ / "tmp/runtime";
  // Compared as a list from before and after, so files that the running daemon already keeps there
  // do no harm.
  auto before = FilesBelow(tmp);
  auto refused =
      Front("PUT", "/databases/restore", admin, {"-F", "file=@" + (root_ / "bomb.tar.gz").string()});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, Error(400, "failed to restore, err: archive too large"));
  EXPECT_EQ(FilesBelow(tmp), before);
  // FilesBelow lists files only, so an empty folder left behind needs a check of its own.
  EXPECT_FALSE(fs::exists(tmp / "database/restore"));
  // A restore that passes leaves nothing either.
  fs::path archive = root_ / "good.tar.gz";
  ASSERT_EQ(Front("GET", "/databases/backup", admin, {}, archive).status, 200);
  auto restored = Front("PUT", "/databases/restore", admin, {"-F", "file=@" + archive.string()});
  EXPECT_EQ(restored.status, 200) << restored.body;
  EXPECT_EQ(FilesBelow(tmp), before);
  Stop();
}

// Repeats the round of backup, change and restore with the PostgreSQL driver, and also checks the
// roles, the server's end and that no password leaks into logs or files.
TEST_F(DatabasesE2ETest, PostgresDriverRunsEveryDatabaseOnALocalServer) {
  // Under root the server needs the postgres account as well, because PostgreSQL refuses to run as
  // root.
  if (!fs::exists(kPgBin / "initdb") || (::geteuid() == 0 && ::getpwnam("postgres") == nullptr)) {
    GTEST_SKIP() << "Debian's PostgreSQL 15 server programs are not installed";
  }
  fs::create_directories(root_ / "conf/runtime/database");
  // Has to be in place before Start, since it decides which driver the daemon comes up with.
  WriteFile(root_ / "conf/runtime/database/settings.json", R"({"driver": "postgres"})");
  Start();
  EXPECT_THAT(daemon_->Output(), HasSubstr("start postgres db successfully"));
  const fs::path dataDir = root_ / "conf/runtime/database/postgres";
  // Maps each role name to its password; the names are in lower case.
  auto roles = nlohmann::json::parse(ReadFile(root_ / "conf/runtime/database/postgres-roles.json"));
  // Each role connects to the database of the same name, only the superuser to "postgres". -X
  // ignores a personal psqlrc and -tA prints bare rows with | between columns, so outputs can be
  // compared exactly. The password goes through the environment and not the command line.
  auto psql = [&](const std::string& role, const std::string& password, const std::string& sql) {
    return RunProgram({.program = kPgBin / "psql",
                       .args = {"-X", "-h", "127.0.0.1", "-p", "5432", "-U", role, "-d",
                                role == "postgres" ? "postgres" : role, "-tAc", sql},
                       .env = {{"PGPASSWORD", password}}});
  };

  auto listing = Listing();
  ASSERT_TRUE(listing["data"].contains("eventMgr")) << listing.dump();
  // With this driver the path is the server's data directory and not a file for each database.
  EXPECT_EQ(listing["data"]["eventMgr"]["dbPathName"], dataDir.string());
  EXPECT_EQ(listing["data"]["eventMgr"]["lastMigratedVersion"], 1);
  EXPECT_EQ(listing["data"]["eventMgr"]["lastMigratedApplied"], true);
  // Every database the hub made is reached with its own role.
  for (const auto& [name, info] : listing["data"].items()) {
    std::string role = name;
    // Turns a listed name such as eventMgr into its role, eventmgr. The unsigned char matters
    // because std::tolower is undefined for negative values.
    std::transform(role.begin(), role.end(), role.begin(), [](unsigned char c) { return std::tolower(c); });
    ASSERT_TRUE(roles.contains(role)) << role;
    auto who = psql(role, roles[role].get<std::string>(), "SELECT current_user, current_database()");
    EXPECT_EQ(who.status, 0) << who.output;
    // For eventMgr this is "eventmgr|eventmgr": the role and the database it reached.
    EXPECT_EQ(who.output, role + "|" + role + "\n");
  }
  EXPECT_EQ(psql("postgres", kRootPw, "SELECT 1").output, "1\n");

  const std::string eventPw = roles["eventmgr"].get<std::string>();
  ASSERT_EQ(psql("eventmgr", eventPw,
                 "INSERT INTO logs (timestamp, message) VALUES ('2024-01-31T23:59:59Z', 'before')")
                .status,
            0);
  ASSERT_EQ(EventMessages(), std::vector<std::string>{"before"});

  fs::path archive = Backup();
  auto [names, files] = ReadTar(ReadFile(archive));
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.back(), "info.json");
  // The dump is named after the lower-case role, although the listing calls the database eventMgr.
  EXPECT_TRUE(files.contains("eventmgr.dump"));
  EXPECT_EQ(nlohmann::json::parse(files["info.json"])["driver"], "postgres");

  ASSERT_EQ(psql("eventmgr", eventPw, "DELETE FROM logs").status, 0);
  ASSERT_EQ(psql("eventmgr", eventPw,
                 "INSERT INTO logs (timestamp, message) VALUES ('2024-02-01T00:00:00Z', 'after')")
                .status,
            0);
  ASSERT_EQ(EventMessages(), std::vector<std::string>{"after"});
  auto restored = Upload(archive);
  EXPECT_EQ(restored.status, 200) << restored.body;
  EXPECT_EQ(restored.body, R"({"message":"database restore completed successfully"})");
  // Read through the daemon, so the event log works again after its tables were replaced under it.
  EXPECT_EQ(EventMessages(), std::vector<std::string>{"before"});

  // The reverse of the driver check in the SQLite test.
  WriteTar(root_ / "sqlite.tar.gz", {{"info.json", R"({"driver":"sqlite","database":{}})"}});
  auto otherDriver = Upload(root_ / "sqlite.tar.gz");
  EXPECT_EQ(otherDriver.status, 400);
  EXPECT_EQ(otherDriver.body, Error(400, "failed to restore, err: database driver not match"));

  // The checks below need the daemon gone: they look at what it leaves behind and at the finished
  // log.
  Stop();
  EXPECT_FALSE(fs::exists(dataDir / "postmaster.pid")) << "the server stops with the hub";
  // psql fails when no server accepts the connection, which confirms the missing pid file from the
  // outside.
  EXPECT_NE(psql("postgres", kRootPw, "SELECT 1").status, 0);
  // No password in any output or log line, and no password file left.
  std::string log = ReadFile(root_ / "log/application.log");
  for (const std::string& text : {log, daemon_->Output()}) {
    EXPECT_THAT(text, Not(HasSubstr(kRootPw)));
    // Covers the password of each role in the file, next to that of the superuser.
    for (const auto& [role, password] : roles.items())
      EXPECT_THAT(text, Not(HasSubstr(password.get<std::string>())));
  }
  // Neither the daemon nor the server programs may have left anything in the directory they were
  // started from.
  EXPECT_TRUE(fs::is_empty(cwd_));
  for (const auto& e : fs::directory_iterator(root_ / "conf/runtime/database")) {
    EXPECT_THAT(e.path().filename().string(), Not(StartsWith(".pgpass-")));
  }
}

}  // namespace
