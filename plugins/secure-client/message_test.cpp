/*
 * Checks the message box switch and start-up through the public calls, with a sink hook that
 * records texts instead of showing them. Catch appends each box text to `shown`; the fixture
 * empties that list and installs the hook before a test, then removes the hook and turns the
 * switch off, so no test inherits another's state. The start-up tests run the real sdsc_Init and
 * so depend on the host's standard error, display variables and IPv4 addresses.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "plugins/platform/netif.hpp"
#include "plugins/platform/sinks.hpp"
#include "plugins/secure-client/discovery.hpp"
#include "plugins/secure-client/session.hpp"

namespace plugins::secure {
namespace {

std::vector<std::string> shown;
void Catch(platform::SinkKind kind, std::string_view text, void*) {
  if (kind == platform::SinkKind::kMessageBox) shown.emplace_back(text);
}

class SecureMessage : public ::testing::Test {
 protected:
  void SetUp() override {
    shown.clear();
    platform::SetSinkHook(Catch, nullptr);
  }
  void TearDown() override {
    platform::SetSinkHook(nullptr, nullptr);
    sdsc_SetMessageBoxSwitch(false);
  }
};

TEST_F(SecureMessage, TheSwitchSilencesMessages) {
  struct Case {
    bool switch_on;
    const char* text;
    unsigned type;
    std::vector<std::string> want;
  };
  // A null text arrives at the hook as an empty string, not as no message. With the switch on
  // nothing arrives, yet the call still answers 1.
  const Case cases[] = {
      {false, "The network component is not ready", kBoxOk, {"The network component is not ready"}},
      {false, "The number of IP address is over 384.", kBoxIconInformation, {"The number of IP address is over 384."}},
      {false, nullptr, 0x10, {""}},
      {true, "The network component is not ready", kBoxOk, {}},
  };
  for (const auto& c : cases) {
    shown.clear();
    sdsc_SetMessageBoxSwitch(c.switch_on);
    EXPECT_EQ(sdsc_ShowMessage(nullptr, c.text, nullptr, c.type), 1);
    EXPECT_EQ(shown, c.want) << (c.text ? c.text : "(null)");
  }
}

TEST_F(SecureMessage, StartUpSetsTheSwitchFromTheDesktop) {
  if (::isatty(STDERR_FILENO) == 1) GTEST_SKIP() << "standard error is a terminal here";
  ::unsetenv("WAYLAND_DISPLAY");
  ::unsetenv("DISPLAY");
  ASSERT_EQ(sdsc_Init(), 1);
  EXPECT_TRUE(sdsc_MessageBoxSwitch());  // a background process: nobody to see a box
  ::setenv("DISPLAY", ":0", 1);
  ASSERT_EQ(sdsc_Init(), 1);
  EXPECT_FALSE(sdsc_MessageBoxSwitch());
  ::unsetenv("DISPLAY");
}

TEST_F(SecureMessage, StartUpLoadsTheLocalAddresses) {
  const std::size_t host = platform::LocalAddresses().size();
  ASSERT_GT(host, 0u) << "the test needs an IPv4 address on this host";
  ASSERT_EQ(sdsc_Init(), 1);
  // The list is capped at 384: a host with 400 addresses must give 384, one with 3 gives 3.
  EXPECT_EQ(static_cast<std::size_t>(sdsc_LocalAddressCount()), std::min<std::size_t>(host, 384));
  EXPECT_EQ(sdsc_LocalAddresses(), platform::LocalAddresses());
}

}  // namespace
}  // namespace plugins::secure
