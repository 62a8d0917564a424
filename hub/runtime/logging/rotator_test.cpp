/*
 * Exercises log rotation on real files in a temporary directory: when app.log becomes a backup,
 * how the backup is named, which backups survive the clean-up, and that concurrent writers lose no
 * line. A test usually sets the file's size itself, calls Write on a Rotator and then inspects the
 * directory. Those calls pass a length of 0, so the size on disk alone decides whether to rotate.
 * Injected clocks make the backup names predictable.
 */
#include "hub/runtime/logging/rotator.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "common/testing/tempdir.hpp"
#include "hub/runtime/env/env.hpp"
#include "hub/runtime/logging/output.hpp"

namespace hub::logging {
namespace {

namespace fs = std::filesystem;
using common::testing::ReadFile;
using common::testing::TempDir;
using std::chrono::system_clock;

constexpr int64_t kMiB = 1024 * 1024;

class RotatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KELDPATH", root_.path().c_str(), 1);
    env::Init();
    Init();
    file_ = (root_ / "app.log").string();
  }
  // A clock that starts at a fixed moment and moves one second per reading.
  Rotator::Clock SteppingClock() {
    // The count lives in the fixture, so two rotators in one test continue the same sequence and
    // never share a second. It is a plain int: only one thread at a time may read these clocks.
    return [this] { return system_clock::from_time_t(1714997275) + std::chrono::seconds(ticks_++); };
  }
  // Replaces the content instead of appending: Fill(kMiB) after Fill(kMiB - 10) leaves exactly
  // kMiB bytes.
  void Fill(int64_t bytes) {
    common::testing::WriteFile(file_, std::string(static_cast<size_t>(bytes), 'x'));
  }
  std::vector<std::string> Backups() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root_.path())) {
      auto n = e.path().filename().string();
      // Matches by name alone, so directories and undated files are listed too, while app.log
      // itself is not.
      if (n.starts_with("app-")) names.push_back(n);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir root_;
  std::string file_;
  int ticks_ = 0;
};

TEST_F(RotatorTest, BackupNameCarriesUtcTime) {
  Rotator r(file_, 1, 10, nullptr);
  // 2024-05-06 12:07:55 UTC
  EXPECT_EQ(r.BackupName(system_clock::from_time_t(1714997275)),
            (root_ / "app-2024_05_06_T12:07:55.log").string());
}

TEST_F(RotatorTest, LimitIsInMebibytesAndZeroMeansOneHundred) {
  EXPECT_EQ(Rotator(file_, 1, 0, nullptr).Limit(), kMiB);
  EXPECT_EQ(Rotator(file_, 0, 0, nullptr).Limit(), 100 * kMiB);
  // One byte more than the whole limit could never fit, even in an empty file, so it is refused
  // with an error.
  auto res = Rotator(file_, 1, 0, nullptr).Write(kMiB + 1);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error(), "write length 1048577 exceeds maximum file size 1048576");
}

TEST_F(RotatorTest, FileAtTheLimitRotatesOnFirstOpenButNotOnAnOpenHandle) {
  Fill(kMiB - 10);
  Rotator r(file_, 1, 10, nullptr, SteppingClock());
  ASSERT_TRUE(r.Write(0).has_value());  // opens the handle; below the limit
  Fill(kMiB);
  ASSERT_TRUE(r.Write(0).has_value());
  EXPECT_TRUE(Backups().empty()) << "exactly the limit on an open handle is not over it";
  EXPECT_EQ(fs::file_size(file_), static_cast<uintmax_t>(kMiB));

  // A second rotator has no handle yet, so its first Write applies the stricter rule: a file of
  // exactly 1048576 bytes already rotates.
  Rotator fresh(file_, 1, 10, nullptr, SteppingClock());
  ASSERT_TRUE(fresh.Write(0).has_value());
  ASSERT_EQ(Backups().size(), 1u);
  EXPECT_EQ(fs::file_size(root_ / Backups()[0]), static_cast<uintmax_t>(kMiB));
  EXPECT_EQ(fs::file_size(file_), 0u);
}

TEST_F(RotatorTest, OverTheLimitOnAnOpenHandleRotates) {
  Rotator r(file_, 1, 10, nullptr, SteppingClock());
  Fill(100);
  ASSERT_TRUE(r.Write(0).has_value());
  Fill(kMiB + 1);
  ASSERT_TRUE(r.Write(0).has_value());
  // The name carries the clock's first reading, so the earlier Write that did not rotate must not
  // have read it; one extra reading would give 12:07:56.
  EXPECT_EQ(Backups(), std::vector<std::string>{"app-2024_05_06_T12:07:55.log"});
}

