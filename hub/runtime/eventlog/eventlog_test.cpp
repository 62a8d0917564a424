/*
 * Drives the event log in process, against a real SQLite database in a temporary directory and a
 * clock that moves when a test moves it. Events go in through direct calls or the bus callbacks
 * and come back through queries, the live hub or the log file. Adding an event returns once it is
 * stored, so tests query right after it; events from the bus are queued and need Sync first. No
 * bus is attached unless a test sets one. Most expectations rest on ids, which start at 1 and
 * follow the order of storing.
 */
#include "hub/runtime/eventlog/eventlog.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/mqtt/broker.hpp"
#include "common/testing/daemon.hpp"
#include "common/testing/tempdir.hpp"
#include "hub/runtime/database/dbclient/service_db.hpp"
#include "hub/runtime/database/manager/scheduler/scheduler.hpp"
#include "hub/runtime/database/manager/sqlite_db.hpp"
#include "hub/runtime/env/env.hpp"

namespace hub::eventlog {
namespace {

using namespace std::chrono;
using common::testing::ReadFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// A real eventMgr database (the shipped migrations) under a clock the test moves.
class EventLogTest : public ::testing::Test {
 protected:
  // The environment is set before env::Init and logging::Init, so both work inside the temporary
  // tree. The scheduler runs before the database manager gets it, and the database exists before
  // the event log does.
  void SetUp() override {
    ::setenv("KELDPATH", root_.path().c_str(), 1);
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    env::Init();
    logging::Init();
    sr_ = std::make_shared<database::scheduler::Scheduler>(logging::New());
    ASSERT_TRUE(sr_->Start());
    manager_ = std::make_shared<database::manager::SQLiteDb>((root_ / "db").string(), sr_);
    db_ = database::dbclient::NewServiceDB("runtime", "eventMgr", manager_,
                                           common::testing::SourcePath("hub/default/runtime").string());
    auto created = db_->CreateServiceDB();
    ASSERT_TRUE(created) << created.error();
    // The callback answers the same number for whatever path it is given, so what the settings
    // derive from it doesn't depend on the machine.
    settings_ =
        std::make_shared<Settings>(root_ / "conf/eventlog.json", root_.path(), logging::New(),
                                   [](const std::filesystem::path&) { return uint64_t{1'000'000'000}; });
    // The clock reads now_ through `this`. core_ is the last member and is destroyed first, so
    // now_ is still there while it winds down.
    core_ = std::make_shared<EventLog>(
        EventLog::Deps{.logger = logging::New(),
                       .confLogger = logging::NewWithField("origin", "eventlogConf"),
                       .settings = settings_,
                       .now = [this] { return now_; }});
    settings_->Init();
    core_->SetDB(db_);
  }
  // Rotation is switched off and the scheduler stopped before the databases close; in another
  // order a scheduled check could meet a closed database.
  void TearDown() override {
    (void)db_->DisableDBRotate();
    sr_->Stop();
    (void)manager_->CloseAllServiceDBs();
  }

  // Passes a list even when it is empty, never nullopt; tests of a missing list call AddEventlog
  // themselves. Returns null after recording a failure.
  events::LogPtr Add(int64_t code, std::vector<std::string> vars, std::string source = "src") {
    auto added = core_->AddEventlog(code, source, "192.0.2.1", std::move(vars));
    EXPECT_TRUE(added) << added.error();
    return added ? *added : nullptr;
  }
  // Keeps the order of the result, so comparisons check sorting as well as filtering. A failed
  // query is recorded and gives an empty list.
  std::vector<uint64_t> Ids(const events::Criteria& c) {
    auto found = core_->FindEventlog(c);
    EXPECT_TRUE(found) << found.error();
    std::vector<uint64_t> ids;
    if (found) {
      for (const auto& l : found->logs) ids.push_back(l.ID);
    }
    return ids;
  }
  // Reads the whole file again on each call, so lines from earlier steps of a test are still in
  // it.
  std::string Log() const { return ReadFile(logging::LogFilePath()); }

  common::testing::TempDir root_;
  system_clock::time_point now_ = sys_days{2024y / 3 / 5} + 7h;
  std::shared_ptr<database::scheduler::Scheduler> sr_;
  std::shared_ptr<database::manager::SQLiteDb> manager_;
  std::shared_ptr<database::ServiceDB> db_;
  std::shared_ptr<Settings> settings_;
  std::shared_ptr<EventLog> core_;
};

TEST_F(EventLogTest, FormsEventsFromTheCatalogue) {
  auto log = Add(10004, {"bob"});
  ASSERT_TRUE(log);
  EXPECT_EQ(log->ID, 1u);
  EXPECT_EQ(log->Message, "Account bob be created.");
  EXPECT_EQ(log->Severity, "inform");
  EXPECT_EQ(log->Timestamp, now_);
  EXPECT_EQ(Add(10009, {})->Message, "Login fail.");
  // The "%" inside a value is ordinary text: "80%" is put in as it is and isn't taken for another
  // marker.
  EXPECT_EQ(Add(3010014, {"7", "80%"})->Message, "The port traffic utilization of port 7 is over 80%.");

  // The number of values must equal the number of markers. Code 10001 has one, so none (a missing
  // list counts as zero) and two both fail; 10009 has none, so one is too many.
  EXPECT_EQ(core_->AddEventlog(10001, "", "", std::nullopt).error(),
            "variables count mismatch with message format");
  EXPECT_EQ(core_->AddEventlog(10001, "", "", std::vector<std::string>{"a", "b"}).error(),
            "variables count mismatch with message format");
  EXPECT_EQ(core_->AddEventlog(10009, "", "", std::vector<std::string>{"x"}).error(),
            "variables count mismatch with message format");
  EXPECT_EQ(core_->AddEventlog(4242, "", "", std::nullopt).error(), "the event log is not in profiles");
}

// The first event shows that its values survive storage. The second was stored with an empty list,
// which comes back as one empty text.
TEST_F(EventLogTest, StoredEventsReadBackWithTheirVariablesAndLocalTime) {
  Add(10004, {"bob"});
  Add(10009, {});
  auto found = core_->FindEventlog({.Descending = false});
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->logs.size(), 2u);
  EXPECT_EQ(found->total, 2);
  EXPECT_EQ(found->logs[0].Variables, std::vector<std::string>{"bob"});
  EXPECT_EQ(found->logs[1].Variables, std::vector<std::string>{""}) << "an empty text splits into one item";
  EXPECT_EQ(
      events::EncodeLog(found->logs[0]),
      R"({"id":1,"timestamp":"2024-03-05T07:00:00Z","message":"Account bob be created.","severity":"inform",)"
      R"("code":10004,"source":"src","sourceIp":"192.0.2.1","variables":["bob"]})");
}

TEST_F(EventLogTest, FiltersOrderAndPaging) {
  // Pass i stores id 2i+1 (10004, inform) and id 2i+2 (10010, critical). Odd ids up to 5 are
  // therefore inform and even ones critical. The clock moves before each event, so no two share a
  // time stamp.
  for (int i = 0; i < 3; ++i) {
    now_ += 1s;
    Add(10004, {"u" + std::to_string(i)}, "auth");  // ids 1..3, inform
    now_ += 1s;
    Add(10010, {"u" + std::to_string(i)}, "auth");  // ids 4..6 interleaved: critical
  }
  now_ += 1s;
  Add(3010057, {}, "switch");  // warning, id 7
  // ids in time order: 1,2,3,4,5,6 were added as 10004,10010,10004,10010,...
  EXPECT_EQ(Ids({}), (std::vector<uint64_t>{7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(Ids({.Descending = false}), (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7}));
  // Category 10000 covers both 10004 and 10010 but not 3010057, so id 7 is missing.
  EXPECT_EQ(Ids({.Categories = {10000}}), (std::vector<uint64_t>{6, 5, 4, 3, 2, 1}));
  // Severity and category must both match, which leaves the even ids.
  EXPECT_EQ(Ids({.Severities = {"critical"}, .Categories = {10000}}), (std::vector<uint64_t>{6, 4, 2}));
  // Names and categories widen each other instead: id 7 matches by name and the other six by
  // category.
  EXPECT_EQ(Ids({.Names = {3010057}, .Categories = {10000}}).size(), 7u);
  EXPECT_EQ(Ids({.Sources = {"switch"}}), (std::vector<uint64_t>{7}));
  // A message matches if it contains one of the texts: "u1" is in ids 3 and 4, "Spanning" in id 7.
  EXPECT_EQ(Ids({.Messages = {"u1", "Spanning"}}), (std::vector<uint64_t>{7, 4, 3}));
  EXPECT_EQ(Ids({.Messages = {"%"}}).size(), 7u) << "LIKE patterns keep their meaning";
  // Newest first, the offset skips 7 and 6 and the limit takes 5 and 4.
  EXPECT_EQ(Ids({.Offset = 2, .Limit = 2}), (std::vector<uint64_t>{5, 4}));
  EXPECT_EQ(Ids({.Offset = 20, .Limit = 0}).size(), 7u) << "no limit means nothing skipped";
  // Severities sort as text: critical, inform, warning. Within equal values the newest comes
  // first, even though the order asked for is ascending; the same holds for name and category
  // below.
  EXPECT_EQ(Ids({.OrderBy = "severity", .Descending = false}), (std::vector<uint64_t>{6, 4, 2, 5, 3, 1, 7}));
  EXPECT_EQ(Ids({.OrderBy = "name"}), (std::vector<uint64_t>{7, 6, 4, 2, 5, 3, 1}));
  EXPECT_EQ(Ids({.OrderBy = "category", .Descending = false}), (std::vector<uint64_t>{6, 5, 4, 3, 2, 1, 7}));
  EXPECT_EQ(Ids({.OrderBy = "id", .Descending = false}), (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7}));
  auto paged = core_->FindEventlog({.Offset = 0, .Limit = 3});
  // The total counts all matches, not those on the page.
  EXPECT_EQ(paged->total, 7);
  EXPECT_EQ(paged->logs.size(), 3u);

  auto bound = now_;
  now_ += 1s;
  Add(10009, {});
  // The bound equals the time of id 7, which is still included; id 8 is one second later and stays
  // out.
  EXPECT_EQ(Ids({.CreatedAfter = bound}).front(), 7u) << "events stored after the first page stay out";
  // The earliest possible time is a real bound that excludes everything, not a sign for "no
  // bound".
  EXPECT_TRUE(Ids({.CreatedAfter = system_clock::time_point::min()}).empty());
}

TEST_F(EventLogTest, BusIntakeStoresAnnouncesAndDropsBadInput) {
  // The broker is handed to the client as its inline server, so announcements reach the subscriber
  // within the process.
  auto broker = std::make_shared<common::mqtt::Broker>(common::mqtt::BrokerOptions{.listen_address = ""});
  auto bus = ipc::New(logging::New(), ipc::Conf{.InlineServer = broker});
  core_->SetBus(bus);
  std::vector<std::string> announced;
  bus->Subscribe("events/log/#", [&](std::string_view topic, const ipc::Payload& p) {
    announced.push_back(std::string(topic) + " " + std::string(p.text()));
  });
  core_->OnRaw("events/raw/10008",
               ipc::Payload::Copy(R"({"code":10008,"source":"auth","variables":["amy"]})"));
  core_->Sync();  // the intake stores and announces on a task of its own
  ASSERT_THAT(announced,
              ElementsAre(R"(events/log/10008 {"id":1,"timestamp":"2024-03-05T07:00:00Z",)"
                          R"("message":"Account amy login success.","severity":"inform","code":10008,)"
                          R"("source":"auth","sourceIp":"","variables":["amy"]})"));
  // Five inputs, each refused for a different reason: bad JSON, a code of the wrong type, an
  // unknown code, a missing value and excess size. OnRaw refuses them before they are queued, so
  // no Sync is needed before the checks.
  core_->OnRaw("events/raw/x", ipc::Payload::Copy("{not json"));
  core_->OnRaw("events/raw/1", ipc::Payload::Copy(R"({"code":"1"})"));
  core_->OnRaw("events/raw/77", ipc::Payload::Copy(R"({"code":77})"));
  core_->OnRaw("events/raw/10001", ipc::Payload::Copy(R"({"code":10001})"));
  // One byte over the limit of 65536. The log names the size and not a JSON error, so the length
  // is checked before the text is parsed.
  core_->OnRaw("events/raw/10009", ipc::Payload::Copy(std::string(kMaxPayload + 1, ' ')));
  EXPECT_EQ(announced.size(), 1u);
  std::string log = Log();
  EXPECT_THAT(log, HasSubstr("[WARN] "));
  EXPECT_THAT(log, HasSubstr("unmarshal eventlog entry failed: invalid character in JSON text"));
  EXPECT_THAT(
      log, HasSubstr(
               "unmarshal eventlog entry failed: json: cannot unmarshal string into field code of type int"));
  EXPECT_THAT(log, HasSubstr("add eventlog entry failed: the event log is not in profiles"));
  EXPECT_THAT(log, HasSubstr("add eventlog entry failed: variables count mismatch with message format"));
  EXPECT_THAT(log, HasSubstr("unmarshal eventlog entry failed: payload of 65537 bytes is over 65536"));
  EXPECT_THAT(log, HasSubstr("[Eventlog-Ipc] received from 10008, payload: {"));
  EXPECT_EQ(Ids({}).size(), 1u);
}

TEST_F(EventLogTest, CatalogueEntriesFromTheBusAllOrNothing) {
  // 10001 is already in the catalogue, and that clash also keeps out 90001, which would have been
  // accepted on its own, as the second call shows.
  core_->OnProfile(ipc::Payload::Copy(R"({"90001":{"severity":"warning"},"10001":{"severity":"inform"}})"));
  EXPECT_THAT(Log(), HasSubstr("[ERRO] "));
  EXPECT_THAT(Log(), HasSubstr("profile key 10001 already exists"));
  EXPECT_FALSE(core_->Catalogue().Find(90001));
  core_->OnProfile(ipc::Payload::Copy(R"({"90001":{"severity":"warning"}})"));
  // The entry has no message, so the text is empty and has no markers; a missing list of values
  // therefore fits.
  auto added = core_->AddEventlog(90001, "x", "", std::nullopt);
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ((*added)->Message, "");
  EXPECT_EQ((*added)->Severity, "warning");
  core_->OnProfile(ipc::Payload::Copy("[]"));
  EXPECT_THAT(Log(),
              HasSubstr("unmarshal eventlog profile failed: json: cannot unmarshal array into an object"));
}

TEST_F(EventLogTest, WithoutADatabaseEverythingSaysSo) {
  core_->SetDB(nullptr);
  // 10009 needs no values, so the event forms without trouble and the error comes from the
  // database step.
  EXPECT_EQ(core_->AddEventlog(10009, "", "", std::nullopt).error(), "db is not ready");
  EXPECT_EQ(core_->FindEventlog({}).error(), "db is not ready");
  EXPECT_EQ(core_->TimeToLiveRotate().error(), "db not init yet");
  EXPECT_EQ(core_->RotateHandler(1, 1).error(), "db not init yet");
}

TEST_F(EventLogTest, AFailingQueryIsAnErrorNotAnEmptyList) {
  Add(10009, {});
  // Takes the table away under the open database, so the query itself fails; the database's own
  // error text must reach the caller.
  ASSERT_TRUE(db_->DBOrm()->Exec(R"(ALTER TABLE "logs" RENAME TO "gone")"));
  auto found = core_->FindEventlog({});
  ASSERT_FALSE(found);
  EXPECT_THAT(found.error(), HasSubstr("no such table"));
}

TEST_F(EventLogTest, NewEventsGoToTheLiveHub) {
  auto reader = std::make_shared<streamhub::HubClient>(events::Criteria{.Severities = {"critical"}});
  core_->Hub().Register(reader);
  core_->Hub().Run();
  // The reader accepts critical events, so this inform event passes it by and the first one it
  // gets is id 2.
  Add(10004, {"a"});
  Add(10009, {});
  auto next = reader->Wait({}, 5s);
  ASSERT_EQ(next.status, streamhub::HubClient::Status::Event);
  EXPECT_EQ(next.event->ID, 2u);
  core_->Hub().Stop();
}

// The default time-to-live is 7 days. With now at 13 March 07:00 the cut-off is 6 March 07:00,
// which is exactly the time of id 2. Id 2 is deleted along with id 1, so an event right on the
// cut-off goes too.
TEST_F(EventLogTest, TimeToLiveDeletesOnlyOlderEventsAndOnlyWhenOn) {
  Add(10009, {});  // id 1, 8 days before "now"
  now_ += 24h;
  Add(10009, {});  // id 2, 7 days before
  now_ += 7 * 24h;
  Add(10009, {});  // id 3
  ASSERT_TRUE(core_->TimeToLiveRotate());
  EXPECT_EQ(Ids({}).size(), 3u) << "off by default";
  auto conf = settings_->Get();
  conf.EnableTimeToLive = true;
  ASSERT_TRUE(settings_->Set(conf));
  ASSERT_TRUE(core_->TimeToLiveRotate());
  EXPECT_EQ(Ids({}), (std::vector<uint64_t>{3}));
  EXPECT_THAT(Log(),
              HasSubstr("delete events by time-to-live before 2024-03-06T07:00:00Z  origin=eventlogConf"));
}

TEST_F(EventLogTest, RotationKeepsNinetyFivePercentOfWhatFits) {
  for (int i = 0; i < 1000; ++i) Add(10009, {});
  ASSERT_TRUE(core_->RotateHandler(100'000'000, 125'000'000));
  auto ids = Ids({.Descending = false});
  // 1000 events take 125 MB, so 800 fit into 100 MB and 95 % of those is 760, giving a delete
  // count of 240. The count is added to the smallest id, 1, and ids up to and including 241 go,
  // which leaves 759.
  ASSERT_EQ(ids.size(), 759u);
  EXPECT_EQ(ids.front(), 242u);
  EXPECT_THAT(Log(), HasSubstr("start to rotate db, delete count: 240"));
  EXPECT_THAT(Log(), HasSubstr("id <= 241 will be deleted  origin=eventlogConf"));

  // Below 95 % of the limit: the count goes negative and only the oldest goes.
  ASSERT_TRUE(core_->RotateHandler(100'000'000, 50'000'000));
  // At 50 MB about 1518 events would fit, and 95 % of that is far more than the 759 present. Id
  // 242 goes all the same.
  EXPECT_EQ(Ids({.Descending = false}).front(), 243u);
}

TEST_F(EventLogTest, RotationOfAnEmptyTableDeletesNothing) {
  ASSERT_TRUE(core_->RotateHandler(100'000'000, 125'000'000));
  EXPECT_THAT(Log(), HasSubstr("start to rotate db, delete count: 0"));
  // Ids start at 1, so the bound of 0 matches no row.
  EXPECT_THAT(Log(), HasSubstr("id <= 0 will be deleted"));
}

TEST_F(EventLogTest, SizeRotationKeepsTheFileUnderSmallLimits) {
  // 10 MB is the smallest limit the settings allow; the events are large.
  auto conf = settings_->Get();
  conf.DesiredDiskCacheSizeMB = 10;
  ASSERT_TRUE(settings_->Set(conf));
  std::string big(20000, 'x');
  // The text is nothing but a marker, so the 20000 characters are stored twice, as message and as
  // value: about 40 KB an event and some 24 MB for 600, well over the limit of 10 MB.
  ASSERT_TRUE(core_->Catalogue().AddAll({{99999, {"inform", "%v"}}}));
  for (int i = 0; i < 600; ++i)
    ASSERT_TRUE(core_->AddEventlog(99999, "s", "", std::vector<std::string>{big}));
  (void)db_->DBOrm()->Exec("PRAGMA wal_checkpoint(TRUNCATE)");
  auto path = root_ / "db/runtime/eventMgr.db";
  // Makes sure the file is over the limit beforehand; otherwise the check after the rotation would
  // prove nothing.
  ASSERT_GT(std::filesystem::file_size(path), 10'000'000u);
  core_->ResetDBRotate();  // the first check runs at once
  // SQLite keeps freed pages in the file, so deleting rows alone wouldn't shrink it; the file has
  // to be compacted as well.
  EXPECT_LT(std::filesystem::file_size(path), 10'000'000u);
  auto left = Ids({.Descending = false});
  ASSERT_FALSE(left.empty());
  EXPECT_GT(left.front(), 1u) << "the oldest went";
  EXPECT_EQ(left.back(), 600u) << "the newest stayed";
}

}  // namespace
}  // namespace hub::eventlog
