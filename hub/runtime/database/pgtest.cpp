/*
 * Gives a test process a throwaway PostgreSQL server, driven through initdb and pg_ctl, and
 * connection strings to empty databases on it. EmptyDatabase goes through Shared, which calls
 * Start once and keeps either the server or its error, and then asks FreshDatabase for the next
 * numbered database. Start prepares the folders, fills the data directory from a cached template
 * or by initdb, and launches the server last. The destructor stops the server before the members,
 * the temporary folder among them, are destroyed.
 */
#include "hub/runtime/database/pgtest.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "common/testing/daemon.hpp"
#include "hub/runtime/database/orm.hpp"

namespace hub::database::pgtest {

namespace {

namespace fs = std::filesystem;
const fs::path kBin = "/usr/lib/postgresql/15/bin";

// Runs a server program, as the postgres user when we are root.
common::testing::RunResult RunPg(const std::string& program, std::vector<std::string> args,
                                 const fs::path& cwd) {
  common::testing::ProcessOptions options;
  if (::geteuid() == 0) {
    options.program = "/usr/sbin/runuser";
    // The "--" ends runuser's own options, so that flags such as -D reach the server program.
    options.args = {"-u", "postgres", "--", (kBin / program).string()};
    options.args.insert(options.args.end(), args.begin(), args.end());
  } else {
    options.program = kBin / program;
    options.args = std::move(args);
  }
  options.workdir = cwd;
  return common::testing::RunProgram(options, std::chrono::seconds(60));
}

// A freshly initialised data directory kept in the build tree, so that each
// test process copies it instead of running initdb again.
fs::path TemplateDir() {
  const char* build = std::getenv("KELD_BUILD_DIR");
  if (build == nullptr || *build == '\0') return {};
  return fs::path(build) / "pgtest-template";
}

// The "/." copies the contents of `from` into the existing `to` rather than making a subfolder
// there. -a keeps modes and, for root, owners, which PostgreSQL checks on its data directory.
bool Copy(const fs::path& from, const fs::path& to) {
  auto copied =
      common::testing::RunProgram({.program = "/bin/cp", .args = {"-a", from.string() + "/.", to.string()}});
  return copied.status == 0;
}

bool GiveToPostgres(const fs::path& p) {
  // Without root the server runs as the current user, who already owns what this process created.
  if (::geteuid() != 0) return true;
  struct passwd* pw = ::getpwnam("postgres");
  return pw != nullptr && ::chown(p.c_str(), pw->pw_uid, pw->pw_gid) == 0;
}

}  // namespace

bool Server::ProgramsPresent() {
  return fs::exists(kBin / "initdb") && fs::exists(kBin / "pg_ctl") &&
         (::geteuid() != 0 || ::getpwnam("postgres"));
}

std::expected<std::unique_ptr<Server>, std::string> Server::Start() {
  std::unique_ptr<Server> s(new Server());
  s->data_ = s->dir_.path() / "data";
  s->socket_ = s->dir_.path() / "sock";
  ::chmod(s->dir_.path().c_str(), 0711);
  for (const auto& d : {s->data_, s->socket_}) {
    fs::create_directory(d);
    if (!GiveToPostgres(d)) return std::unexpected("cannot hand " + d.string() + " to the postgres user");
  }
  fs::path cached = TemplateDir();
  std::error_code ec;
  // PG_VERSION shows that the template holds an initialised cluster; with KELD_BUILD_DIR unset
  // there is no template and initdb runs each time.
  if (cached.empty() || !fs::exists(cached / "PG_VERSION", ec) || !Copy(cached, s->data_)) {
    auto init =
        RunPg("initdb", {"-D", s->data_.string(), "-A", "trust", "-U", "postgres", "-E", "UTF8", "--no-sync"},
              s->dir_.path());
    if (init.status != 0) return std::unexpected("initdb failed: " + init.output);
    if (!cached.empty()) {
      // Published whole or not at all: a copy under a name of its own, renamed.
      fs::path staging = cached.string() + ".staging." + std::to_string(::getpid());
      fs::create_directory(staging, ec);
      // Caching is optional: errors end in `ec` and do not fail Start. If another process
      // published first, renaming onto its non-empty folder fails and this staging copy is
      // removed.
      if (!ec && Copy(s->data_, staging)) fs::rename(staging, cached, ec);
      fs::remove_all(staging, ec);
    }
  }
  // The port only names the socket file inside this server's own folder, so servers of parallel
  // test processes can all use 5432.
  std::string options = "-k " + s->socket_.string() + " -c listen_addresses='' -p 5432 -c fsync=off";
  auto start =
      RunPg("pg_ctl",
            {"-D", s->data_.string(), "-o", options, "-l", (s->data_ / "server.log").string(), "-w", "start"},
            s->dir_.path());
  if (start.status != 0) {
    return std::unexpected("pg_ctl start failed: " + start.output +
                           common::testing::ReadFile(s->data_ / "server.log"));
  }
  // Set only after a successful start; on the earlier returns the destructor finds it false and
  // runs no pg_ctl.
  s->running_ = true;
  return s;
}

std::expected<Server*, std::string> Server::Shared() {
  static std::mutex mutex;
  static std::unique_ptr<Server> server;
  static std::string failure;
  // Held during Start too, so concurrent first callers wait for one server. A failure is kept and
  // returned to later callers without another attempt.
  std::lock_guard lock(mutex);
  if (!server && failure.empty()) {
    auto started = Start();
    if (started) {
      server = std::move(*started);
    } else {
      failure = started.error();
    }
  }
  if (!server) return std::unexpected(failure);
  return server.get();
}

Server::~Server() {
  if (running_) RunPg("pg_ctl", {"-D", data_.string(), "-m", "immediate", "-w", "stop"}, dir_.path());
}

std::string Server::ConnInfo(const std::string& dbname) const {
  return "host=" + socket_.string() + " port=5432 dbname=" + dbname + " user=postgres";
}

std::expected<std::string, std::string> Server::FreshDatabase() {
  auto root = Orm::Open("postgres", ConnInfo());
  if (!root) return std::unexpected(root.error());
  // The first database is "t1", the next "t2"; a failed CREATE still uses up its number.
  std::string name = "t" + std::to_string(++databases_);
  if (auto made = (*root)->Exec("CREATE DATABASE " + name); !made) return std::unexpected(made.error());
  return ConnInfo(name);
}

std::expected<std::string, std::string> EmptyDatabase(const std::string& engine,
                                                      const std::filesystem::path& dir) {
  // The path is fixed, so calls with the same `dir` name the same file. Every other engine name
  // leads to the PostgreSQL server.
  if (engine == "sqlite") return (dir / "test.db").string();
  auto server = Server::Shared();
  if (!server) return std::unexpected(server.error());
  return (*server)->FreshDatabase();
}

}  // namespace hub::database::pgtest
