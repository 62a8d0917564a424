/*
 * Checks the database client on sqlite and postgres, looking at the returned values and at the
 * rows left behind. The parameterised fixture gives each test an empty database with the tables
 * devices and settings, and its helpers seed, count and reload rows around the call under test.
 * The record types carry hooks and descriptions that the client's typed calls use to map fields to
 * columns. Plain tests at the end cover a client without a connection, unusable descriptions and
 * the file search of NewDBClient.
 */
#include "hub/runtime/database/dbclient/dbclient.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/testing/tempdir.hpp"
#include "hub/internal/utils/stringarray.hpp"
#include "hub/runtime/database/pgtest.hpp"

namespace hub::database::dbclient {

// A record as a service would declare it, with every kind of column.
struct Device {
  // Zero means the record has no key yet; an insert then writes the generated key back here.
  int64_t ID = 0;
  std::string Name;
  bool Online = false;
  double Load = 0;
  // An empty optional is stored as NULL, which keeps it apart from an empty string.
  std::optional<std::string> Note;
  utils::StringArray Tags;
  TimePoint SeenAt{};
  nlohmann::json Data;

  int saves = 0;  // hook calls, not columns
  int creates = 0;

  // Refuses one particular name so that a test can make any saving operation fail on demand. It
  // runs for inserts and updates alike.
  std::expected<void, std::string> BeforeSave() {
    ++saves;
    if (Name == "reject-save") return std::unexpected("save refused");
    return {};
  }
  // Runs for inserts but not for updates, which the creates counter lets the tests prove.
  std::expected<void, std::string> BeforeCreate() {
    ++creates;
    if (Name == "reject-create") return std::unexpected("create refused");
    // A default time point counts as not set. The half second shows that fractions survive the
    // trip through the column.
    if (SeenAt == TimePoint{}) SeenAt = *ParseTime("2024-01-31T23:59:59.5Z");
    return {};
  }
};

// The column names must match those in the CREATE TABLE statements of SetUp. With id marked as
// auto-increment, a record whose ID is 0 gets its number from the database.
void DescribeRecord(RecordDesc<Device>& d) {
  d.Table("devices");
  d.Column("id", &Device::ID, kPrimaryKey | kAutoIncrement);
  d.Column("name", &Device::Name);
  d.Column("online", &Device::Online);
  d.Column("load", &Device::Load);
  d.Column("note", &Device::Note);
  d.Column("tags", &Device::Tags);
  d.Column("seen_at", &Device::SeenAt);
  d.Column("data", &Device::Data);
}

// A narrower view of the same table.
struct DeviceName {
  int64_t ID = 0;
  std::string Name;
};
// Leaves out the other columns of devices, including those without a default, so the tests use
// this type for reading.
void DescribeRecord(RecordDesc<DeviceName>& d) {
  d.Table("devices");
  d.Column("id", &DeviceName::ID, kPrimaryKey);
  d.Column("name", &DeviceName::Name);
}

// A record whose key is set by the caller.
struct Setting {
  std::string Key;
  std::string Value;
  int Version = 0;
};
// The key has no auto-increment flag, so the value set by the caller is what gets stored.
void DescribeRecord(RecordDesc<Setting>& d) {
  d.Table("settings");
  d.Column("key", &Setting::Key, kPrimaryKey);
  d.Column("value", &Setting::Value);
  d.Column("version", &Setting::Version);
}

// The space in its table name makes the description unusable; no such table is created.
struct BadTable {
  int64_t ID = 0;
};
void DescribeRecord(RecordDesc<BadTable>& d) {
  d.Table("bad table");
  d.Column("id", &BadTable::ID, kPrimaryKey);
}

// Pairs auto-increment with a text key, a combination that must be refused because generated keys
// are integers.
struct TextAutoKey {
  std::string Key;
};
void DescribeRecord(RecordDesc<TextAutoKey>& d) {
  d.Table("text_keys");
  d.Column("key", &TextAutoKey::Key, kPrimaryKey | kAutoIncrement);
}

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Keeps the order of the input, so comparing the result checks the sort order as well as the
// selection.
std::vector<int64_t> Ids(const std::vector<Device>& devices) {
  std::vector<int64_t> ids;
  for (const auto& d : devices) ids.push_back(d.ID);
  return ids;
}

// The parameter is the driver name, and each TEST_P below runs once per engine.
class DbClientTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // Skipping in SetUp also skips the test body, so client_ being null at that point does no
    // harm.
    if (GetParam() == "postgres" && !pgtest::Server::ProgramsPresent()) {
      GTEST_SKIP() << "the PostgreSQL 15 server programs are not installed";
    }
    // Starting from an empty database is what lets the tests name generated ids such as 1, 2 and 3
    // outright.
    auto target = pgtest::EmptyDatabase(GetParam(), dir_.path());
    ASSERT_TRUE(target.has_value()) << target.error();
    auto orm = Orm::Open(GetParam(), *target);
    ASSERT_TRUE(orm.has_value()) << orm.error();
    orm_ = *orm;
    const bool pg = GetParam() == "postgres";
    // Both schemas have the same column names, so one record description fits either. On sqlite
    // the time and the JSON are kept as text. AUTOINCREMENT makes sqlite keep a separate counter,
    // which the HardDelete test expects to be reset.
    ASSERT_TRUE(
        orm_->Exec(pg ? "CREATE TABLE devices (id BIGSERIAL PRIMARY KEY, name TEXT NOT NULL, "
                        "online BOOLEAN NOT NULL, load DOUBLE PRECISION, note TEXT, tags TEXT, "
                        "seen_at TIMESTAMPTZ, data JSONB)"
                      : "CREATE TABLE devices (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, "
                        "online BOOLEAN NOT NULL, load REAL, note TEXT, tags TEXT, seen_at TEXT, data TEXT)")
            .has_value());
    ASSERT_TRUE(
        orm_->Exec(
                "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL, version INTEGER NOT NULL)")
            .has_value());
    // The client shares orm_ with the fixture, so raw SQL in the tests sees the same database.
    client_ = std::make_shared<DbClientImpl>(orm_);
  }

  // Devices d1..dn, online when odd, load = i.
  std::vector<Device> Seed(int n) {
    std::vector<Device> devices;
    for (int i = 1; i <= n; ++i) {
      // Note, Tags, SeenAt and Data stay unset; BeforeCreate then fills SeenAt.
      devices.push_back(Device{.Name = "d" + std::to_string(i), .Online = i % 2 == 1, .Load = double(i)});
    }
    // Create writes the ids into devices, so on a fresh database record d3 is returned with ID 3.
    // Later tests depend on this match of name and id.
    auto created = client_->Create(devices);
    EXPECT_TRUE(created.has_value()) << created.error();
    return devices;
  }

  // Counts with plain SQL instead of the client, so a fault in the client's finds cannot hide a
  // wrong count. The -1 on failure matches no expected count, which also exposes a table that has
  // vanished.
  int64_t Rows(const std::string& table) {
    auto n = orm_->Query<int64_t>("SELECT count(*) FROM " + table);
    EXPECT_TRUE(n.has_value()) << n.error();
    return n ? n->at(0) : -1;
  }

  // On failure the expectation is recorded and a default Device returned, so the caller's own
  // checks still run.
  Device Load(int64_t id) {
    Device d;
    auto found = client_->FindFirst(d, {{"id", id}});
    EXPECT_TRUE(found.has_value()) << found.error();
    return d;
  }

  // Declared first so that it is destroyed last, after client_ and orm_ have let go of the
  // database inside it.
  common::testing::TempDir dir_;
  OrmPtr orm_;
  std::shared_ptr<DBClient> client_;
};

