/*
 * Boots a BootManager in a temporary directory and checks how services get their database handles
 * and what becomes of these when the hub stops. The tests add Probe services whose lambdas record
 * results in local variables of the test. BootAndStop then runs the whole life cycle, from
 * construction to the stop on SIGTERM, and the recorded values are checked after it, together with
 * the log and the database files left on disk.
 */
#include "hub/runtime/database/manager/service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "common/testing/tempdir.hpp"
#include "hub/runtime/bootstrap/boot_manager.hpp"
#include "hub/runtime/bootstrap/service_root.hpp"
#include "hub/runtime/database/manager/manager.hpp"

namespace hub::database::manager {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

struct Note {
  int64_t ID = 0;
  std::string Text;
};
void DescribeRecord(RecordDesc<Note>& d) {
  d.Table("notes");
  // The database generates the key, and an insert writes it back into ID: the first row gives 1.
  d.Column("id", &Note::ID, kPrimaryKey | kAutoIncrement);
  d.Column("text", &Note::Text);
}

// A service that runs the test's code at construction and at start.
class Probe final : public bootstrap::Service {
 public:
  explicit Probe(std::function<void()> onStart) : onStart_(std::move(onStart)) {}
  std::expected<void, std::string> Start() override {
    // Meta passes an empty function when a test has nothing to do at start, and calling an empty
    // std::function would throw.
    if (onStart_) onStart_();
    return {};
  }
  std::expected<void, std::string> Stop() override { return {}; }

 private:
  std::function<void()> onStart_;
};

class DatabaseServiceTest : public ::testing::Test {
 protected:
  // The signals are blocked before the boot so that threads started later inherit the mask. The
  // SIGTERM of BootAndStop then stays pending until it is waited for, instead of killing the test
  // process.
  void SetUp() override {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    ::setenv("KELDPATH", root_.path().c_str(), 1);
    // The root directory is in the environment before this call, since the tests expect the hub's
    // files below it.
    env::Init();
    logging::Init();
    boot_ = std::make_unique<bootstrap::BootManager>();
    boot_->SetLogo("testsys", "");
  }

  // Makes a service entry whose factory runs `atNew` with the service's root and then builds a
  // Probe that runs `atStart`. The lambda holds copies of both functions, because the boot calls
  // it long after Meta has returned.
  bootstrap::ServiceMeta Meta(std::string name, std::function<void(const bootstrap::ServiceRootPtr&)> atNew,
                              std::function<void()> atStart = {}) {
    return bootstrap::ServiceMeta{
        name, [atNew, atStart](const bootstrap::ServiceRootPtr& root) -> bootstrap::ServicePtr {
          if (atNew) atNew(root);
          return std::make_shared<Probe>(atStart);
        }};
  }

  void BootAndStop() {
    // Boot blocks this thread, so a second one polls the state every 5 ms and sends SIGTERM once
    // it is "ready". If Boot returns early with an error, the jthread destructor requests a stop
    // and joins, which ends the loop without a signal.
    std::jthread sender([this](std::stop_token stop) {
      while (!stop.stop_requested() && boot_->GetState().second != "ready") std::this_thread::sleep_for(5ms);
      if (!stop.stop_requested()) ::kill(::getpid(), SIGTERM);
    });
    ASSERT_TRUE(boot_->Boot().has_value());
  }

  std::string Log() const { return common::testing::ReadFile(logging::LogFilePath()); }

