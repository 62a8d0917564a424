/*
 * Runs the address ban against a manually advanced clock and a settings file in a temporary
 * directory. Bans hands a settings section to InitConf, which reads the file or writes it, so a
 * test that needs special settings puts the file in place first. A log sink collects the lines
 * written during each test, and the tests step the clock to pin down on which side of each
 * duration the answer changes.
 */
#include "hub/runtime/auth/authlock/fail2ban/fail2ban.hpp"

#include <gtest/gtest.h>

#include "common/testing/tempdir.hpp"
#include "hub/runtime/auth/model/model.hpp"

namespace hub::auth::authlock::fail2ban {
namespace {

using namespace std::chrono_literals;
using common::testing::ReadFile;
using common::testing::WriteFile;

constexpr std::string_view kSection = R"json({"accountSecurity": {"fail2ban": {
  "enable": true, "maxRetryCount": 5, "maxRetryCountMin": 1, "maxRetryCountMax": 10,
  "findDuration": 10, "findDurationMin": 1, "findDurationMax": 1440,
  "bannedDuration": 5, "bannedDurationMin": 1, "bannedDurationMax": 60}}})json";

class Fail2BanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = model::SetPlainLogSink([this](std::string_view m) { lines_.emplace_back(m); });
  }
  // The sink captures this, so the previous one must be back before the fixture is destroyed.
  void TearDown() override { model::SetPlainLogSink(old_); }

  // The returned object shares clock_, so advancing clock_ later moves its time too.
  std::unique_ptr<Fail2Ban> Bans(std::string_view section = kSection) {
    auto bans = std::make_unique<Fail2Ban>(clock_);
    bans->InitConf(confmap::ConfMap(std::string(section)), file_);
    return bans;
  }

  common::testing::TempDir dir_;
  // Built from dir_, which must therefore stay declared above it.
  std::filesystem::path file_ = dir_ / "conf/fail2ban.json";
  std::shared_ptr<schedule::ManualClock> clock_ = std::make_shared<schedule::ManualClock>();
  std::vector<std::string> lines_;
  model::PlainLogSink old_;
};

TEST_F(Fail2BanTest, TheSectionIsWrittenToAMissingFile) {
  auto bans = Bans();
  // The values go by position: enabled, then retry count 5 (1 to 10), find duration 10 (1 to
  // 1440), ban duration 5 (1 to 60).
  EXPECT_EQ(bans->Conf(), (Configuration{true, 5, 1, 10, 10, 1, 1440, 5, 1, 60}));
  EXPECT_EQ(
      ReadFile(file_),
      R"({"enable":true,"maxRetryCount":5,"maxRetryCountMin":1,"maxRetryCountMax":10,"findDuration":10,)"
      R"("findDurationMin":1,"findDurationMax":1440,"bannedDuration":5,"bannedDurationMin":1,"bannedDurationMax":60})");
}

