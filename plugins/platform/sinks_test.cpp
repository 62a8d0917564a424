/*
 * Checks that the sinks deliver to a hook while one is set and to standard error otherwise, and
 * that the desktop check follows the display variables. The hook is state of the whole process, so
 * a test that sets it must clear it again.
 */
#include "plugins/platform/sinks.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include <string>
#include <vector>

namespace plugins::platform {
namespace {

struct Caught {
  std::vector<std::pair<SinkKind, std::string>> lines;
};

void Catch(SinkKind kind, std::string_view text, void* user) {
  static_cast<Caught*>(user)->lines.emplace_back(kind, std::string(text));
}

TEST(PlatformSinks, HookReceivesMessageBoxesAndCutDebugLines) {
  Caught caught;
  SetSinkHook(Catch, &caught);
  ShowMessageBox("The network component is not ready", "", MessageIcon::kInformation);
  // 600 characters arrive as 511, while the next text, exactly at the limit, arrives whole.
  DebugOutput(std::string(600, 'x'));
  DebugOutput(std::string(511, 'y'));
  // Cleared before the first ASSERT, which may leave the test early while the hook still points at
  // the local `caught`.
  SetSinkHook(nullptr, nullptr);
  ASSERT_EQ(caught.lines.size(), 3u);
  EXPECT_EQ(caught.lines[0].first, SinkKind::kMessageBox);
  EXPECT_EQ(caught.lines[0].second, "The network component is not ready");
  EXPECT_EQ(caught.lines[1].first, SinkKind::kDebugOutput);
  EXPECT_EQ(caught.lines[1].second, std::string(511, 'x'));
  EXPECT_EQ(caught.lines[2].second, std::string(511, 'y'));
}

TEST(PlatformSinks, WithoutHookTheyWriteStandardError) {
  ::testing::internal::CaptureStderr();
  ShowMessageBox("The number of IP address is over 384.", "", MessageIcon::kInformation);
  DebugOutput("search pass 1");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[message box] The number of IP address is over 384.\nsearch pass 1\n");
}

TEST(PlatformSinks, AnInteractiveDesktopNeedsADisplayOrATerminal) {
  // A terminal alone makes the desktop interactive, so the two cases expecting false could not
  // hold.
  if (::isatty(STDERR_FILENO) == 1) GTEST_SKIP() << "standard error is a terminal here";
  struct Case {
    const char* display;
    const char* wayland;
    bool interactive;
  };
  const Case cases[] = {
      {nullptr, nullptr, false}, {"", "", false}, {":0", nullptr, true}, {nullptr, "wayland-0", true}};
  for (const auto& c : cases) {
    for (auto [name, value] : {std::pair{"DISPLAY", c.display}, std::pair{"WAYLAND_DISPLAY", c.wayland}}) {
      // Null removes the variable and "" sets it empty; both must count as no display.
      if (value == nullptr) {
        ::unsetenv(name);
      } else {
        ::setenv(name, value, 1);
      }
    }
    EXPECT_EQ(InteractiveDesktop(), c.interactive) << (c.display ? c.display : "-") << (c.wayland ? c.wayland : "-");
  }
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
}

}  // namespace
}  // namespace plugins::platform