  common::testing::TempDir root_;
  std::unique_ptr<bootstrap::BootManager> boot_;
};

// Follows four services through one run: `early` asks for a handle too soon, `database` exports
// the manager, `notes` has a migration and `devicemgr` has none.
TEST_F(DatabaseServiceTest, ServicesGetOneHandleEachAndTheirDatabasesCloseWhenTheHubStops) {
  fs::create_directories(root_ / "default/runtime/notes/dbmigration/sqlite");
  common::testing::WriteFile(
      root_ / "default/runtime/notes/dbmigration/sqlite/1_notes.up.sql",
      "CREATE TABLE notes (id INTEGER PRIMARY KEY AUTOINCREMENT, text TEXT NOT NULL);");

  // The lambdas below capture these by reference. They stay valid because BootAndStop returns only
  // after the run is over.
  std::shared_ptr<ServiceDB> early, earlyLater, notes, notesAgain, devices;
  OrmPtr ormBeforeCreate, notesOrm, devicesOrm;
  std::expected<void, std::string> createBefore, created, inserted, moduleCreated, devicesFind;
  Note note{.Text = "first"};
  std::map<std::string, InfoDatabase> registry;

  boot_->AddModules({
      bootstrap::Module{
          .Name = "runtime",
          .ConfMap = R"({"runtime":{"database":{"driver":"sqlite"}}})",
          .Services = {Meta("early",
                            [&](const bootstrap::ServiceRootPtr& root) {
                              early = root->GetServiceDB();  // before `database` exported its manager
                              // `root` is captured by value, since the reference parameter is gone
                              // when the post-start function runs. By then the manager is
                              // exported, and both databases are in the registry.
                              boot_->RegisterPostStartFunc("late",
                                                           [&, root]() -> std::expected<void, std::string> {
                                                             earlyLater = root->GetServiceDB();
                                                             registry = CurrentManager()->GetAllDBsInfo();
                                                             return {};
                                                           });
                            }),
                       bootstrap::ServiceMeta{"database", New},
                       Meta(
                           "notes",
                           [&](const bootstrap::ServiceRootPtr& root) {
                             notes = root->GetServiceDB();
                             notesAgain = root->GetServiceDB();
                             ormBeforeCreate = notes->DBOrm();
                             // No database is open yet, so this insert must fail and leave no row
                             // behind; the same note is inserted again after CreateServiceDB.
                             createBefore = notes->Create(note);
                             created = notes->CreateServiceDB();
                             notesOrm = notes->DBOrm();
                             inserted = notes->Create(note);
                           },
                           [&] {
                             // The handle got at construction must still work at start. This row
                             // is the second of the two counted at the end.
                             Note second{.Text = "second"};
                             (void)notes->Create(second);
                           })}},
      bootstrap::Module{.Name = "devicemgr",
                        .Services = {Meta("devicemgr",
                                          [&](const bootstrap::ServiceRootPtr& root) {
                                            devices = root->GetServiceDB();
                                            // The test writes no migration folder for this module,
                                            // so the call opens the database and then fails.
                                            moduleCreated = devices->CreateModuleDB();
                                            devicesOrm = devices->DBOrm();
                                            Note n;
                                            // The failed migration leaves the handle itself
                                            // unusable, although DBOrm already gives the open
                                            // database.
                                            devicesFind = devices->FindFirst(n);
                                          })}},
  });
  BootAndStop();

  EXPECT_EQ(early, nullptr);
  EXPECT_THAT(Log(), HasSubstr("failed to get db manager: interface not found"));
  EXPECT_THAT(Log(), HasSubstr("  service=runtime.early"));
  EXPECT_NE(earlyLater, nullptr) << "a later call tries again";
  // `database` is the second of the three services in the module runtime.
  EXPECT_THAT(Log(), HasSubstr(">> SERVICE:database(2/3) is providing"));
  EXPECT_THAT(Log(), HasSubstr(" ready  service=runtime.database\n"));

  ASSERT_NE(notes, nullptr);
  // Repeated calls on one root give the same handle, not a second one for the same database.
  EXPECT_EQ(notes, notesAgain);
  EXPECT_EQ(ormBeforeCreate, nullptr);
  EXPECT_EQ(createBefore.error(), "db client not init");
  ASSERT_TRUE(created.has_value()) << created.error();
  ASSERT_TRUE(inserted.has_value()) << inserted.error();
  EXPECT_EQ(note.ID, 1);
  EXPECT_EQ(notes->GetDBType(), "sqlite");

  ASSERT_FALSE(moduleCreated.has_value());
  EXPECT_EQ(moduleCreated.error(), "failed to apply migrations: migrations directory not found: " +
                                       (root_ / "default/devicemgr/dbmigration/sqlite").string());
  EXPECT_NE(devicesOrm, nullptr) << "the database is open and registered although its migrations failed";
  EXPECT_EQ(devicesFind.error(), "db client not init");

  struct stat st {};
  // The directory is made by New, not by the test. The mask 0777 drops the file type bits, so only
  // the permissions are compared.
  ASSERT_EQ(::stat((root_ / "conf/runtime/database").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_TRUE(fs::exists(root_ / "conf/runtime/database/sqlite/runtime/notes.db"));
  EXPECT_TRUE(fs::exists(root_ / "conf/runtime/database/sqlite/devicemgr/devicemgr.db"));

  // `early` got a handle in the end but created no database with it, so only `notes` and
  // `devicemgr` are registered.
  ASSERT_EQ(registry.size(), 2u);
  EXPECT_EQ(registry.at("notes").Type, "service");
  EXPECT_EQ(registry.at("notes").PathName,
            (root_ / "conf/runtime/database/sqlite/runtime/notes.db").string());
  // The version is the number that starts the migration's file name: 1_notes.up.sql gives 1.
  // `devicemgr` applied none and stays at 0.
  EXPECT_EQ(registry.at("notes").LastMigratedVersion, 1);
  EXPECT_TRUE(registry.at("notes").LastMigratedApplied);
  EXPECT_EQ(registry.at("devicemgr").Type, "module");
  EXPECT_EQ(registry.at("devicemgr").LastMigratedVersion, 0);

  // The stop closed every database and emptied the registry.
  EXPECT_TRUE(CurrentManager()->GetAllDBsInfo().empty());
  // The test still holds this pointer, so the object outlives the registry entry, but the
  // connection behind it must be closed.
  EXPECT_EQ(notesOrm->Exec("SELECT 1").error(), "sql: database is closed");
  EXPECT_EQ(notes->Create(note).error(), "sql: database is closed");
  // A fresh connection proves that the rows reached the disk: "first" and "second", and nothing
  // from the two rejected inserts.
  auto reopened = Orm::Open("sqlite", (root_ / "conf/runtime/database/sqlite/runtime/notes.db").string());
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ((*reopened)->Query<std::string>("SELECT text FROM notes ORDER BY id")->size(), 2u);
}

// Covers both ways to have no manager: the service is disabled in the module table, or it exists
// with a null manager.
TEST_F(DatabaseServiceTest, WithoutTheDatabaseServiceThereIsNoHandle) {
  std::shared_ptr<ServiceDB> handle;
  std::optional<bootstrap::Constructor> exported;
  boot_->AddModule(bootstrap::Module{
      .Name = "runtime",
      .Services = {bootstrap::ServiceMeta{.Name = "database", .NewFunc = New, .Disable = true},
                   Meta("user", [&](const bootstrap::ServiceRootPtr& root) {
                     handle = root->GetServiceDB();
                     // A database service whose manager could not be made.
                     Service orphan(root, nullptr);
                     // Without a manager there is nothing to export, yet start and stop must
                     // succeed so that the other services can run.
                     exported = orphan.Export();
                     EXPECT_TRUE(orphan.Start().has_value());
                     EXPECT_TRUE(orphan.Stop().has_value());
                   })}});
  BootAndStop();
  EXPECT_EQ(handle, nullptr);
  EXPECT_FALSE(exported.has_value());
  EXPECT_THAT(Log(), HasSubstr("[ERRO] "));
  EXPECT_THAT(Log(), HasSubstr("failed to get db manager: interface not found"));
}

}  // namespace
}  // namespace hub::database::manager