TEST_P(DbClientTest, CreateFillsGeneratedKeysAndEveryColumnTypeComesBack) {
  // The quote and the SQL in the name come back unchanged only if the text is bound as a value.
  // The load of 0.25 is exact in binary, so it can be compared for equality.
  Device one{.Name = "it's; DROP TABLE devices; --",
             .Online = true,
             .Load = 0.25,
             .Note = "n",
             .Tags = {{"a", "b"}},
             .Data = {{"k", {1, 2}}}};
  ASSERT_TRUE(client_->Create(one).has_value());
  EXPECT_EQ(one.ID, 1);
  EXPECT_EQ(one.saves, 1);
  EXPECT_EQ(one.creates, 1);
  // Keys are given in list order and go on from the first record's 1.
  std::vector<Device> more{{.Name = "x"}, {.Name = "y"}};
  ASSERT_TRUE(client_->Create(more).has_value());
  EXPECT_THAT(Ids(more), ElementsAre(2, 3));

  Device back = Load(1);
  EXPECT_EQ(back.Name, one.Name);
  EXPECT_TRUE(back.Online);
  EXPECT_EQ(back.Load, 0.25);
  EXPECT_EQ(back.Note, "n");
  EXPECT_EQ(back.Tags, one.Tags);
  EXPECT_EQ(back.SeenAt, *ParseTime("2024-01-31T23:59:59.5Z")) << "set by BeforeCreate";
  EXPECT_EQ(back.Data, one.Data);
  // Record x left Note and Data unset, and both must come back as absent and not as empty text or
  // an empty object.
  Device empty = Load(2);
  EXPECT_FALSE(empty.Note.has_value());
  EXPECT_TRUE(empty.Data.is_null());
  EXPECT_EQ(Rows("devices"), 3);

  // An empty list is an error for Create and not a silent success.
  std::vector<Device> none;
  EXPECT_EQ(client_->Create(none).error(), "empty slice found");
}

