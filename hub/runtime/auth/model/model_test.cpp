/*
 * Tests the time, JSON, file, range and configuration helpers against exact texts and values.
 * FormatTime follows the process's time zone, so tests that compare its output set TZ, call tzset
 * and undo both afterwards. File tests work in a TempDir of their own, while the configuration
 * test writes to the section shared by the whole process.
 */
#include "hub/runtime/auth/model/model.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/testing/tempdir.hpp"

namespace hub::auth::model {
namespace {

using namespace std::chrono_literals;

// Formats one instant in three zones and parses it back, so a wrong sign or size of the offset
// shows up as a different time point. Fixed texts follow, since a round trip alone would miss an
// error that both directions share.
TEST(ModelTest, TimesRoundTripThroughRFC3339) {
  const char* zones[] = {"UTC", "Asia/Taipei", "America/New_York"};
  for (const char* zone : zones) {
    ::setenv("TZ", zone, 1);
    ::tzset();
    // Integer division cuts 123456789ns to 123456000ns, whole microseconds, so the printed
    // fraction is ".123456" and the trimming of zeros is covered too.
    TimePoint t = TimePoint(std::chrono::seconds(1'700'000'000)) + 123456789ns / 1000 * 1000;
    std::string text = FormatTime(t);
    auto back = ParseTime(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, t) << text;
  }
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(FormatTime(TimePoint(std::chrono::seconds(1'700'000'000))), "2023-11-14T22:13:20Z");
  EXPECT_EQ(FormatTime(TimePoint(std::chrono::seconds(1'700'000'000)) + 500ms), "2023-11-14T22:13:20.5Z");
  ::setenv("TZ", "Asia/Taipei", 1);
  ::tzset();
  EXPECT_EQ(FormatTime(TimePoint(std::chrono::seconds(1'700'000'000))), "2023-11-15T06:13:20+08:00");
  ::unsetenv("TZ");
  ::tzset();
  // TZ is unset by now: the result must come from the offset in the text alone.
  EXPECT_EQ(ParseTime("2023-11-15T06:13:20+08:00").value(), TimePoint(std::chrono::seconds(1'700'000'000)));
  // In order: empty, no time, no offset, month 13, text after the offset, and a point with no
  // digits behind it.
  for (const char* bad : {"", "2023-11-15", "2023-11-15T06:13:20", "2023-13-15T06:13:20Z",
                          "2023-11-15T06:13:20Zx", "2023-11-15T06:13:20.Z"}) {
    EXPECT_FALSE(ParseTime(bad).has_value()) << bad;
  }
}

// Fills all the password members with distinct texts and compares the entire dump, so a leaked
// value or a changed key order fails the test.
TEST(ModelTest, RecordsAsJSONNeverCarryPasswords) {
  User u;
  u.ID = 3;
  u.CreatedAt = TimePoint(std::chrono::seconds(1'700'000'000));
  u.Name = "alice";
  u.Email = "a@example.com";
  u.IsActive = true;
  u.Password = "$2b$04$hash";
  u.UserPassword = "secret-1";
  u.OldPassword = "secret-2";
  u.NewPassword = "secret-3";
  Role r;
  r.ID = 1;
  r.Name = "Administrator";
  r.PermissionsBody = std::vector<std::string>{"PERM_ALL_RW"};
  r.Users = std::vector<RoleUser>{{3, "alice"}};
  u.Roles = std::vector<Role>{r};
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // Must run while TZ is UTC, because the conversion formats createdAt in local time.
  nlohmann::ordered_json j = u;
  ::unsetenv("TZ");
  ::tzset();
  EXPECT_EQ(
      j.dump(),
      R"({"id":3,"createdAt":"2023-11-14T22:13:20Z","name":"alice","email":"a@example.com","description":null,)"
      R"("roles":[{"id":1,"name":"Administrator","description":null,"permissions":["PERM_ALL_RW"],)"
      R"("users":[{"id":3,"name":"alice"}]}],"isActive":true,"passwordChangedAt":null})");
  u.Flag = "[passwordMustChange]";
  // Converted again because j is a snapshot and does not follow changes to u. The zone is no
  // longer fixed here, so only the flag is compared.
  j = u;
  EXPECT_EQ(j["flag"], "[passwordMustChange]");

  // With id 0 and no permissions both keys vanish, whereas description and users stay as null.
  Role bare;
  bare.Name = "x";
  EXPECT_EQ(nlohmann::ordered_json(bare).dump(), R"({"name":"x","description":null,"users":null})");
}

TEST(ModelTest, PermissionsFromJSON) {
  auto p =
      PermissionFromJSON(nlohmann::json::parse(R"({"id":"P","name":"n","urls":{"/users":"rw","*":"ro"}})"));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->URLsBody.size(), 2u);
  // "*" comes first because the map sorts its keys by byte and '*' is below '/'.
  EXPECT_EQ(nlohmann::ordered_json(*p).dump(), R"({"id":"P","name":"n","urls":{"*":"ro","/users":"rw"}})");
  // A number is refused, not turned into text; the next lines check the same for an access value
  // and for a body that is no object.
  EXPECT_FALSE(PermissionFromJSON(nlohmann::json::parse(R"({"id":1})")).has_value());
  EXPECT_FALSE(PermissionFromJSON(nlohmann::json::parse(R"({"urls":{"*":1}})")).has_value());
  EXPECT_FALSE(PermissionFromJSON(nlohmann::json::parse(R"([])")).has_value());
}

TEST(ModelTest, FilesAreWrittenWholeWithTheHubsModes) {
  common::testing::TempDir dir;
  auto file = dir / "a/b/settings.json";
  ASSERT_TRUE(WriteFileAtomic(file, "one").has_value());
  // The second write replaces an existing file, the case where the rename goes over an older
  // version.
  ASSERT_TRUE(WriteFileAtomic(file, "two").has_value());
  EXPECT_EQ(ReadFile(file).value(), "two");
  EXPECT_FALSE(std::filesystem::exists(dir / "a/b/settings.json.tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits. The file's mode is set by fchmod whatever the umask, but
  // the directory's comes from mkdir, so the 0755 below needs a umask that leaves those bits.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat((dir / "a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_FALSE(ReadFile(dir / "missing").has_value());
  common::testing::WriteFile(dir / "plain", "x");
  // The parent exists as a plain file: mkdir reports EEXIST, which is accepted, and the open of
  // the temporary file below it then fails.
  EXPECT_FALSE(WriteFileAtomic(dir / "plain/inside", "y").has_value());
}

TEST(ModelTest, AnOlderVersionIsNeverWrittenOverANewerOne) {
  common::testing::TempDir dir;
  VersionedFile file(dir / "conf/state.json");
  ASSERT_TRUE(file.Write(2, "two").has_value());
  // Success is expected although nothing is written: being overtaken by a newer version is no
  // error for the writer.
  ASSERT_TRUE(file.Write(1, "one").has_value());
  EXPECT_EQ(ReadFile(dir / "conf/state.json").value(), "two");
  ASSERT_TRUE(file.Write(3, "three").has_value());
  EXPECT_EQ(ReadFile(dir / "conf/state.json").value(), "three");
}

// Tries one value below, one above and the lower bound itself, which must pass.
TEST(ModelTest, RangeTextsFollowTheValidatorsWording) {
  EXPECT_EQ(CheckRange("lengthMin", 7, 8, 256), R"(field "lengthMin" must be at least 8)");
  EXPECT_EQ(CheckRange("lengthMin", 257, 8, 256), R"(field "lengthMin" must be at most 256)");
  EXPECT_EQ(CheckRange("lengthMin", 8, 8, 256), std::nullopt);
}

TEST(ModelTest, TheSectionIsKeptForEveryPackage) {
  // The section stays set after this test, so later tests in the same process must not count on an
  // empty one.
  SetDefaultConf(confmap::ConfMap(R"({"failMessage":"no"})"));
  EXPECT_EQ(DefaultConf().GetString("failMessage").first, "no");
}

}  // namespace
}  // namespace hub::auth::model
