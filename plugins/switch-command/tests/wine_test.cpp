// zorvcommand.dll, cross-built for Windows, under wine64 in this case's
// namespace: its broadcast search must find the stand-in switches exactly
// as the Linux twin does. Runs when the build names a Windows build
// (KELD_WINDOWS_BUILD) whose DLL and host it uses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "plugins/switch-command/tests/lab.hpp"
#include "plugins/windows/tests/wine_run.hpp"

namespace plugins::zorv {
namespace {

using plugins::testing::SimSwitch;

// The line the Windows host prints for a record (tests/zorv_host.c).
std::string Line(const zorv_odsk_dev& d) {
  char ip[16], host[16];
  auto dotted = [](std::uint32_t a, char* out) {
    const auto* b = reinterpret_cast<const unsigned char*>(&a);
    std::snprintf(out, 16, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  };
  dotted(d.ip, ip);
  dotted(d.host, host);
  char line[256];
  std::snprintf(line, sizeof line, "device %s %.20s %.40s %u %u %s %u %u", ip, d.mac, d.modelname, d.serial,
                d.status, host, d.svrflag, static_cast<unsigned>(strnlen(d.info_text, sizeof d.info_text)));
  return line;
}

// The host's own lines, without the library's log lines between them.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    for (const char* tag : {"device ", "initialize ", "search "}) {
      if (line.starts_with(tag)) out.push_back(line);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

using WindowsTwin = SwitchLab;

TEST_F(WindowsTwin, BroadcastSearchFindsTheSameRecords) {
  // One switch with the far link's own MAC: the get-info connection goes
  // through the temporary neighbour entry for the answer's MAC, which Wine
  // does not write (that step is the Linux twin's tests' alone).
  SimSwitch a = Switch("10.77.0.5");
  a.serial = 4242;
  a.status = 3;
  Start({a});

  ASSERT_EQ(plugin().search_device(OnDevice, 2000), 0);
  std::vector<std::string> linux_lines{"initialize 0", "search 0"};
  for (const auto& d : seen.devices) linux_lines.push_back(Line(d));
  std::sort(linux_lines.begin(), linux_lines.end());
  ASSERT_EQ(seen.devices.size(), 1u);

  std::string windows =
      plugins::wine::Run("", std::string(ZORV_WINDOWS_HOST) + " " + ZORV_WINDOWS_DLL + " 2000");
  EXPECT_EQ(Lines(windows), linux_lines) << windows;
}

}  // namespace
}  // namespace plugins::zorv