TEST_F(Fail2BanTest, AFileWinsWholeSoItsMissingRetryCountBansAtTheFirstFailure) {
  std::filesystem::create_directories(file_.parent_path());
  WriteFile(file_, R"({"enable":true})");
  auto bans = Bans();
  EXPECT_EQ(bans->Conf(), (Configuration{true, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(ReadFile(file_), R"({"enable":true})");
  // The count stays 0 instead of falling back to the section's 5, so one failure is already
  // enough.
  EXPECT_TRUE(bans->AddFailureRecord("192.0.2.1"));
}

TEST_F(Fail2BanTest, TheFifthFailureBansForTheBannedDuration) {
  auto bans = Bans();
  // Failures fall at 0, 10, 20 and 30 seconds and the fifth at 40, all well inside the 10 minute
  // window.
  for (int i = 0; i < 4; ++i) {
    EXPECT_FALSE(bans->AddFailureRecord("192.0.2.9")) << i;
    clock_->Advance(10s);
  }
  EXPECT_FALSE(bans->IsBan("192.0.2.9"));
  EXPECT_TRUE(bans->AddFailureRecord("192.0.2.9"));
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0], "IP 192.0.2.9 was banned for 5 mins");
  EXPECT_TRUE(bans->IsBan("192.0.2.9"));
  EXPECT_FALSE(bans->IsBan("192.0.2.10"));
  // The ban lasts 300 seconds: it holds at 299 and is over at exactly 300.
  clock_->Advance(5min - 1s);
  EXPECT_TRUE(bans->IsBan("192.0.2.9"));
  clock_->Advance(1s);
  EXPECT_FALSE(bans->IsBan("192.0.2.9"));
  // The ban also cleared the failures: counting starts again.
  EXPECT_FALSE(bans->AddFailureRecord("192.0.2.9"));
}

TEST_F(Fail2BanTest, ASuccessClearsTheAddresssFailuresAndBan) {
  auto bans = Bans();
  for (int i = 0; i < 4; ++i) bans->AddFailureRecord("192.0.2.9");
  bans->AddSuccessRecord("192.0.2.9");
  // Without the clearing, the first of these would be the fifth failure and would ban.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(bans->AddFailureRecord("192.0.2.9"));
  EXPECT_TRUE(bans->AddFailureRecord("192.0.2.9"));
  bans->AddSuccessRecord("192.0.2.9");
  EXPECT_FALSE(bans->IsBan("192.0.2.9"));
}

TEST_F(Fail2BanTest, FailuresOlderThanTheFindDurationStopCounting) {
  auto bans = Bans();
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(bans->AddFailureRecord("192.0.2.9"));
  clock_->Advance(10min);
  EXPECT_FALSE(bans->AddFailureRecord("192.0.2.9"));  // the first four are 10 minutes old
  EXPECT_EQ(bans->Records().Size(), 1u);              // and forgotten
  // With the failure just recorded these make four, so the next one is the fifth.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(bans->AddFailureRecord("192.0.2.9"));
  EXPECT_TRUE(bans->AddFailureRecord("192.0.2.9"));
}

TEST_F(Fail2BanTest, TheLoopbackAddressIsNeverCountedOrBanned) {
  auto bans = Bans();
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(bans->AddFailureRecord("127.0.0.1"));
  EXPECT_FALSE(bans->IsBan("127.0.0.1"));
  EXPECT_EQ(bans->Records().Size(), 0u);
  for (int i = 0; i < 4; ++i) bans->AddFailureRecord("");
  EXPECT_TRUE(bans->AddFailureRecord(""));  // the empty address is an address like any other
}

TEST_F(Fail2BanTest, DisabledBansCountNothing) {
  std::string section(kSection);
  // The 14 is the length of the searched text. If the text were not found, replace would throw
  // out_of_range instead of leaving the ban enabled.
  section.replace(section.find("\"enable\": true"), 14, "\"enable\": false");
  auto bans = Bans(section);
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(bans->AddFailureRecord("192.0.2.9"));
  EXPECT_EQ(bans->Records().Size(), 0u);
}

TEST_F(Fail2BanTest, HugeDurationsInAHandEditedFileDoNotOverflow) {
  std::filesystem::create_directories(file_.parent_path());
  // This is the largest int64_t, so turning such minutes into seconds by a plain multiplication by
  // 60 would overflow.
  WriteFile(file_, R"({"enable":true,"maxRetryCount":2,"findDuration":9223372036854775807,)"
                   R"("bannedDuration":9223372036854775807})");
  auto bans = Bans();
  EXPECT_FALSE(bans->AddFailureRecord("192.0.2.9"));
  EXPECT_TRUE(bans->AddFailureRecord("192.0.2.9"));
  // After a year the ban still holds, so a huge duration acts as an endless one and does not wrap
  // into the past.
  clock_->Advance(24h * 365);
  EXPECT_TRUE(bans->IsBan("192.0.2.9"));
}

}  // namespace
}  // namespace hub::auth::authlock::fail2ban
