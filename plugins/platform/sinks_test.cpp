#include "plugins/platform/sinks.hpp"

#include <gtest/gtest.h>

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
  DebugOutput(std::string(600, 'x'));
  DebugOutput(std::string(511, 'y'));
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

}  // namespace
}  // namespace plugins::platform
