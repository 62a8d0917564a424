// The intake's batches on both engines: a flood from several publishers
// (bus and in-process callers) with live readers attached, a batch with one
// event the database refuses, and a stop with a batch still open.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <set>

#include "common/mqtt/broker.hpp"
#include "common/testing/daemon.hpp"
#include "common/testing/tempdir.hpp"
#include "hub/runtime/database/dbclient/dbclient.hpp"
#include "hub/runtime/database/dbclient/service_db.hpp"
#include "hub/runtime/database/manager/migrate.hpp"
#include "hub/runtime/database/manager/scheduler/scheduler.hpp"
#include "hub/runtime/database/manager/sqlite_db.hpp"
#include "hub/runtime/database/pgtest.hpp"
#include "hub/runtime/env/env.hpp"
#include "hub/runtime/eventlog/eventlog.hpp"

namespace hub::eventlog {
namespace {

using namespace std::chrono_literals;
using common::testing::ReadFile;
using ::testing::HasSubstr;
using Status = streamhub::HubClient::Status;

// A service handle over a plain connection, for the PostgreSQL runs: the
// manager of the PostgreSQL engine starts a server of its own, which the
// test server stands in for.
class ConnectionDB final : public database::ServiceDB {
 public:
  explicit ConnectionDB(database::OrmPtr orm) : client_(std::move(orm)) {}
  // The setup and rotation calls only report success: the fixture has already run the migrations
  // on this connection, and no rotation takes place in these tests.
  std::expected<void, std::string> CreateModuleDB() override { return {}; }
  std::expected<void, std::string> CreateServiceDB() override { return {}; }
  std::expected<void, std::string> DisableDBRotate() override { return {}; }
  std::expected<void, std::string> EnableDBRotate(const database::DBRotateConfig&,
                                                  database::RotateHandler) override {
    return {};
  }
  std::string GetDBType() const override { return client_.DBOrm()->Driver(); }
  database::OrmPtr DBOrm() const override { return client_.DBOrm(); }
  std::expected<void, std::string> HardDelete(std::string_view table) override {
    return client_.HardDelete(table);
  }
  std::expected<void, std::string> Transaction(const database::TransactionFunc& fn) override {
    return client_.Transaction(fn);
  }
  std::expected<void, std::string> CreateRef(const database::RecordRef& v, bool updateAll) override {
    return client_.CreateRef(v, updateAll);
  }
  std::expected<void, std::string> DeleteRef(const database::RecordRef& v) override {
    return client_.DeleteRef(v);
  }
  std::expected<void, std::string> FindFirstRef(const database::RecordRef& d,
                                                const database::Conditions& c) override {
    return client_.FindFirstRef(d, c);
  }
  std::expected<int64_t, std::string> FindInRef(const database::RecordRef& d, const database::RecordSchema& m,
                                                std::string_view column, std::span<const database::SqlArg> v,
                                                int64_t limit, int64_t offset) override {
    return client_.FindInRef(d, m, column, v, limit, offset);
  }
  std::expected<int64_t, std::string> FindRawRef(const database::RecordRef& d,
                                                 const database::RecordSchema& m, std::string_view field,
                                                 std::string_view dir, int64_t limit, int64_t offset,
                                                 std::string_view condition,
                                                 std::span<const database::SqlArg> args) override {
    return client_.FindRawRef(d, m, field, dir, limit, offset, condition, args);
  }
  std::expected<int64_t, std::string> FindbyFilterRef(const database::RecordRef& d,
                                                      const database::RecordSchema& m,
                                                      const database::Conditions& f, int64_t limit,
                                                      int64_t offset) override {
    return client_.FindbyFilterRef(d, m, f, limit, offset);
  }
  std::expected<void, std::string> SaveRef(const database::RecordRef& v) override {
    return client_.SaveRef(v);
  }
  std::expected<void, std::string> UpdatesRef(const database::RecordRef& v) override {
    return client_.UpdatesRef(v);
  }

