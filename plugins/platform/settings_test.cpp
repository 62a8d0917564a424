/*
 * Checks the typed lookups on parsed text, then LoadSettings on real files whose mode, owner or
 * type is varied. The file tests pass the path through one environment variable, which they set
 * for themselves and remove at the end. Refusals are judged by their message too, so that a file
 * turned down for the wrong reason fails, and so that its contents do not leak into the error.
 */
#include "plugins/platform/settings.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "common/testing/tempdir.hpp"

namespace plugins::platform {
namespace {

TEST(PlatformSettings, MembersOverrideDefaultsOfTheirKindOnly) {
  auto s = Settings::Parse(R"({"wait": 250, "name": "x", "on": true, "bad": "7"})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Int("wait", 1000), 250);
  // The value is the string "7", which is not read as a number.
  EXPECT_EQ(s->Int("bad", 1000), 1000);
  EXPECT_EQ(s->Int("missing", 5), 5);
  EXPECT_EQ(s->Text("name", "d"), "x");
  EXPECT_EQ(s->Text("wait", "d"), "d");
  EXPECT_TRUE(s->Bool("on", false));
  // Valid JSON, but an array has no members to look up.
  EXPECT_FALSE(Settings::Parse("[1]"));
  EXPECT_FALSE(Settings::Parse("{"));
}

TEST(PlatformSettings, FileIsRefusedWhenOthersMayWriteIt) {
  common::testing::TempDir dir;
  std::string path = (dir / "plugin.json").string();
  std::ofstream(path) << R"({"secret": "hunter2", "wait": 3})";
  setenv("PLUGINS_SETTINGS_TEST", path.c_str(), 1);
  struct Case {
    mode_t mode;
    bool accepted;
  } cases[] = {{0600, true}, {0644, true}, {0620, false}, {0602, false}};
  for (const auto& c : cases) {
    // Set explicitly, since the mode the file was created with depends on the umask.
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    auto s = LoadSettings("PLUGINS_SETTINGS_TEST");
    EXPECT_EQ(s.has_value(), c.accepted) << std::oct << c.mode;
    if (s) {
      EXPECT_EQ(s->Int("wait", 0), 3);
    } else {
      EXPECT_NE(s.error().find("writable by others"), std::string::npos);
      EXPECT_EQ(s.error().find("hunter2"), std::string::npos);
    }
  }
  // The closing brace is missing, so the access checks pass and parsing fails. The message must
  // not quote the text it stumbled on.
  std::ofstream(path) << R"({"secret": "hunter2")";
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  auto broken = LoadSettings("PLUGINS_SETTINGS_TEST");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().find("hunter2"), std::string::npos);
  unsetenv("PLUGINS_SETTINGS_TEST");
  // With the variable gone, loading succeeds and holds no members, which is why the fallback of
  // 1000 comes back.
  auto none = LoadSettings("PLUGINS_SETTINGS_TEST");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Int("wait", 1000), 1000);
}

// Another local user must not be able to supply the settings: a file that
// user owns is refused whatever its mode, as is anything but a regular file,
// and naming a FIFO does not block the library's load.
TEST(PlatformSettings, FileOfAnotherUserOrNoRegularFileIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  common::testing::TempDir dir;
  std::string path = (dir / "plugin.json").string();
  std::ofstream(path) << R"({"wait": 3})";
  // No write bits for group or others, so the owner alone decides the outcome.
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  setenv("PLUGINS_SETTINGS_TEST", path.c_str(), 1);
  struct Case {
    uid_t owner;
    bool accepted;
  } cases[] = {{0, true}, {65534, false}, {geteuid(), true}};
  for (const auto& c : cases) {
    // A group of -1 leaves the group unchanged.
    ASSERT_EQ(chown(path.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    auto s = LoadSettings("PLUGINS_SETTINGS_TEST");
    EXPECT_EQ(s.has_value(), c.accepted) << c.owner;
    if (!s) {
      EXPECT_NE(s.error().find("owned by another user"), std::string::npos) << s.error();
    }
  }

  std::string fifo = (dir / "fifo.json").string();
  // Owner and mode would pass, so only the file type can cause the refusal.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  setenv("PLUGINS_SETTINGS_TEST", fifo.c_str(), 1);
  // Run on another thread, so that a blocked open can be noticed after 10 seconds instead of
  // hanging the test.
  auto load = std::async(std::launch::async, [] { return LoadSettings("PLUGINS_SETTINGS_TEST"); });
  if (load.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Release the blocked reader so that the test can end.
    int writer = open(fifo.c_str(), O_WRONLY);
    // Opening the write end lets the reader's open return, and closing it gives the reader end of
    // file, so the get() below can finish.
    if (writer >= 0) close(writer);
    ADD_FAILURE() << "reading the settings blocked on a FIFO";
  }
  auto refused = load.get();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("not a regular file"), std::string::npos) << refused.error();
  unsetenv("PLUGINS_SETTINGS_TEST");
}

}  // namespace
}  // namespace plugins::platform
