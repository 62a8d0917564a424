/*
 * Exercises the settings against real files in a temporary directory, with a fake disk function so
 * that the size limit is a known number. Most cases build a Settings object, call Init and compare
 * what Get returns or what the file holds. Others check the error texts, the log, and decoding on
 * its own.
 */
#include "hub/runtime/eventlog/retention.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/testing/tempdir.hpp"
#include "hub/runtime/env/env.hpp"

namespace hub::eventlog {
namespace {

using common::testing::ReadFile;
using common::testing::WriteFile;
using ::testing::HasSubstr;

// GoogleTest builds a new fixture for each test, so every case starts with an empty directory and
// no settings file.
class SettingsTest : public ::testing::Test {
 protected:
  // The root directory goes into the environment before env::Init and logging::Init run.
  void SetUp() override {
    ::setenv("KELDPATH", root_.path().c_str(), 1);
    env::Init();
    logging::Init();
  }
  // The default of 1,000,000,000 bytes gives a limit of 480, the number the cases below rely on.
  std::unique_ptr<Settings> Make(uint64_t diskBytes = 1'000'000'000) {
    return std::make_unique<Settings>(file_, root_.path(), logging::New(),
                                      [diskBytes](const std::filesystem::path&) { return diskBytes; });
  }
  std::string Log() const { return ReadFile(logging::LogFilePath()); }