// All cases run against the same database holding the single row d1, so each must leave it
// untouched for the next one to be meaningful.
TEST_P(DbClientTest, AFailingHookFailsTheOperationBeforeAnythingIsWritten) {
  Seed(1);
  struct Case {
    std::string what;
    std::function<std::expected<void, std::string>()> op;
    std::string error;
  } cases[] = {
      {"Create",
       [&] {
         Device d{.Name = "reject-save"};
         return client_->Create(d);
       },
       "save refused"},
      {"Create runs BeforeCreate",
       [&] {
         Device d{.Name = "reject-create"};
         return client_->Create(d);
       },
       "create refused"},
      {"Create of a list with one refused",
       [&] {
         // The first record passes its hooks, yet it must not be stored when the second is
         // refused.
         std::vector<Device> ds{{.Name = "fine"}, {.Name = "reject-create"}};
         return client_->Create(ds);
       },
       "create refused"},
      {"CreateUpdateAll",
       [&] {
         Device d{.ID = 1, .Name = "reject-save"};
         return client_->CreateUpdateAll(d);
       },
       "save refused"},
      {"Save of a new record",
       [&] {
         // Without an ID, Save takes the insert path and so reaches BeforeCreate.
         Device d{.Name = "reject-create"};
         return client_->Save(d);
       },
       "create refused"},
      {"Save of a stored record",
       [&] {
         // The stored ID 1 leads Save to an update, where BeforeSave does the refusing.
         Device d{.ID = 1, .Name = "reject-save"};
         return client_->Save(d);
       },
       "save refused"},
      {"Updates",
       [&] {
         Device d{.ID = 1, .Name = "reject-save"};
         return client_->Updates(d);
       },
       "save refused"},
      {"Transaction Create",
       [&] {
         return client_->Transaction([](DBTransaction& tx) {
           Device d{.Name = "reject-create"};
           return tx.Create(d);
         });
       },
       "create refused"},
      {"Transaction FirstOrCreate",
       [&] {
         return client_->Transaction([](DBTransaction& tx) {
           // No row has key 77, so FirstOrCreate has to insert and the hook gets its chance to
           // refuse.
           Device d{.ID = 77, .Name = "reject-save"};
           return tx.FirstOrCreate(d);
         });
       },
       "save refused"},
  };
  for (auto& c : cases) {
    auto result = c.op();
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_EQ(result.error(), c.error) << c.what;
    // One row named d1 shows both that nothing was added and that the stored row was not changed.
    EXPECT_EQ(Rows("devices"), 1) << c.what;
    EXPECT_EQ(Load(1).Name, "d1") << c.what;
  }
}

// Updates does not insert, so BeforeCreate has no place in it and creates stays 0.
TEST_P(DbClientTest, UpdatesRunsOnlyBeforeSave) {
  Seed(1);
  Device d{.ID = 1, .Name = "renamed"};
  ASSERT_TRUE(client_->Updates(d).has_value());
  EXPECT_EQ(d.saves, 1);
  EXPECT_EQ(d.creates, 0);
}

TEST_P(DbClientTest, CreateUpdateAllOverwritesEveryOtherColumnOfExistingRows) {
  Seed(2);
  // The batch mixes a key that exists with a record that has none, so a single call must overwrite
  // one row and insert another.
  std::vector<Device> batch{{.ID = 1, .Name = "one", .Online = false, .Load = 0, .Note = std::nullopt},
                            {.Name = "new"}};
  ASSERT_TRUE(client_->CreateUpdateAll(batch).has_value());
  // The new record gets 3 because Seed has used 1 and 2.
  EXPECT_THAT(Ids(batch), ElementsAre(1, 3));
  Device one = Load(1);
  EXPECT_EQ(one.Name, "one");
  EXPECT_FALSE(one.Online) << "zero values are written too";
  EXPECT_EQ(one.Load, 0);
  EXPECT_EQ(Load(2).Name, "d2");
  EXPECT_EQ(Rows("devices"), 3);

  // The same upsert on a key chosen by the caller: the second call meets the row of the first, and
  // Version drops from 1 to 0 instead of being passed over as a zero value.
  Setting s{.Key = "mode", .Value = "a", .Version = 1};
  ASSERT_TRUE(client_->CreateUpdateAll(s).has_value());
  s.Value = "b";
  s.Version = 0;
  ASSERT_TRUE(client_->CreateUpdateAll(s).has_value());
  Setting back;
  ASSERT_TRUE(client_->FindFirst(back, {{"key", "mode"}}).has_value());
  EXPECT_EQ(back.Value, "b");
  EXPECT_EQ(back.Version, 0);
  EXPECT_EQ(Rows("settings"), 1);
}

