/*
 * Exercises the account lock against a hand-driven clock and files in a temporary directory, so
 * that windows of minutes pass without waiting. The tests build a lock through the fixture's
 * Lock(), feed it failures and successes, move the clock, then check the answers and the saved
 * records. Timed resets run on the lock's timer queue, so their effect on the record table is
 * polled with Eventually. A second Lock() in one test acts as a restart, because files and clock
 * belong to the fixture.
 */
#include "hub/runtime/auth/authlock/acclock/acclock.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "common/testing/tempdir.hpp"
#include "hub/runtime/auth/model/test_support.hpp"

namespace hub::auth::authlock::acclock {
namespace {

using namespace std::chrono_literals;
using common::testing::ReadFile;
using common::testing::WriteFile;
using testing::Eventually;
using testing::Settle;

constexpr std::string_view kSection =
    R"json({"accountSecurity": {"accountLock": {"enable": true, "failWindow": 15, "failTimes": 3, "lockWindow": 10}}})json";

class AccountLockTest : public ::testing::Test {
 protected:
  // lastFail is compared as literal text ending in Z, so the zone is pinned to UTC; tzset makes
  // the C library take up the changed variable.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  void TearDown() override {
    ::unsetenv("TZ");
    ::tzset();
  }

  std::unique_ptr<AccountLock> Lock(std::string_view section = kSection) {
    auto lock = std::make_unique<AccountLock>(confmap::ConfMap(std::string(section)), files_, clock_,
                                              std::make_shared<testing::CaptureLogger>());
    lock->Start();
    return lock;
  }

