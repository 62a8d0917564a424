// The PostgreSQL engine's set-up against stand-in server programs: what it
// runs, with which password file, and what a failing or hanging initdb leaves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/testing/tempdir.hpp"
#include "hub/runtime/database/manager/postgres_db.hpp"

namespace hub::database::manager {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using common::testing::ReadFile;
using common::testing::TempDir;
using common::testing::WriteFile;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Shared by all engines here. The tests look for it in the password file, where it belongs, and in
// error texts, where it must not appear.
constexpr const char* kRootPw = "pyxel@748";

class PostgresSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stand-ins run as the postgres user when the test is root.
    ::chmod(root_.path().c_str(), 0711);
    // Only the parent of the data folder is made. The set-up must find no cluster, or it would
    // skip initdb.
    fs::create_directories(serviceDir_);
    fs::create_directories(bin_);
    fs::create_directories(log_);
    ::chmod(log_.c_str(), 0777);
    // Logs its arguments and succeeds without starting anything, so a set-up gets past the server
    // start and then fails to connect.
    Script("pg_ctl", "echo \"$*\" >> " + (log_ / "pg_ctl.log").string());
    Script("psql", "exit 0");
    Script("pg_dump", "exit 0");
  }

  // Replaces a script of the same name, which lets a test change a program's behaviour between two
  // set-ups.
  void Script(const std::string& name, const std::string& body) {
    WriteFile(bin_ / name, "#!/bin/sh\n" + body + "\n");
    ::chmod((bin_ / name).c_str(), 0755);
  }

  // An initdb that reports what it was given, then does `then`.
  void Initdb(const std::string& then) {
    // The loops pick the password file out of --pwfile= and the folder that follows -D. They stay
    // in $f and $d, so the appended body can use $d to fake a cluster, and that body also decides
    // the exit status.
    Script("initdb", "log=" + (log_ / "initdb.log").string() + R"sh(
for a in "$@"; do case "$a" in --pwfile=*) f="${a#--pwfile=}";; esac; done
d=""; prev=""
for a in "$@"; do [ "$prev" = "-D" ] && d="$a"; prev="$a"; done
echo "args: $*" >> $log
echo "cwd: $(pwd)" >> $log
echo "user: $(id -un)" >> $log
echo "pwfile: $(stat -c '%a %U' "$f") $(cat "$f")" >> $log
echo "pwdir: $(stat -c '%a %U' "$(dirname "$f")")" >> $log
echo "pwfile-path: $f" >> $log
)sh" + then);
  }

  // The tests count on nothing listening on port 1, so a set-up that gets as far as connecting
  // ends in a connection error.
  std::unique_ptr<PostgresDb> Engine(const std::string& port = "1", std::chrono::seconds initdbTimeout = 60s,
                                     bool withBinDir = true) {
    // The JSON is joined as plain text without escaping, so a port given here must not hold quotes
    // or backslashes.
    std::string postgres =
        R"("rootUser":"postgres","rootPw":")" + std::string(kRootPw) + R"(","port":")" + port + "\"";
    if (withBinDir) postgres += R"(,"installedBinDir":")" + bin_.string() + "\"";
    auto sr = std::make_shared<scheduler::Scheduler>(logging::NewForFile((root_ / "sched.log").string()));
    return std::make_unique<PostgresDb>(
        dataDir_.string(), sr, confmap::ConfMap(R"({"driver":"postgres","postgres":{)" + postgres + "}}"),
        PostgresOptions{.initdbTimeout = initdbTimeout});
  }

  std::string Log(const std::string& name) const { return ReadFile(log_ / name); }

  // Nothing of a cluster, and no password file, is left.
  void ExpectNothingLeft() {
    // initdb is pointed at the ".init" name, so a half-made cluster could lie under either name.
    EXPECT_FALSE(fs::exists(dataDir_));
    EXPECT_FALSE(fs::exists(dataDir_.string() + ".init"));
    // The password folder's name is not known beforehand, so it is searched for by its prefix.
    for (const auto& e : fs::directory_iterator(serviceDir_)) {
      EXPECT_THAT(e.path().filename().string(), Not(StartsWith(".pgpass-")));
    }
    EXPECT_FALSE(fs::exists(fs::current_path() / ".pgpass"));
  }

  // Must stay the first member: the paths below are built from it in declaration order.
  TempDir root_;
  fs::path serviceDir_ = root_ / "conf/runtime/database";
  fs::path dataDir_ = serviceDir_ / "postgres";
  fs::path bin_ = root_ / "bin";
  fs::path log_ = root_ / "log";
};

