// TessvoJni.dll, cross-built for Windows, under wine64 in this case's
// namespace against stand-in legacy devices across the veth pair: a search
// by list, logins and a setting read give the same records and codes as the
// Linux twin. Runs when the build names a Windows build (KELD_WINDOWS_BUILD)
// whose DLL and host it uses.
#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "plugins/tessvo/tests/lab.hpp"
#include "plugins/windows/tests/wine_run.hpp"

namespace plugins::tessvo {
namespace {

constexpr const char* kPassword = "pass-word-16chrs";

// The host's own lines, without the library's log lines between them; the
// records in a fixed order.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    for (const char* tag : {"initialize ", "record ", "search ", "verify ", "zone "}) {
      if (line.starts_with(tag)) out.push_back(line);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::int32_t> zones;
void OnZone(std::int32_t value) { zones.push_back(value); }

using WindowsTessvo = TessvoLab;

TEST_F(WindowsTessvo, SearchLoginsAndReadAsOnLinux) {
  plugin().cleardevice();
  auto two = TableDevice("10.77.0.10", Row(2), 0x10, 0x02000000, 0, 0, 1);
  auto one = TableDevice("10.77.0.11", Row(1), 0x11, 0x02000000, 0, 0, 2);
  for (auto* d : {&two, &one}) {
    d->user = "admin";
    d->password = kPassword;
  }
  // The time zone the read finds: eight bytes, the index last.
  one.udp_body[28] = {0, 0, 0, 0, 21, 0, 0, 0};
  Start({two, one});

  std::vector<std::string> linux_lines{"initialize 0"};
  const char* list[] = {"10.77.0.10", "10.77.0.11"};
  int searched = plugin().unicast_search_by_list(OnRecord, list, 2, 1, 300);
  linux_lines.push_back("search " + std::to_string(searched));
  for (const auto& r : Records()) {
    linux_lines.push_back("record " + std::to_string(r.broadcast) + " " + std::to_string(r.length) + " " +
                          r.record);
  }
  ASSERT_EQ(Records().size(), 2u);
  linux_lines.push_back("verify 0 " + std::to_string(plugin().verify_password("10.77.0.10", "001122AABB10",
                                                                              "", "anyone", kPassword)));
  linux_lines.push_back("verify 1 " + std::to_string(plugin().verify_password("10.77.0.10", "001122AABB10",
                                                                              "", "admin", "wrong")));
  linux_lines.push_back("verify 2 " + std::to_string(plugin().verify_password_ex("10.77.0.11", "001122AABB11",
                                                                                 "", "admin", kPassword)));
  auto get_zone =
      reinterpret_cast<decltype(&dll_getSystemTimeZone)>(dlsym(plugin().handle, "dll_getSystemTimeZone"));
  ASSERT_NE(get_zone, nullptr);
  zones.clear();
  linux_lines.push_back("zone " + std::to_string(get_zone(OnZone, "10.77.0.11", "001122AABB11")));
  for (auto z : zones) linux_lines.push_back("zone value " + std::to_string(z));
  EXPECT_EQ(zones, std::vector<std::int32_t>{21});
  std::sort(linux_lines.begin(), linux_lines.end());

  std::string windows =
      plugins::wine::Run("", std::string(TESSVO_WINDOWS_HOST) + " " + TESSVO_WINDOWS_DLL + " " + kPassword +
                                 " 10.77.0.10 001122AABB10 10.77.0.11 001122AABB11");
  EXPECT_EQ(Lines(windows), linux_lines) << windows;
}

}  // namespace
}  // namespace plugins::tessvo