TEST_P(DbClientTest, SaveInsertsNewRecordsAndWritesEveryColumnOfStoredOnes) {
  Device d{.Name = "a", .Online = true, .Load = 2, .Note = "x"};
  ASSERT_TRUE(client_->Save(d).has_value());
  EXPECT_EQ(d.ID, 1);
  EXPECT_EQ(d.creates, 1);
  // Every changed field now holds its zero value, which Save must write; Updates would leave these
  // columns alone.
  d.Online = false;
  d.Load = 0;
  d.Note.reset();
  ASSERT_TRUE(client_->Save(d).has_value());
  EXPECT_EQ(d.creates, 1) << "an update creates nothing";
  Device back = Load(1);
  EXPECT_FALSE(back.Online);
  EXPECT_EQ(back.Load, 0);
  EXPECT_FALSE(back.Note.has_value());

  // A key that is set does not prove the row exists. Here Save inserts under the given key 50 and
  // runs BeforeCreate.
  Device missing{.ID = 50, .Name = "fifty"};
  ASSERT_TRUE(client_->Save(missing).has_value());
  EXPECT_EQ(Load(50).Name, "fifty") << "a key without its row is inserted";
  EXPECT_EQ(missing.creates, 1);

  std::vector<Device> list{{.ID = 1, .Name = "a2"}, {.Name = "b"}};
  ASSERT_TRUE(client_->Save(list).has_value());
  EXPECT_EQ(Load(1).Name, "a2");
  // The exact id is left open because the engines differ: sqlite's counter moves past an explicit
  // key such as 50, while a postgres sequence takes no notice of it.
  EXPECT_NE(list[1].ID, 0);
  // The rows are 1, 50 and the new b; a2 replaced the name in row 1.
  EXPECT_EQ(Rows("devices"), 3);
}

TEST_P(DbClientTest, UpdatesWritesOnlyTheFieldsThatAreNotZero) {
  Device d{.Name = "a", .Online = true, .Load = 2.5, .Note = "keep", .Tags = {{"t"}}};
  ASSERT_TRUE(client_->Create(d).has_value());
  // False and 0 cannot be told apart from fields never set, so the stored true and 2.5 have to
  // survive.
  Device change{.ID = d.ID, .Name = "b", .Online = false, .Load = 0};
  ASSERT_TRUE(client_->Updates(change).has_value());
  Device back = Load(d.ID);
  EXPECT_EQ(back.Name, "b");
  EXPECT_TRUE(back.Online);
  EXPECT_EQ(back.Load, 2.5);
  EXPECT_EQ(back.Note, "keep");
  EXPECT_EQ(back.Tags, d.Tags);

  // Without a key the statement would have no WHERE clause and touch every row, so it is refused.
  Device keyless{.Name = "c"};
  EXPECT_EQ(client_->Updates(keyless).error(), "WHERE conditions required");
  // A key without a row is not an error, and unlike Save this adds no row.
  Device ghost{.ID = 999, .Name = "ghost"};
  EXPECT_TRUE(client_->Updates(ghost).has_value());
  EXPECT_EQ(Rows("devices"), 1);
}

TEST_P(DbClientTest, DeleteRemovesTheRowsOfTheKeysAndRefusesRecordsWithoutOne) {
  auto devices = Seed(4);
  // One keyless record refuses the whole list, including the record that has a key.
  std::vector<Device> mixed{devices[0], Device{.Name = "keyless"}};
  EXPECT_EQ(client_->Delete(mixed).error(), "WHERE conditions required");
  EXPECT_EQ(Rows("devices"), 4) << "nothing goes when one record has no key";
  // Removes d1 and d3 in one call, then d4 alone, which leaves d2.
  std::vector<Device> two{devices[0], devices[2]};
  ASSERT_TRUE(client_->Delete(two).has_value());
  ASSERT_TRUE(client_->Delete(devices[3]).has_value());
  std::vector<DeviceName> left;
  // An empty filter matches every row and limit -1 sets no bound, so this reads all that is left.
  ASSERT_TRUE(client_->FindbyFilter(left, Device{}, {}, -1, 0).has_value());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].Name, "d2");
  // An empty list names no key and gets the same refusal as a keyless record.
  std::vector<Device> none;
  EXPECT_EQ(client_->Delete(none).error(), "WHERE conditions required");
}