// Removes one program at a time and puts the previous one back, so each error names exactly the
// program that is missing. A failed set-up leaves no root database, hence the error from Create.
TEST_F(PostgresSetupTest, MissingProgramsFailTheSetupAndThenEveryCreation) {
  auto noKey = Engine("5432", 60s, false);
  EXPECT_EQ(noKey->Setup().error(), "confmap postgres.installedBinDir not found");
  EXPECT_EQ(noKey->Create("authManager", "service").error(), "root database not found");
  EXPECT_EQ(noKey->Driver(), "postgres");
  EXPECT_EQ(noKey->Dir(), dataDir_.string());

  auto db = Engine();
  // SetUp writes no initdb, so this is the first program found missing.
  EXPECT_EQ(db->Setup().error(), "postgres bin initdb not found");
  Initdb("exit 0");
  fs::remove(bin_ / "pg_ctl");
  EXPECT_EQ(db->Setup().error(), "postgres bin pg_ctl not found");
  Script("pg_ctl", "exit 0");
  fs::remove(bin_ / "psql");
  EXPECT_EQ(db->Setup().error(), "postgres bin psql not found");
  Script("psql", "exit 0");
  fs::remove(bin_ / "pg_dump");
  EXPECT_EQ(db->Setup().error(), "postgres bin pg_dump not found");
  EXPECT_EQ(db->Create("authManager", "service").error(), "root database not found");
  EXPECT_FALSE(fs::exists(log_ / "initdb.log")) << "nothing runs before every program is there";
  (void)db->Teardown();
}

TEST_F(PostgresSetupTest, APortThatIsNotANumberIsRefusedBeforeItReachesAShell) {
  Initdb("exit 0");
  // Covers an empty text, trailing letters, a shell command, the values just outside 1 to 65535,
  // and a sign that a lenient number parser would accept.
  for (std::string port : {"", "54x", "5432; touch /tmp/x", "0", "65536", "+5432"}) {
    EXPECT_EQ(Engine(port)->Setup().error(), "invalid postgres.port: " + port);
  }
  EXPECT_FALSE(fs::exists(log_ / "initdb.log"));
}

TEST_F(PostgresSetupTest, AFailedInitdbIsReportedWithoutThePasswordAndLeavesNoCluster) {
  // Leaves a partial cluster and prints the password before failing, so both the clean-up and the
  // masking have something to do.
  Initdb(
      R"(mkdir -p "$d/base"; touch "$d/PG_VERSION"; echo "initdb: error: could not use pyxel@748" >&2; exit 1)");
  auto db = Engine();
  auto setup = db->Setup();
  ASSERT_FALSE(setup.has_value());
  // The error joins the exit status with the program's standard error; the password in it has
  // become six stars.
  EXPECT_EQ(setup.error(),
            "postgres dir doesn't exist, err: initdb: exit status 1: initdb: error: could not use ******");
  ExpectNothingLeft();

  std::string log = Log("initdb.log");
  // 13 is the length of "pwfile-path: ", so the text now starts at the path itself; the next line
  // cuts it at the line end.
  std::string pwfile = log.substr(log.find("pwfile-path: ") + 13);
  pwfile = pwfile.substr(0, pwfile.find('\n'));
  // Without root there is no change of user, so the files belong to whoever runs the test.
  const std::string owner = ::geteuid() == 0 ? "postgres" : ::getpwuid(::geteuid())->pw_name;
  EXPECT_THAT(log, HasSubstr("args: -D " + dataDir_.string() +
                             ".init -A password -U postgres -E UTF8 --pwfile=" + pwfile + "\n"));
  EXPECT_THAT(log, HasSubstr("pwfile: 600 " + owner + " " + kRootPw + "\n"));
  EXPECT_THAT(log, HasSubstr("pwdir: 700 " + owner + "\n"));
  EXPECT_THAT(log, HasSubstr("cwd: /\n"));
  if (::geteuid() == 0) {
    EXPECT_THAT(log, HasSubstr("user: postgres\n"));
  }
  // Two steps up: first the private folder, then the service folder that holds it.
  EXPECT_EQ(fs::path(pwfile).parent_path().parent_path(), serviceDir_);
  EXPECT_FALSE(fs::exists(pwfile));
  EXPECT_EQ(Log("pg_ctl.log"), "") << "no server start after a failed initialisation";
  EXPECT_EQ(db->Create("authManager", "service").error(), "root database not found");
}