  common::testing::TempDir dir_;
  Files files_{dir_ / "conf/acclock.json", dir_ / "tmp/auth/failrecords.json"};
  std::shared_ptr<schedule::ManualClock> clock_ = std::make_shared<schedule::ManualClock>();
};

TEST_F(AccountLockTest, ThreeFailuresLockTheAccountForTheLockWindow) {
  auto lock = Lock();
  EXPECT_FALSE(lock->AddFailureRecord(7));
  clock_->Advance(5min);
  EXPECT_FALSE(lock->AddFailureRecord(7));
  clock_->Advance(5min);
  EXPECT_FALSE(lock->IsLocked(7));
  // Failures at minutes 0, 5 and 10 all fall within the 15-minute window, so this third one locks
  // until minute 20.
  EXPECT_TRUE(lock->AddFailureRecord(7));
  EXPECT_TRUE(lock->IsLocked(7));
  EXPECT_FALSE(lock->IsLocked(8));
  EXPECT_EQ(lock->LockedUsers(), (std::vector<int64_t>{7}));
  // While locked, further failures change nothing.
  EXPECT_TRUE(lock->AddFailureRecord(7));
  std::string saved = ReadFile(files_.records);
  EXPECT_EQ(saved, R"({"7":{"failCount":3,"locked":true,"lastFail":"2023-11-14T22:23:20Z"}})");
  // The window's reset (15 minutes after the first failure) does not end the lock.
  clock_->Advance(5min);
  // The lock must outlast minute 15, and something that must not happen cannot be polled for with
  // Eventually.
  Settle();
  EXPECT_TRUE(lock->IsLocked(7));
  clock_->Advance(5min - 1s);
  EXPECT_TRUE(lock->IsLocked(7));
  // Exactly at minute 20 the lock must read as ended without any wait, while the dropped record
  // and the rewritten file may follow a moment later.
  clock_->Advance(1s);
  EXPECT_FALSE(lock->IsLocked(7));
  EXPECT_TRUE(Eventually([&] { return lock->LockedUsers().empty() && ReadFile(files_.records) == "{}"; }));
}

TEST_F(AccountLockTest, TwoFailuresAndAQuietWindowStartCountingAgain) {
  auto lock = Lock();
  lock->AddFailureRecord(7);
  clock_->Advance(1min);
  lock->AddFailureRecord(7);
  // Minute 15, when the window opened by the first failure closes; the reset clears both failures,
  // not just the older one.
  clock_->Advance(14min);
  std::ostringstream dump;
  // Polling matters here: a failure added before the reset had run would be the third and lock the
  // account.
  ASSERT_TRUE(Eventually([&] {
    dump.str("");
    lock->Dump(dump);
    return dump.str().find("userId: 7") == std::string::npos;
  })) << dump.str();
  EXPECT_FALSE(lock->AddFailureRecord(7));
  EXPECT_FALSE(lock->AddFailureRecord(7));
  EXPECT_TRUE(lock->AddFailureRecord(7));
}

TEST_F(AccountLockTest, ASuccessDropsTheRecord) {
  auto lock = Lock();
  lock->AddFailureRecord(7);
  lock->AddFailureRecord(7);
  lock->AddSuccessRecord(7);
  EXPECT_FALSE(lock->AddFailureRecord(7));
  EXPECT_FALSE(lock->AddFailureRecord(7));
  EXPECT_TRUE(lock->AddFailureRecord(7));
}

TEST_F(AccountLockTest, ARunningLockSurvivesARestartAndCountsDoNot) {
  {
    auto lock = Lock();
    lock->AddFailureRecord(8);
    lock->AddFailureRecord(8);
    for (int i = 0; i < 3; ++i) lock->AddFailureRecord(7);
    lock->Stop();
  }
  // Account 7 was locked at minute 0 until minute 10, so at minute 7 three minutes are left.
  clock_->Advance(7min);
  auto lock = Lock();
  EXPECT_TRUE(lock->IsLocked(7));
  EXPECT_FALSE(lock->AddFailureRecord(8));  // counting from zero again
  EXPECT_FALSE(lock->AddFailureRecord(8));
  clock_->Advance(3min);
  EXPECT_FALSE(lock->IsLocked(7));
  EXPECT_TRUE(Eventually([&] { return lock->LockedUsers().empty(); }));
}

TEST_F(AccountLockTest, ALockThatEndedWhileStoppedIsDroppedAtStart) {
  {
    auto lock = Lock();
    for (int i = 0; i < 3; ++i) lock->AddFailureRecord(7);
  }
  // The whole lock window passes with no lock object alive; minute 10 itself already counts as
  // over.
  clock_->Advance(10min);
  auto lock = Lock();
  EXPECT_FALSE(lock->IsLocked(7));
  EXPECT_TRUE(lock->LockedUsers().empty());
}

TEST_F(AccountLockTest, DisabledLockoutCountsNothing) {
  auto lock = Lock(
      R"json({"accountSecurity": {"accountLock": {"enable": false, "failWindow": 15, "failTimes": 3, "lockWindow": 10}}})json");
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(lock->AddFailureRecord(7));
  EXPECT_FALSE(lock->IsLocked(7));
  EXPECT_TRUE(lock->LockedUsers().empty());
}

TEST_F(AccountLockTest, TheSettingsFileOverridesKeyByKey) {
  std::filesystem::create_directories(files_.settings.parent_path());
  WriteFile(files_.settings, R"({"failTimes":5})");
  auto lock = Lock();
  EXPECT_EQ(lock->GetConf(), (Configuration{true, 15, 5, 10}));
}

TEST_F(AccountLockTest, ResetsTakeOnlyNonNegativeAccountIds) {
  auto lock = Lock();
  // The type counts as well as the value: a string of digits and an empty std::any are refused
  // like -1, while 0 passes even with no record to drop.
  EXPECT_EQ(lock->resetAccountRecord(std::any(std::string("7"))).error(), "invalid user id");
  EXPECT_EQ(lock->resetAccountRecord(std::any(int64_t{-1})).error(), "invalid user id");
  EXPECT_EQ(lock->resetAccountRecord(std::any()).error(), "invalid user id");
  EXPECT_TRUE(lock->resetAccountRecord(std::any(int64_t{0})).has_value());
  EXPECT_EQ(ReadFile(files_.records), "{}");
}

TEST_F(AccountLockTest, Validation) {
  // The accepted rows include bounds, such as failTimes 3 and 32, and each refused row is one step
  // outside a single bound.
  const std::pair<Configuration, std::optional<std::string>> cases[] = {
      {{true, 15, 3, 10}, std::nullopt},
      {{false, 1, 32, 1440}, std::nullopt},
      {{true, 0, 3, 10}, R"(field "failWindow" must be at least 1)"},
      {{true, 61, 3, 10}, R"(field "failWindow" must be at most 60)"},
      {{true, 15, 2, 10}, R"(field "failTimes" must be at least 3)"},
      {{true, 15, 33, 10}, R"(field "failTimes" must be at most 32)"},
      {{true, 15, 3, 4}, R"(field "lockWindow" must be at least 5)"},
      {{true, 15, 3, 1441}, R"(field "lockWindow" must be at most 1440)"},
  };
  for (const auto& [conf, want] : cases) EXPECT_EQ(Validate(conf), want);
}

}  // namespace
}  // namespace hub::auth::authlock::acclock