TEST_P(DbClientTest, HardDeleteEmptiesTheTableAndRestartsItsIdentifiers) {
  Seed(3);
  ASSERT_TRUE(client_->HardDelete("devices").has_value());
  EXPECT_EQ(Rows("devices"), 0);
  // After ids 1 to 3 were used, the next would be 4 if the counter were kept; 1 shows it was
  // restarted.
  Device next{.Name = "again"};
  ASSERT_TRUE(client_->Create(next).has_value());
  EXPECT_EQ(next.ID, 1);

  // A table name cannot be bound as a value, so it is checked as an identifier before use.
  auto refused = client_->HardDelete("devices; DROP TABLE settings");
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error(), HasSubstr("invalid identifier"));
  EXPECT_EQ(Rows("devices"), 1);
  // A count of 0 shows that settings still exists, since Rows gives -1 for a missing table.
  EXPECT_EQ(Rows("settings"), 0);
  EXPECT_FALSE(client_->HardDelete("nosuch").has_value());
}

TEST_P(DbClientTest, FindFirstTakesTheLowestKeyAmongTheMatches) {
  Seed(4);
  Device d;
  // Both d2 and d4 are offline, and the lower key wins.
  ASSERT_TRUE(client_->FindFirst(d, {{"online", false}}).has_value());
  EXPECT_EQ(d.Name, "d2");
  // Conditions are joined with AND: d1 and d3 are online, and load 3 leaves d3. The variable d
  // still holds d2 from the call before, and those old values do not narrow the search.
  ASSERT_TRUE(client_->FindFirst(d, {{"online", true}, {"load", 3.0}}).has_value());
  EXPECT_EQ(d.Name, "d3");
  // In SQL a comparison with = NULL matches nothing, so nullptr has to become an IS NULL test. All
  // four rows have no note, hence d1.
  ASSERT_TRUE(client_->FindFirst(d, {{"note", nullptr}}).has_value()) << "NULL matches NULL";
  EXPECT_EQ(d.Name, "d1");
  EXPECT_EQ(client_->FindFirst(d, {{"name", "nobody"}}).error(), "record not found");
  // The column part of a condition becomes SQL text, so it must pass the identifier check too.
  auto injected = client_->FindFirst(d, {{"name = name OR 1=1 --", "x"}});
  ASSERT_FALSE(injected.has_value());
  EXPECT_THAT(injected.error(), HasSubstr("invalid identifier"));
}

TEST_P(DbClientTest, FindInAndFindbyFilterCountEveryMatchAndLoadOnePage) {
  Seed(7);  // d1..d7; the odd ones, 1 3 5 7, are online
  // The page is cut from the matches 1 3 5 7: limit 2 with offset 1 gives 3 5. Limit 0 loads
  // nothing, -1 loads all but still honours the offset, a negative offset counts as 0, and an
  // offset past the end gives an empty page. The total stays 4 in every case.
  struct Case {
    int64_t limit, offset;
    std::vector<int64_t> page;
  } cases[] = {
      {2, 0, {1, 3}},  {2, 1, {3, 5}},         {2, 3, {7}}, {0, 0, {}}, {0, 2, {}}, {-1, 0, {1, 3, 5, 7}},
      {-1, 2, {5, 7}}, {10, -3, {1, 3, 5, 7}}, {2, 10, {}},
  };
  for (const auto& c : cases) {
    std::string what = "limit " + std::to_string(c.limit) + " offset " + std::to_string(c.offset);
    // The stale element must be gone afterwards, since the result replaces the list and is not
    // appended to it.
    std::vector<Device> byIn{Device{.Name = "stale"}};
    // The value x matches no row, so five values give a total of 4.
    auto n = client_->FindIn(byIn, Device{}, "name", std::vector<std::string>{"d1", "d3", "d5", "d7", "x"},
                             c.limit, c.offset);
    ASSERT_TRUE(n.has_value()) << what << ": " << n.error();
    EXPECT_EQ(*n, 4) << what;
    EXPECT_EQ(Ids(byIn), c.page) << "FindIn " << what;

    std::vector<Device> byFilter;
    auto m = client_->FindbyFilter(byFilter, Device{}, {{"online", true}}, c.limit, c.offset);
    ASSERT_TRUE(m.has_value()) << what << ": " << m.error();
    EXPECT_EQ(*m, 4) << what;
    EXPECT_EQ(Ids(byFilter), c.page) << "FindbyFilter " << what;
  }
  std::vector<Device> none;
  // An empty value list matches nothing; it is neither an error nor a missing condition that would
  // match all rows.
  EXPECT_EQ(client_->FindIn(none, Device{}, "id", std::vector<int64_t>{}, -1, 0).value(), 0);
  EXPECT_TRUE(none.empty());
  // The total is 7 although limit 3 loads just three records.
  auto all = client_->FindbyFilter(none, Device{}, {}, 3, 0);
  EXPECT_EQ(all.value(), 7);
  EXPECT_EQ(none.size(), 3u);
  auto refused = client_->FindIn(none, Device{}, "id) OR (1=1", std::vector<int64_t>{1}, -1, 0);
  EXPECT_THAT(refused.error(), HasSubstr("invalid identifier"));
}