TEST_F(PostgresSetupTest, AnInitdbThatHangsIsKilledAtItsTimeOutAndLeavesNoCluster) {
  // PG_VERSION exists before the hang, so a kill without a clean-up would leave something that
  // looks like a cluster.
  Initdb(R"(touch "$d/PG_VERSION"; sleep 30)");
  auto db = Engine("1", 1s);
  auto started = std::chrono::steady_clock::now();
  auto setup = db->Setup();
  // Far below the 30 s sleep, yet roomy enough for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  ASSERT_FALSE(setup.has_value());
  EXPECT_EQ(setup.error(), "postgres dir doesn't exist, err: initdb: killed after the time-out of 1 s");
  ExpectNothingLeft();

  // The next start initialises afresh.
  Initdb(R"(touch "$d/PG_VERSION" "$d/postgresql.conf" "$d/pg_hba.conf")");
  auto again = Engine("1")->Setup();  // its own time-out: a loaded machine may take over 1 s
  ASSERT_FALSE(again.has_value());
  // Getting as far as the connection shows that initdb and the server start both passed.
  EXPECT_THAT(again.error(), StartsWith("connect to root database failed, err: "));
  EXPECT_TRUE(fs::exists(dataDir_ / "PG_VERSION"));
}

TEST_F(PostgresSetupTest, AFreshClusterListensOnLoopbackOnlyAndIsStartedOnTheConfiguredPort) {
  // Imitates a commented-out listen_addresses and a rule that trusts all local users. The quote
  // sequences put single quotes inside a single-quoted shell string.
  Initdb(R"(printf '#listen_addresses = '"'"'localhost'"'"'\n' > "$d/postgresql.conf"
printf 'local all all trust\n' > "$d/pg_hba.conf"; touch "$d/PG_VERSION")");
  auto db = Engine("1");
  ::testing::internal::CaptureStdout();
  auto setup = db->Setup();
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(setup.has_value());
  EXPECT_THAT(setup.error(), StartsWith("connect to root database failed, err: "));
  EXPECT_THAT(setup.error(), Not(HasSubstr(kRootPw)));
  EXPECT_EQ(out, "start postgres db successfully");

  struct stat st {};
  ASSERT_EQ(::stat(dataDir_.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits, including set-id and sticky.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_FALSE(fs::exists(dataDir_.string() + ".init"));
  // The leading line break proves that the setting starts a line and is not the commented one.
  EXPECT_THAT(ReadFile(dataDir_ / "postgresql.conf"),
              HasSubstr("\nlisten_addresses = '127.0.0.1'\nunix_socket_directories = ''\n"));
  EXPECT_EQ(ReadFile(dataDir_ / "pg_hba.conf"),
            "# TYPE  DATABASE  USER  ADDRESS       METHOD\n"
            "host    all       all   127.0.0.1/32  md5\n"
            "host    all       all   ::1/128       md5\n");
  // A stop comes before the start. The quotes around -p1 are part of the argument that pg_ctl
  // receives.
  EXPECT_EQ(Log("pg_ctl.log"),
            "-D " + dataDir_.string() + " stop\n-o \"-p1\" start -w -D " + dataDir_.string() + "\n");

  // A second start finds the cluster and only restarts the server.
  fs::remove(log_ / "initdb.log");
  ::testing::internal::CaptureStdout();
  (void)Engine("1")->Setup();
  out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "postgres db already exist, skip init\nstart postgres db successfully");
  // The log was removed before the second set-up, so its absence proves that initdb did not run
  // again.
  EXPECT_FALSE(fs::exists(log_ / "initdb.log"));

  fs::remove(log_ / "pg_ctl.log");
  // Teardown still stops the server although this engine's own set-up ended in an error.
  EXPECT_TRUE(db->Teardown().has_value());
  EXPECT_EQ(Log("pg_ctl.log"), "-D " + dataDir_.string() + " stop\n");
}

TEST(PostgresTimeouts, GrowWithTheSize) {
  // Zero and negative sizes both give the 60 s base.
  EXPECT_EQ(DumpTimeout(0), 60s);
  EXPECT_EQ(DumpTimeout(-5), 60s);
  // 2 GiB adds 1024 s, which is 2 MiB per second. The restore below gets 1024 s for 256 MiB, or
  // 256 KiB per second, and the list 1 s for 16 MiB.
  EXPECT_EQ(DumpTimeout(int64_t{2} << 30), 60s + 1024s);
  EXPECT_EQ(RestoreTimeout(int64_t{256} << 20), 60s + 1024s);
  EXPECT_EQ(ListTimeout(int64_t{16} << 20), 61s);
  // At 2 MiB per second this size would add 2^39 s, so the result shows the cap of one day.
  EXPECT_EQ(DumpTimeout(int64_t{1} << 60), 24h);
}

}  // namespace
}  // namespace hub::database::manager