  common::testing::TempDir root_;
  // Declared after root_ because its initialiser uses root_.
  std::filesystem::path file_ = root_ / "conf/eventlog.json";
};

TEST_F(SettingsTest, DefaultsWithTheLimitFromTheDisk) {
  auto s = Make();
  s->Init();
  Configuration c = s->Get();
  EXPECT_EQ(c.DesiredDiskCacheSizeMB, 100);
  EXPECT_EQ(c.MaxSizeMB, 1'000'000'000 / 2'000'000 - 20);
  EXPECT_FALSE(c.EnableTimeToLive);
  EXPECT_EQ(c.TimeToLiveDay, 7);
  EXPECT_EQ(c.ReachThresholdPolicy, "rotate");
  EXPECT_EQ(c.AlertThreshold, 80);
  // Init writes the file even when there was none, since it ends in Set. The key order is part of
  // the expectation.
  EXPECT_EQ(ReadFile(file_),
            R"({"desiredDiskCacheSizeMB":100,"maxSizeMB":480,"enableTimeToLive":false,"timeToLiveDay":7,)"
            R"("reachThresholdPolicy":"rotate","alertThreshold":80})");
}

TEST_F(SettingsTest, AFileWinsWhenItIsValid) {
  // enableTimeToLive is left out on purpose: it has no rule to fail, so the file is still valid
  // and the flag stays false.
  WriteFile(
      file_,
      R"({"desiredDiskCacheSizeMB":50,"maxSizeMB":7,"timeToLiveDay":3,"reachThresholdPolicy":"stop","alertThreshold":90})");
  auto s = Make();
  s->Init();
  Configuration c = s->Get();
  EXPECT_EQ(c.DesiredDiskCacheSizeMB, 50);
  EXPECT_EQ(c.MaxSizeMB, 480) << "never taken from the file";
  EXPECT_FALSE(c.EnableTimeToLive);
  EXPECT_EQ(c.TimeToLiveDay, 3);
  EXPECT_EQ(c.ReachThresholdPolicy, "stop");
}

TEST_F(SettingsTest, AFileWithoutTheSizeOrBrokenFallsBackToDefaults) {
  // Each text fails at a different stage: the first in validation (a size of 0 is below 10), the
  // second in parsing, the third in decoding a string as an integer.
  for (std::string text : {R"({"timeToLiveDay":3,"reachThresholdPolicy":"stop","alertThreshold":90})", "{",
                           R"({"desiredDiskCacheSizeMB":"50"})"}) {
    WriteFile(file_, text);
    auto s = Make();
    s->Init();
    EXPECT_EQ(s->Get().DesiredDiskCacheSizeMB, 100) << text;
    // The valid 3 days in the first text are dropped too: the file is used as a whole or not at
    // all.
    EXPECT_EQ(s->Get().TimeToLiveDay, 7) << text;
  }
}

TEST_F(SettingsTest, RulesOfAChange) {
  auto s = Make();
  s->Init();
  // Applies one change to a copy of the current record and passes it to Set, so each refusal comes
  // from that change alone.
  auto with = [&](auto change) {
    Configuration c = s->Get();
    change(c);
    return s->Set(c);
  };
  EXPECT_EQ(with([](Configuration& c) { c.DesiredDiskCacheSizeMB = 5; }).error(),
            "Key: 'Configuration.DesiredDiskCacheSizeMB' Error:Field validation for 'DesiredDiskCacheSizeMB' "
            "failed on the 'min' tag");
  // 481 passes the field rules and is refused only by the comparison with the limit of 480.
  EXPECT_EQ(with([](Configuration& c) { c.DesiredDiskCacheSizeMB = 481; }).error(),
            "invalid desire disk cache size");
  EXPECT_FALSE(with([](Configuration& c) { c.TimeToLiveDay = 31; }));
  EXPECT_FALSE(with([](Configuration& c) { c.TimeToLiveDay = 0; }));
  EXPECT_FALSE(with([](Configuration& c) { c.AlertThreshold = 96; }));
  EXPECT_FALSE(with([](Configuration& c) { c.ReachThresholdPolicy = "grow"; }));
  EXPECT_EQ(s->Get().DesiredDiskCacheSizeMB, 100) << "nothing changed";
  // The limit itself is allowed, and the MaxSizeMB of 1 given here is replaced by the current 480.
  ASSERT_TRUE(with([](Configuration& c) {
    c.DesiredDiskCacheSizeMB = 480;
    c.MaxSizeMB = 1;
  }));
  EXPECT_EQ(s->Get().DesiredDiskCacheSizeMB, 480);
  EXPECT_EQ(s->Get().MaxSizeMB, 480);
}

TEST_F(SettingsTest, AFailedSaveLeavesTheOldValuesInForceAndSaysSo) {
  auto s = Make();
  s->Init();
  std::filesystem::remove(file_);
  // The temporary file can still be written, but renaming a regular file over a directory fails,
  // so the error comes from the last step of the save.
  std::filesystem::create_directories(file_ / "blocked");  // the settings file is now a directory
  Configuration c = s->Get();
  c.TimeToLiveDay = 9;
  auto set = s->Set(c);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), "failed to write into file; the previous settings stay in force");
  // The 9 was current for a moment, and the rollback put the 7 back.
  EXPECT_EQ(s->Get().TimeToLiveDay, 7);
  EXPECT_THAT(Log(), HasSubstr("[ERRO] "));
  EXPECT_THAT(Log(), HasSubstr("save config failed. (err: "));
}

TEST_F(SettingsTest, DecodeKeepsWhatIsLeftOutAndMatchesKeysLoosely) {
  Configuration c;
  ASSERT_TRUE(DecodeConfiguration(R"({"EnableTimeToLive":true,"alertthreshold":60})", c));
  EXPECT_TRUE(c.EnableTimeToLive);
  EXPECT_EQ(c.AlertThreshold, 60);
  EXPECT_EQ(c.TimeToLiveDay, 7);
  // Decoding runs on the record changed above; the error names the key as the input spelled it.
  EXPECT_EQ(DecodeConfiguration(R"({"timeToLiveDay":"x"})", c).error(),
            "json: cannot unmarshal string into field timeToLiveDay of type int64");
  EXPECT_EQ(DecodeConfiguration("nope", c).error(), "invalid character in JSON text");
}

TEST_F(SettingsTest, AnUnmeasurableDiskKeepsTheBuiltInLimitUsable) {
  auto s = std::make_unique<Settings>(file_, root_.path(), logging::New(), [](const std::filesystem::path&) {
    return std::expected<uint64_t, std::string>(std::unexpected("no such device"));
  });
  s->Init();
  EXPECT_EQ(s->Get().MaxSizeMB, 100);
  // The default size equals the fallback limit of 100, and since equality is allowed, Init can
  // apply it.
  EXPECT_EQ(s->Get().DesiredDiskCacheSizeMB, 100);
  EXPECT_THAT(Log(), HasSubstr("cannot measure the disk of"));
  // The one check that measures the real file system.
  EXPECT_TRUE(DiskBytes(root_.path()).value() > 0);
}

}  // namespace
}  // namespace hub::eventlog
