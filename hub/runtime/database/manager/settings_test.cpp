/*
 * Checks how WithDatabaseSettings merges a settings file over a fixed built-in section: no file, a
 * file that overrides some keys, and files it must refuse. Each test uses its own temporary
 * directory, so no settings file leaks from one to the next.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/testing/tempdir.hpp"
#include "hub/runtime/database/manager/service.hpp"

namespace hub::database::manager {
namespace {

using common::testing::TempDir;
using common::testing::WriteFile;
using ::testing::EndsWith;

// Besides `database` there is a second section, so the comparison without a file covers the whole
// configuration.
const confmap::ConfMap kBuiltIn(
    R"({"database":{"driver":"sqlite","sqlite":{},"postgres":{"installedBinDir":"/usr/lib/postgresql/15/bin",)"
    R"("rootUser":"postgres","rootPw":"pyxel@748","port":"5432"}},"apiServer":{"addr":"127.0.0.1:59000"}})");

TEST(DatabaseSettings, WithoutAFileTheBuiltInSectionHolds) {
  TempDir dir;
  auto conf = WithDatabaseSettings(kBuiltIn, dir.path().string());
  ASSERT_TRUE(conf.has_value()) << conf.error();
  EXPECT_EQ(conf->String(), kBuiltIn.String());
}

TEST(DatabaseSettings, TheFilesValuesWinKeyByKey) {
  TempDir dir;
  // The nested object names `port` alone; the merge must keep its siblings rootUser, rootPw and
  // installedBinDir instead of replacing all of `postgres`.
  WriteFile(dir / "settings.json", R"({"driver": "postgres", "postgres": {"port": "5433"}})");
  auto conf = WithDatabaseSettings(kBuiltIn, dir.path().string());
  ASSERT_TRUE(conf.has_value()) << conf.error();
  EXPECT_EQ(conf->GetString("database.driver").first, "postgres");
  EXPECT_EQ(conf->GetString("database.postgres.port").first, "5433");
  EXPECT_EQ(conf->GetString("database.postgres.rootUser").first, "postgres");
  EXPECT_EQ(conf->GetString("database.postgres.rootPw").first, "pyxel@748");
  EXPECT_EQ(conf->GetString("database.postgres.installedBinDir").first, "/usr/lib/postgresql/15/bin");
}

TEST(DatabaseSettings, AFileThatIsNoJSONObjectOrTooLargeIsRefused) {
  TempDir dir;
  // Valid JSON, but an array has no keys to merge.
  WriteFile(dir / "settings.json", R"(["postgres"])");
  EXPECT_THAT(WithDatabaseSettings(kBuiltIn, dir.path().string()).error(),
              EndsWith("settings.json: not a JSON object"));
  // The closing brace is missing, so parsing fails with the same message.
  WriteFile(dir / "settings.json", "{\"driver\": \"postgres\"");
  EXPECT_THAT(WithDatabaseSettings(kBuiltIn, dir.path().string()).error(),
              EndsWith("settings.json: not a JSON object"));
  // Well-formed JSON of 70011 bytes, so only the size limit of 65536 can refuse it.
  WriteFile(dir / "settings.json", "{\"pad\": \"" + std::string(70000, 'x') + "\"}");
  EXPECT_THAT(WithDatabaseSettings(kBuiltIn, dir.path().string()).error(),
              EndsWith("larger than 65536 bytes"));
}

}  // namespace
}  // namespace hub::database::manager
