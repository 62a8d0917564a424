/*
 * Checks reading and writing of the JSON record files with a small record type of its own, using
 * real files in a temporary directory. Loading is tested for merging and for leaving the target
 * alone on failure, saving for content, permissions and an unusable path.
 */
#include "hub/runtime/auth/authlock/config/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/testing/tempdir.hpp"

namespace hub::auth::authlock::config {

struct Sample {
  int64_t A = 1;
  bool B = false;
  static auto Binding() {
    using namespace common::http::binding;
    return Record(Field("a", &Sample::A), Field("b", &Sample::B));
  }
};
nlohmann::ordered_json ToJSON(const Sample& s) { return nlohmann::ordered_json{{"a", s.A}, {"b", s.B}}; }

namespace {

using common::testing::ReadFile;
using common::testing::WriteFile;

TEST(ConfigTest, LoadKeepsAbsentKeysAndFailsWithItsTexts) {
  common::testing::TempDir dir;
  Sample s;
  // nullptr gives no type to deduce, hence the explicit template argument.
  EXPECT_EQ(LoadConfig<Sample>(dir / "x.json", nullptr).error(), "nil conf object");
  auto missing = LoadConfig(dir / "x.json", &s);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().starts_with("ReadFile fail: open ")) << missing.error();

  WriteFile(dir / "x.json", R"({"b":true})");
  ASSERT_TRUE(LoadConfig(dir / "x.json", &s).has_value());
  EXPECT_EQ(s.A, 1);
  EXPECT_TRUE(s.B);

  // The value 5 is valid by itself; A staying 1 below shows that a failure in b discards the whole
  // decoded copy.
  WriteFile(dir / "x.json", R"({"a":5,"b":"yes"})");
  auto bad = LoadConfig(dir / "x.json", &s);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), R"(json.Unmarshal fail: field "b" must be a boolean)");
  EXPECT_EQ(s.A, 1);  // left as it was

  WriteFile(dir / "x.json", "not json");
  EXPECT_TRUE(LoadConfig(dir / "x.json", &s).error().starts_with("json.Unmarshal fail: invalid JSON"));
}

TEST(ConfigTest, SaveWritesTheRecordWithTheHubsModes) {
  common::testing::TempDir dir;
  EXPECT_EQ(SaveConfig<Sample>(dir / "x.json", nullptr).error(), "nil conf object");
  Sample s{7, true};
  ASSERT_TRUE(SaveConfig(dir / "sub/x.json", &s).has_value());
  EXPECT_EQ(ReadFile(dir / "sub/x.json"), R"({"a":7,"b":true})");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "sub/x.json").c_str(), &st), 0);
  // The mask strips the file-type bits that stat puts in st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat((dir / "sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // A regular file stands where the directory would have to be, so the write cannot succeed.
  WriteFile(dir / "plain", "");
  EXPECT_TRUE(SaveConfig(dir / "plain/x.json", &s).error().starts_with("WriteFile fail: "));
}

}  // namespace
}  // namespace hub::auth::authlock::config