TEST_P(DbClientTest, FindRawAppliesConditionOrderAndPagingOnlyWhenAsked) {
  Seed(6);
  // Limits differ from those of FindIn: here 0 or less means no paging, and the offset is then
  // ignored. The condition matches 5 3 1 by falling load, so limit 2 with offset 1 gives 3 1. The
  // direction is accepted in either case, and both field and direction are needed for an order.
  struct Case {
    std::string field, direction;
    int64_t limit, offset;
    std::vector<int64_t> ids;  // empty: only the count and the size are checked
    size_t size;
  } cases[] = {
      {"load", "DESC", 0, 0, {5, 3, 1}, 3},  // limit 0: every matching row
      {"load", "desc", 2, 1, {3, 1}, 2},
      {"load", "ASC", -1, 2, {1, 3, 5}, 3},  // not paged: the offset is ignored too
      {"load", "", 0, 0, {}, 3},             // no direction: no order
      {"", "DESC", 1, 0, {}, 1},
  };
  for (const auto& c : cases) {
    std::vector<Device> out;
    // The values true and 6.0 fill the two ? marks in order, which selects d1, d3 and d5.
    auto n = client_->FindRaw(out, Device{}, c.field, c.direction, c.limit, c.offset,
                              "online = ? AND load < ?", true, 6.0);
    ASSERT_TRUE(n.has_value()) << c.field << c.direction << ": " << n.error();
    // The total ignores paging, so it is 3 even where one record is loaded.
    EXPECT_EQ(*n, 3);
    EXPECT_EQ(out.size(), c.size);
    if (!c.ids.empty()) {
      EXPECT_EQ(Ids(out), c.ids) << c.field << " " << c.direction << " " << c.limit;
    }
  }
  std::vector<Device> all;
  EXPECT_EQ(client_->FindRaw(all, Device{}, "id", "ASC", 0, 0).value(), 6) << "no condition: every row";

  // Field and direction go into the statement as text and are checked first. The last case has a
  // valid order but an unknown column in the condition, and the database's own message names it.
  struct Bad {
    std::string field, direction, condition, error;
  } bad[] = {
      {"load; DROP TABLE devices", "DESC", "", "invalid identifier"},
      {"load", "DESC; DROP TABLE devices", "", "invalid order direction"},
      {"(CASE WHEN 1=1 THEN id END)", "ASC", "", "invalid identifier"},
      {"", "", "nosuch = ?", "nosuch"},
  };
  for (const auto& b : bad) {
    std::vector<Device> out{Device{}};
    auto n = client_->FindRaw(out, Device{}, b.field, b.direction, 0, 0, b.condition, 1);
    ASSERT_FALSE(n.has_value()) << b.field << b.direction;
    EXPECT_THAT(n.error(), HasSubstr(b.error));
  }
  // The six rows are still there, so no refused text was run as a statement.
  EXPECT_EQ(Rows("devices"), 6);
}

TEST_P(DbClientTest, FindsLoadANarrowerRecordFromTheModelsTable) {
  Seed(3);
  // The result type has just id and name, while the model argument is a Device, so the two types
  // need not be the same.
  std::vector<DeviceName> names;
  auto n = client_->FindIn(names, Device{}, "id", std::vector<int64_t>{2, 3}, -1, 0);
  ASSERT_TRUE(n.has_value()) << n.error();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0].Name, "d2");
  EXPECT_EQ(names[1].Name, "d3");
}