 private:
  database::dbclient::DbClientImpl client_;
};

// A live reader on a task of its own, collecting the ids it is offered.
class Reader {
 public:
  // Registers the client before the task starts, so events that arrive before the first Wait
  // already have a registered reader.
  explicit Reader(streamhub::StreamHub& hub)
      : client_(std::make_shared<streamhub::HubClient>(events::Criteria{})) {
    hub.Register(client_);
    // The loop ends only on Closed. A Wait that returns with neither an event nor Closed simply
    // goes round again.
    task_ = std::jthread([this](std::stop_token stop) {
      while (true) {
        auto next = client_->Wait(stop, 50ms);
        if (next.status == Status::Closed) return;
        if (next.status == Status::Event) {
          std::lock_guard lock(mutex_);
          ids_.push_back(next.event->ID);
        }
      }
    });
  }
  // The ids once `n` have come (or after 20 s, whatever came).
  std::vector<uint64_t> Ids(size_t n) {
    for (int i = 0; i < 2000; ++i) {
      {
        // The lock is released before the sleep; holding it would keep the task from adding the
        // ids this loop is waiting for.
        std::lock_guard lock(mutex_);
        if (ids_.size() >= n) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    std::lock_guard lock(mutex_);
    return ids_;
  }
  bool Overrun() const { return client_->Overrun(); }

 private:
  streamhub::HubClientPtr client_;
  std::mutex mutex_;  // guards ids_
  std::vector<uint64_t> ids_;
  // Declared last so that it is destroyed first: the jthread requests a stop and joins while
  // client_, mutex_ and ids_, which the task uses, still exist.
  std::jthread task_;
};

// One stored row as the test reads it back.
struct Row {
  uint64_t id;
  std::string source;
  std::string seq;  // the one variable
  events::TimePoint at;
};

// Connects an event log to a database of the engine named by the test parameter and to an
// in-process broker. SetUp prepares everything except the event log itself; each test calls Start
// when it is ready, so it can change the database or choose the linger time first.
class BatchTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    ::setenv("KELDPATH", root_.path().c_str(), 1);
    env::Init();
    logging::Init();
    if (GetParam() == "postgres") {
      // The skip returns from SetUp at once, leaving db_, bus_ and core_ null. TearDown still runs
      // afterwards and has to cope with that.
      if (!database::pgtest::Server::ProgramsPresent()) GTEST_SKIP() << "PostgreSQL programs not installed";
      auto target = database::pgtest::EmptyDatabase("postgres", root_.path());
      ASSERT_TRUE(target) << target.error();
      auto orm = database::Orm::Open("postgres", *target);
      ASSERT_TRUE(orm) << orm.error();
      auto migrated = database::manager::RunMigrations(
          **orm, common::testing::SourcePath("hub/default/runtime/eventMgr/dbmigration/postgres"));
      ASSERT_TRUE(migrated) << migrated.error();
      db_ = std::make_shared<ConnectionDB>(*orm);
    } else {
      sr_ = std::make_shared<database::scheduler::Scheduler>(logging::New());
      manager_ = std::make_shared<database::manager::SQLiteDb>((root_ / "db").string(), sr_);
      db_ = database::dbclient::NewServiceDB("runtime", "eventMgr", manager_,
                                             common::testing::SourcePath("hub/default/runtime").string());
      auto created = db_->CreateServiceDB();
      ASSERT_TRUE(created) << created.error();
    }
    // The callback ignores its path and returns a constant, so the figure it supplies is the same
    // on any machine.
    settings_ =
        std::make_shared<Settings>(root_ / "conf/eventlog.json", root_.path(), logging::New(),
                                   [](const std::filesystem::path&) { return uint64_t{1'000'000'000}; });
    broker_ = std::make_shared<common::mqtt::Broker>(common::mqtt::BrokerOptions{.listen_address = ""});
    bus_ = ipc::New(logging::New(), ipc::Conf{.InlineServer = broker_});
    // Subscribed before the event log exists, so no announcement can come too early to be
    // recorded. A failed ASSERT in here leaves only the callback; the test body goes on.
    bus_->Subscribe("events/log/#", [this](std::string_view, const ipc::Payload& p) {
      auto log = events::DecodeLog(p.text());
      ASSERT_TRUE(log) << log.error();
      std::lock_guard lock(mutex_);
      announced_.push_back(log->ID);
    });
  }
  void TearDown() override {
    // The readers go first, since destroying one joins the task that waits on a client of the hub;
    // the event log and its hub are stopped after that.
    readers_.clear();
    // Null when SetUp skipped or failed, or when the test ended before Start.
    if (core_) {
      core_->Stop();
      core_->Hub().Stop();
    }
    // Closed only after the event log has stopped, as that still stores the open batch through
    // this database.
    if (manager_) (void)manager_->CloseAllServiceDBs();
  }

  // The event log under test, fed by the bus as the service feeds it.
  void Start(std::chrono::milliseconds linger = kBatchLinger) {
    core_ = std::make_shared<EventLog>(EventLog::Deps{.logger = logging::New(),
                                                      .confLogger = logging::New(),
                                                      .settings = settings_,
                                                      .now = {},
                                                      .batchLinger = linger});
    // The database and the bus are set before the raw subscription below, so an incoming event
    // never meets an event log that lacks them.
    core_->SetDB(db_);
    core_->SetBus(bus_);
    bus_->Subscribe("events/raw/#",
                    [weak = std::weak_ptr<EventLog>(core_)](std::string_view t, const ipc::Payload& p) {
                      // The weak pointer keeps the subscription from prolonging the event log's
                      // life; a message that comes after its release is dropped.
                      if (auto core = weak.lock()) core->OnRaw(t, p);
                    });
    core_->Hub().Run();
  }
  // The readers are held by unique_ptr, so a returned reference stays valid when the vector grows.
  Reader& AddReader() { return *readers_.emplace_back(std::make_unique<Reader>(core_->Hub())); }

  // "Account <seq> be created." from `source`, over the bus.
  void Publish(ipc::Client& bus, const std::string& source, const std::string& seq) {
    // Doubled braces are fmt's escape for single ones: source "bus" and number "1" give
    // {"code":10004,"source":"bus","variables":["1"]}. The values are inserted without JSON
    // escaping, so they must not contain quotes or backslashes.
    bus.Publish(
        "events/raw/10004",
        ipc::Payload(fmt::format(R"({{"code":10004,"source":"{}","variables":["{}"]}})", source, seq)));
  }
  // Calls the event log directly instead of going over the bus, so the caller gets the stored
  // event or the reason for its refusal.
  std::expected<events::LogPtr, std::string> Post(const std::string& source, const std::string& seq) {
    return core_->AddEventlog(10004, source, "", std::vector<std::string>{seq});
  }

  // Reads the stored events in ascending id order, which the tests take as the stored order. A
  // failed query is recorded as a test failure and gives an empty list.
  std::vector<Row> Rows() {
    auto found = core_->FindEventlog({.OrderBy = "id", .Descending = false});
    EXPECT_TRUE(found) << found.error();
    std::vector<Row> rows;
    if (!found) return rows;
    for (const auto& l : found->logs) {
      rows.push_back(Row{.id = l.ID,
                         .source = l.Source,
                         .seq = l.Variables && l.Variables->size() == 1 ? l.Variables->front() : "?",
                         .at = l.Timestamp.value_or(events::TimePoint{})});
    }
    return rows;
  }
  std::vector<uint64_t> Announced() {
    std::lock_guard lock(mutex_);
    return announced_;
  }

  common::testing::TempDir root_;
  std::shared_ptr<database::scheduler::Scheduler> sr_;
  std::shared_ptr<database::manager::SQLiteDb> manager_;
  std::shared_ptr<database::ServiceDB> db_;
  std::shared_ptr<Settings> settings_;
  std::shared_ptr<common::mqtt::Broker> broker_;
  ipc::ClientPtr bus_;
  std::shared_ptr<EventLog> core_;
  std::vector<std::unique_ptr<Reader>> readers_;
  std::mutex mutex_;  // guards announced_
  std::vector<uint64_t> announced_;
};

// Each source numbers its events from 1, so loss, duplication and reordering all show up as a
// break in that source's sequence, however the sources are interleaved.
TEST_P(BatchTest, AFloodIsStoredOnceAndEveryReaderSeesItOnceInStoredOrder) {
  Start();
  std::vector<Reader*> readers{&AddReader(), &AddReader(), &AddReader()};
  constexpr int kBusEvents = 400;
  constexpr int kPostEvents = 150;
  constexpr int kPublishers = 3;
  // What each in-process caller was told, by source and number.
  std::map<std::pair<std::string, std::string>, uint64_t> told;
  std::mutex toldMutex;
  {
    // The jthreads join at the end of this block, so all publishing calls have returned by then
    // and told can be read below without its mutex.
    std::vector<std::jthread> publishers;
    for (int p = 0; p < kPublishers; ++p) {
      // p is captured by value because the loop goes on changing it while the threads run; what is
      // captured by reference outlives them.
      publishers.emplace_back([&, p] {
        auto bus = ipc::New(logging::New(), ipc::Conf{.InlineServer = broker_});
        for (int i = 1; i <= kBusEvents; ++i) Publish(*bus, "bus" + std::to_string(p), std::to_string(i));
      });
      publishers.emplace_back([&, p] {
        const std::string source = "post" + std::to_string(p);
        for (int i = 1; i <= kPostEvents; ++i) {
          auto added = Post(source, std::to_string(i));
          // A failure ends only this publisher's thread; the missing events then show in the row
          // count.
          ASSERT_TRUE(added) << added.error();
          std::lock_guard lock(toldMutex);
          told[{source, std::to_string(i)}] = (*added)->ID;
        }
      });
    }
  }
  auto rows = Rows();  // waits for the bus events still in a batch
  // 3 * (400 + 150) = 1650 events from six sources.
  const size_t total = kPublishers * (kBusEvents + kPostEvents);
  ASSERT_EQ(rows.size(), total);

  std::map<std::string, int> last;  // source: the number seen last, in id order
  std::vector<uint64_t> ids;
  std::set<uint64_t> busIds;
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    // The counter starts at 0 and is raised before the comparison, so the first row of "bus0" must
    // carry "1" and the next "2". A gap, a repeat or a swap fails at the first row concerned.
    ASSERT_EQ(std::to_string(++last[r.source]), r.seq) << "source " << r.source << " at id " << r.id;
    if (i > 0) {
      ASSERT_GT(r.id, rows[i - 1].id);
      // Equal times are allowed, since neighbouring events may share one; only going backwards is
      // an error.
      ASSERT_GE(r.at, rows[i - 1].at) << "a later id with an earlier time at id " << r.id;
    }
    if (r.source.starts_with("post")) {
      // The id returned to the caller must be the id of the row that holds its event. The lookup
      // throws if that caller was never given one.
      EXPECT_EQ(told.at({r.source, r.seq}), r.id) << "the caller of " << r.source << " " << r.seq;
    } else {
      busIds.insert(r.id);
    }
    ids.push_back(r.id);
  }
  // The sequence check cannot notice a source that ends early, because 1 to 399 has no gap either;
  // the last number seen does.
  for (int p = 0; p < kPublishers; ++p) {
    EXPECT_EQ(last["bus" + std::to_string(p)], kBusEvents);
    EXPECT_EQ(last["post" + std::to_string(p)], kPostEvents);
  }
  for (Reader* reader : readers) {
    // Comparing whole vectors covers order, loss and duplicates at once for each reader.
    EXPECT_EQ(reader->Ids(total), ids);
    EXPECT_FALSE(reader->Overrun());
  }
  auto announced = Announced();
  EXPECT_EQ(announced.size(), busIds.size()) << "each bus event is announced once";
  // With equal sizes and equal sets, no id can have been announced twice. The order of the
  // announcements is not checked here.
  EXPECT_EQ(std::set<uint64_t>(announced.begin(), announced.end()), busIds);
}

TEST_P(BatchTest, AnEventTheDatabaseRefusesFailsAloneAndItsBatchMatesAreStored) {
  // Sources "once-..." are unique: a second event from one is refused.
  ASSERT_TRUE(db_->DBOrm()->Exec(
      R"(CREATE UNIQUE INDEX "logs_once" ON "logs" ("source") WHERE "source" LIKE 'once-%')"));
  // Bus events wait in their batch until a caller's event closes it.
  Start(30s);
  Reader& reader = AddReader();
  // Stores the first event of "once-a", so the unique index refuses the two later ones from the
  // same source.
  auto first = Post("once-a", "0");
  ASSERT_TRUE(first) << first.error();
  const std::string refused = GetParam() == "postgres" ? "duplicate key value violates unique constraint"
                                                       : "UNIQUE constraint failed: logs.source";

  // The refused event from the bus, among others; a caller's event closes
  // the batch and is stored.
  for (const char* seq : {"1", "2"}) Publish(*bus_, "bus", seq);
  // Placed between "2" and "3" so that the batch has good events on both sides of the refused one.
  Publish(*bus_, "once-a", "x");
  Publish(*bus_, "bus", "3");
  auto closer = Post("post", "4");
  ASSERT_TRUE(closer) << closer.error();
  // The refused event from a caller, the others from the bus.
  for (const char* seq : {"5", "6"}) Publish(*bus_, "bus", seq);
  // This time the refused event is the one that closes the batch. Its caller must get the
  // database's error, while "5" and "6" are still stored.
  auto bad = Post("once-a", "y");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error(), HasSubstr(refused));

  auto rows = Rows();
  std::vector<std::string> stored;
  std::vector<uint64_t> ids;
  for (const Row& r : rows) {
    stored.push_back(r.source + " " + r.seq);
    ids.push_back(r.id);
  }
  EXPECT_EQ(stored,
            (std::vector<std::string>{"once-a 0", "bus 1", "bus 2", "bus 3", "post 4", "bus 5", "bus 6"}));
  // Stops the test here if rows are missing, since the checks below index up to position 6.
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ((*closer)->ID, rows[4].id);
  EXPECT_EQ(reader.Ids(rows.size()), ids) << "live readers get the stored events only, in order";
  // Positions 1, 2, 3, 5 and 6 are the bus events. Positions 0 and 4 came from in-process callers,
  // which get their result directly, and are not announced on the bus.
  EXPECT_EQ(Announced(), (std::vector<uint64_t>{ids[1], ids[2], ids[3], ids[5], ids[6]}));
  // The event refused on the bus has no caller to tell, so its error has to appear in the log.
  auto log = ReadFile(logging::LogFilePath());
  auto warned = log.find("add eventlog entry failed: ");
  ASSERT_NE(warned, std::string::npos) << log;
  // Cuts out the rest of the warning's line, so the database's message must stand in that same
  // line and not just somewhere in the log.
  EXPECT_THAT(log.substr(warned, log.find('\n', warned) - warned), HasSubstr(refused));
}

// Three bus events wait in a batch that would stay open for 30 s; Stop has to store and hand them
// out well before that.
TEST_P(BatchTest, StopStoresTheOpenBatchWithoutWaitingForItToClose) {
  Start(30s);
  Reader& reader = AddReader();
  for (int i = 1; i <= 3; ++i) Publish(*bus_, "bus", std::to_string(i));
  // Run on another thread so that a slow stop shows as a failed assertion after 10 s. The future's
  // destructor still waits for Stop to return. TearDown calls Stop again, so a second call has to
  // be harmless.
  auto stopped = std::async(std::launch::async, [&] { core_->Stop(); });
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready) << "the stop waited for the batch to close";
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 3u);
  std::vector<uint64_t> ids{rows[0].id, rows[1].id, rows[2].id};
  // The events stored during the stop must still reach the live reader and the bus, in stored
  // order.
  EXPECT_EQ(reader.Ids(3), ids);
  EXPECT_EQ(Announced(), ids);
  EXPECT_EQ(Post("bus", "4").error(), "the event log is stopped");
}

// Runs each test once per name. SetUp compares the name with "postgres" only, so a different name
// would take the SQLite branch.
INSTANTIATE_TEST_SUITE_P(Engines, BatchTest, ::testing::Values("sqlite", "postgres"));

}  // namespace
}  // namespace hub::eventlog
