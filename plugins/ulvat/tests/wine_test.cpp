// Ulvat_Dravel_64.dll, cross-built for Windows, under wine64 in this case's
// namespace against a stand-in gateway across the veth pair: a search by
// list, logins and a settings read give the same records, texts and codes
// as the Linux twin. Runs when the build names a Windows build
// (KELD_WINDOWS_BUILD) whose DLL and host it uses.
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "plugins/ulvat/tests/lab.hpp"
#include "plugins/windows/tests/wine_run.hpp"

namespace plugins::ulvat {
namespace {

// The host's own lines, without the library's log lines between them.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    for (const char* tag : {"initialize ", "text ", "search ", "verify ", "setting "}) {
      if (line.starts_with(tag)) out.push_back(line);
    }
  }
  return out;
}

using WindowsUlvat = UlvatLab;

TEST_F(WindowsUlvat, SearchLoginsAndReadAsOnLinux) {
  auto g = Gateway("10.77.0.10", 1);
  Start({g});
  const std::string mac = MacText(g);

  std::vector<std::string> linux_lines{"initialize 0"};
  const char* list[] = {"10.77.0.10"};
  int searched = ULVAT(dll_unicast_search_list)(OnText, list, 1, 1, 200);
  for (const auto& t : Texts()) linux_lines.push_back("text " + std::to_string(t.size()) + " " + t);
  ASSERT_EQ(Texts().size(), 1u);
  linux_lines.push_back("search " + std::to_string(searched));
  linux_lines.push_back("verify 0 " + std::to_string(ULVAT(dll_verify_password)(
                                          "10.77.0.10", mac.c_str(), nullptr, "admin", "secret1")));
  int wrong = ULVAT(dll_verify_password)("10.77.0.10", mac.c_str(), nullptr, "admin", "Wr0ngPass!");
  linux_lines.push_back("verify 1 " + std::to_string(wrong) + " " + LastError());
  {
    std::lock_guard l(seen.lock);
    seen.texts.clear();
  }
  char ip[16] = {};
  int read = ULVAT(dll_get_system_setting)(OnText, ip, mac.c_str(), "admin", "secret1");
  for (const auto& t : Texts()) linux_lines.push_back("text " + std::to_string(t.size()) + " " + t);
  ASSERT_EQ(Texts().size(), 1u);
  linux_lines.push_back("setting " + std::to_string(read) + " " + ip);

  // The settings files as Wine names them.
  std::string windows = plugins::wine::Run(
      "ULVAT_DRAVEL_64_SETTINGS=Z:" + (dir / "ulvat.json").string() +
          " TESSVO_SECURE_SETTINGS=Z:" + (dir / "secure.json").string(),
      std::string(ULVAT_WINDOWS_HOST) + " " + ULVAT_WINDOWS_DLL + " 10.77.0.10 " + mac + " secret1");
  EXPECT_EQ(Lines(windows), linux_lines) << windows;
}

}  // namespace
}  // namespace plugins::ulvat