TEST_F(RotatorTest, MissingFileIsCreatedPrivateWithoutBackup) {
  ::umask(0);
  Rotator r(file_, 1, 10, nullptr);
  ASSERT_TRUE(r.Write(0).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  // With the umask cleared above, no bits are masked out, so 0600 is the mode requested at
  // creation.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_TRUE(Backups().empty());
}

TEST_F(RotatorTest, TwoRotationsInOneSecondShareTheBackupName) {
  Rotator r(file_, 1, 10, nullptr, [] { return system_clock::from_time_t(1714997275); });
  common::testing::WriteFile(file_, std::string(kMiB + 1, 'a'));
  ASSERT_TRUE(r.Write(0).has_value());
  common::testing::WriteFile(file_, std::string(kMiB + 2, 'b'));
  ASSERT_TRUE(r.Write(0).has_value());
  ASSERT_EQ(Backups().size(), 1u);
  // The sizes differ by one byte to show which content survived: the second backup replaced the
  // first.
  EXPECT_EQ(fs::file_size(root_ / Backups()[0]), static_cast<uintmax_t>(kMiB + 2));
}

TEST_F(RotatorTest, KeepsTheNewestBackupsByNameTimeAndNothingElse) {
  // Twelve backups whose modification times run opposite to their name times.
  for (int day = 1; day <= 12; ++day) {
    auto name = root_ / fmt::format("app-2024_01_{:02}_T00:00:00.log", day);
    common::testing::WriteFile(name, "old");
    // Day 1 is the most recently modified and day 12 the least, so pruning by modification time
    // would keep the wrong files.
    fs::last_write_time(name, fs::file_time_type::clock::now() - std::chrono::hours(day));
  }
  common::testing::WriteFile(root_ / "app-notatime.log", "foreign");
  common::testing::WriteFile(root_ / "other.log", "foreign");
  common::testing::WriteFile(root_ / "app-2024_01_20_T00:00:00.log.gz", "compressed, counts as a backup");
  fs::create_directory(root_ / "app-2024_01_30_T00:00:00.log");  // directories never count

  Rotator r(file_, 1, 10, nullptr, SteppingClock());
  // Far below the limit, so no rotation adds a backup of its own to the list.
  Fill(10);
  ASSERT_TRUE(r.Write(0).has_value());  // first open runs the clean-up

  // Thirteen files count, twelve dated ones and the .gz, so keeping ten removes days 01 to 03. The
  // directory and app-notatime.log are listed but take none of the ten places.
  std::vector<std::string> want = {
      "app-2024_01_04_T00:00:00.log",    "app-2024_01_05_T00:00:00.log", "app-2024_01_06_T00:00:00.log",
      "app-2024_01_07_T00:00:00.log",    "app-2024_01_08_T00:00:00.log", "app-2024_01_09_T00:00:00.log",
      "app-2024_01_10_T00:00:00.log",    "app-2024_01_11_T00:00:00.log", "app-2024_01_12_T00:00:00.log",
      "app-2024_01_20_T00:00:00.log.gz", "app-2024_01_30_T00:00:00.log", "app-notatime.log"};
  EXPECT_EQ(Backups(), want);
  EXPECT_TRUE(fs::exists(root_ / "other.log"));
}

TEST_F(RotatorTest, NoLineIsLostWhileRotating) {
  // Many writers append through their own handles while checks rotate the
  // file again and again; every line must be found exactly once afterwards.
  constexpr int kWriters = 3, kLines = 12000;
  std::atomic<bool> done{false};
  std::vector<std::jthread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([this, w] {
      LogOutput out(file_);
      for (int i = 0; i < kLines; ++i) {
        (void)out.Write(fmt::format("w{} line {:06} {}\n", w, i, std::string(60, 'z')));
      }
    });
  }
  std::jthread checker([&] {
    // The backup count of 0 must remove nothing here, or lines in deleted backups would be missing
    // from the total.
    Rotator r(file_, 1, 0, nullptr, SteppingClock());
    while (!done) (void)r.Write(0);
  });
  // Joined before done is set, so the checks go on until the last line is written; the checker is
  // joined next, so no rotation moves a file while it is read.
  writers.clear();  // joins
  done = true;
  checker.join();

  // A multiset keeps duplicates, so a line written twice shows up in the counts.
  std::multiset<std::string> seen;
  auto collect = [&](const fs::path& p) {
    std::istringstream in(ReadFile(p));
    std::string line;
    while (std::getline(in, line)) seen.insert(line);
  };
  collect(file_);
  auto backups = Backups();
  // Each line is 76 bytes, so 36000 of them make 2736000 bytes, about 2.6 times the limit.
  EXPECT_GE(backups.size(), 2u) << "the test must actually rotate";
  for (const auto& b : backups) collect(root_ / b);
  EXPECT_EQ(seen.size(), static_cast<size_t>(kWriters * kLines));
  for (int w = 0; w < kWriters; ++w) {
    // Samples every 997th line, because a lost line and a duplicated one would cancel out in the
    // total.
    for (int i = 0; i < kLines; i += 997) {
      EXPECT_EQ(seen.count(fmt::format("w{} line {:06} {}", w, i, std::string(60, 'z'))), 1u);
    }
  }
}

}  // namespace
}  // namespace hub::logging