TEST_P(DbClientTest, TransactionCommitsOnSuccessAndLeavesNoRowOnFailure) {
  Seed(1);
  // Only the key is set, so the name seen afterwards must have come from the stored row.
  Device existing{.ID = 1};
  Device fresh{.ID = 0, .Name = "fresh"};
  Setting s{.Key = "k", .Value = "v"};
  auto done = client_->Transaction([&](DBTransaction& tx) -> std::expected<void, std::string> {
    // Each step returns its error at once, which makes the whole transaction roll back.
    if (auto r = tx.FirstOrCreate(existing); !r) return r;
    if (auto r = tx.FirstOrCreate(fresh); !r) return r;
    return tx.FirstOrCreate(s);
  });
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(existing.Name, "d1") << "the stored row is loaded";
  EXPECT_EQ(existing.creates, 0);
  EXPECT_EQ(fresh.ID, 2) << "a record without a key is inserted";
  EXPECT_EQ(Rows("settings"), 1);
  // The key exists, so the stored v replaces the caller's other, and the row is left as it was.
  Setting again{.Key = "k", .Value = "other"};
  ASSERT_TRUE(client_->Transaction([&](DBTransaction& tx) { return tx.FirstOrCreate(again); }).has_value());
  EXPECT_EQ(again.Value, "v");

  // Both inserts succeed before the callback returns an error of its own, so the unchanged counts
  // of 2 and 1 prove the rollback. The return type is spelled out because the expected and the
  // unexpected value are different types.
  auto failed = client_->Transaction([](DBTransaction& tx) -> std::expected<void, std::string> {
    std::vector<Device> two{{.Name = "a"}, {.Name = "b"}};
    if (auto r = tx.Create(two); !r) return r;
    Setting other{.Key = "k2", .Value = "v"};
    if (auto r = tx.FirstOrCreate(other); !r) return r;
    return std::unexpected("changed my mind");
  });
  EXPECT_EQ(failed.error(), "changed my mind");
  EXPECT_EQ(Rows("devices"), 2);
  EXPECT_EQ(Rows("settings"), 1);

  // The client itself is not usable inside: the transaction holds the connection.
  auto nested = client_->Transaction([&](DBTransaction&) -> std::expected<void, std::string> {
    // The inner call asks for a connection while the outer one has it. It must fail at once, as
    // waiting would never end.
    Device d{.Name = "inner"};
    return client_->Create(d);
  });
  ASSERT_FALSE(nested.has_value());
  EXPECT_THAT(nested.error(), HasSubstr("already held"));
  EXPECT_EQ(Rows("devices"), 2);
}

TEST_P(DbClientTest, AListStoredInOneColumnSplitsAtEveryComma) {
  // The list is stored as text joined by commas, so an element that contains a comma cannot be
  // told from two: a,b and c come back as a, b and c.
  Device d{.Name = "t", .Tags = {{"a,b", "c"}}};
  ASSERT_TRUE(client_->Create(d).has_value());
  EXPECT_EQ(Load(d.ID).Tags, (utils::StringArray{{"a", "b", "c"}}));
  // Splitting the empty text gives one empty element, so an empty list does not come back empty.
  Device none{.Name = "u"};
  ASSERT_TRUE(client_->Create(none).has_value());
  EXPECT_EQ(Load(none.ID).Tags, (utils::StringArray{{""}})) << "an empty list is stored as \"\"";
}

// The names are passed unchanged to Orm::Open as the driver, so they must be spelled as it
// expects.
INSTANTIATE_TEST_SUITE_P(Engines, DbClientTest, ::testing::Values("sqlite", "postgres"));

// Each call must return the error without touching the null handle, whichever argument types it
// takes.
TEST(DbClient, WithoutAConnectionEveryOperationFails) {
  DbClientImpl client(nullptr);
  DBClient& c = client;
  Device d{.ID = 1};
  std::vector<Device> list;
  EXPECT_EQ(c.DBOrm(), nullptr);
  EXPECT_EQ(c.Create(d).error(), "db client not init");
  EXPECT_EQ(c.CreateUpdateAll(d).error(), "db client not init");
  EXPECT_EQ(c.Save(d).error(), "db client not init");
  EXPECT_EQ(c.Updates(d).error(), "db client not init");
  EXPECT_EQ(c.Delete(d).error(), "db client not init");
  EXPECT_EQ(c.HardDelete("devices").error(), "db client not init");
  EXPECT_EQ(c.FindFirst(d).error(), "db client not init");
  EXPECT_EQ(c.FindIn(list, d, "id", std::vector<int>{1}, 1, 0).error(), "db client not init");
  EXPECT_EQ(c.FindbyFilter(list, d, {}, 1, 0).error(), "db client not init");
  EXPECT_EQ(c.FindRaw(list, d, "", "", 1, 0).error(), "db client not init");
  // The callback would succeed if it were run, so the error shows that a missing connection takes
  // precedence.
  EXPECT_EQ(c.Transaction([](DBTransaction&) -> std::expected<void, std::string> { return {}; }).error(),
            "db client not init");
}

// sqlite creates its counter table when the first AUTOINCREMENT table is made. This schema has
// none, so HardDelete must cope with there being no counter to restart.
TEST(DbClient, HardDeleteOnSQLiteWithoutAnyCounterTable) {
  common::testing::TempDir dir;
  auto orm = Orm::Open("sqlite", (dir / "x.db").string());
  ASSERT_TRUE(orm.has_value());
  ASSERT_TRUE(
      (*orm)->Exec("CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT, version INTEGER)").has_value());
  DbClientImpl client(*orm);
  Setting s{.Key = "a", .Value = "b"};
  ASSERT_TRUE(client.Create(s).has_value());
  ASSERT_TRUE(client.HardDelete("settings").has_value());
  EXPECT_EQ((*orm)->Query<int64_t>("SELECT count(*) FROM settings")->at(0), 0);
}

// The database has no tables at all, so the expected messages can come only from checking the
// descriptions and not from running an insert.
TEST(DbClient, UnusableRecordDescriptionsFailEveryOperation) {
  common::testing::TempDir dir;
  auto orm = Orm::Open("sqlite", (dir / "x.db").string());
  ASSERT_TRUE(orm.has_value());
  DbClientImpl client(*orm);
  BadTable bad;
  EXPECT_THAT(client.Create(bad).error(), HasSubstr("invalid table name"));
  TextAutoKey text;
  EXPECT_THAT(client.Create(text).error(), HasSubstr("auto-increment needs a single integer primary key"));
}

TEST(NewDBClient, FindsTheFirstFileDepthFirstInNameOrder) {
  common::testing::TempDir root;
  ::setenv("KELDPATH", root.path().c_str(), 1);
  auto base = root / "conf/runtime/database/sqlite";
  // The last path ends in the name being searched for but is created as a directory.
  for (const char* d : {"b", "a/z", "a/b/devicemgr.db"}) std::filesystem::create_directories(base / d);
  // Each database stores its own relative path, so a query through the client tells which file was
  // opened.
  for (const char* f : {"b/devicemgr.db", "a/z/devicemgr.db", "devicemgr.db"}) {
    auto orm = Orm::Open("sqlite", (base / f).string());
    ASSERT_TRUE(orm.has_value());
    ASSERT_TRUE((*orm)->Exec("CREATE TABLE which (path TEXT)").has_value());
    ASSERT_TRUE((*orm)->Exec("INSERT INTO which (path) VALUES (?)", f).has_value());
  }
  // "a" comes before "b" and "devicemgr.db"; inside it the directory named
  // devicemgr.db is searched, not taken, and then a/z holds the file.
  ::testing::internal::CaptureStdout();
  // Output is captured before the client is made, so the log of the query that follows is caught
  // as well.
  auto client = NewDBClient("sqlite", "devicemgr");
  ASSERT_TRUE(client.has_value()) << client.error();
  auto which = (*client)->DBOrm()->Query<std::string>("SELECT path FROM which");
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(which.has_value()) << which.error();
  EXPECT_EQ(which->at(0), "a/z/devicemgr.db");
  EXPECT_THAT(out, HasSubstr("SELECT path FROM which")) << "every statement is logged";

  // The name is used as given, with its capital letter, when the file name is built.
  EXPECT_EQ(NewDBClient("sqlite", "eventMgr").error(), "sqlite db eventMgr.db not found");
  // An unknown driver still yields a client, and the error comes with the first operation.
  auto other = NewDBClient("oracle", "devicemgr");
  ASSERT_TRUE(other.has_value());
  Device d;
  EXPECT_EQ((*other)->Create(d).error(), "db client not init");
  // The message shows the name in lower case. No manager is running in this test, so no server is
  // needed.
  EXPECT_EQ(NewDBClient("postgres", "DeviceMgr").error(),
            "get postgres database failed, db:devicemgr err: no database manager");
}

// The base directory does not exist, so the search logs the failed read and finds nothing. The
// caller gets the ordinary not found error, and the log on standard error is what tells a missing
// tree from a missing file.
TEST(NewDBClient, ReportsAMissingTreeOnStandardError) {
  common::testing::TempDir root;
  ::setenv("KELDPATH", root.path().c_str(), 1);
  ::testing::internal::CaptureStderr();
  auto client = NewDBClient("sqlite", "devicemgr");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(client.error(), "sqlite db devicemgr.db not found");
  EXPECT_THAT(err, HasSubstr("Failed to read directory " + (root / "conf/runtime/database/sqlite").string()));
}

}  // namespace
}  // namespace hub::database::dbclient
