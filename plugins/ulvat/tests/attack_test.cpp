// What the configuration export leaves at a path the host names, when
// someone else got there first: a loose older file, a planted symlink or
// hard link. The image carries the device's accounts.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "plugins/ulvat/operations.hpp"
#include "plugins/ulvat/tests/lab.hpp"

namespace plugins::ulvat {
namespace {

namespace fs = std::filesystem;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// Reads the file byte for byte; a path that cannot be opened gives an empty string, which no
// comparison below expects.
std::string FileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class UlvatExportTarget : public UlvatLab {};

TEST_F(UlvatExportTarget, ExportIsTheOwnersAloneAndNeverWrittenThroughAPlantedLink) {
  auto g = Gateway("10.77.0.10", 1);
  // The step of 3 shares no factor with 256, so 256 entries in a row run through each byte value,
  // zero included: 0, 3, ... 255, 2, 5. An image cut at a zero byte would show as a mismatch.
  for (int i = 0; i < 3000; ++i) g.config_image.push_back(static_cast<std::uint8_t>(i * 3));
  // Start takes its own copy of g, so the image has to be complete before this line.
  Start({g});
  Find("10.77.0.10");
  const std::string mac = MacText(g);
  const std::string image(g.config_image.begin(), g.config_image.end());
  enum class Before { kNothing, kLooseFile, kSymlink, kHardLink };
  // The passes share one folder. Removing the target drops a link itself, not the file it leads
  // to, and it comes before the victim is rewritten, so that file starts each pass with one name
  // and known content.
  for (Before before : {Before::kNothing, Before::kLooseFile, Before::kSymlink, Before::kHardLink}) {
    SCOPED_TRACE(static_cast<int>(before));
    fs::path target = dir / "config.bin";
    fs::path victim = dir / "victim";
    fs::remove(target);
    common::testing::WriteFile(victim, "victim's own content");
    switch (before) {
      case Before::kNothing:
        break;
      case Before::kLooseFile:
        common::testing::WriteFile(target, "older export");
        // Mode 0777 here means that the 0600 asked for below cannot be left over from the older
        // file.
        fs::permissions(target, fs::perms::all);
        break;
      case Before::kSymlink:
        fs::create_symlink(victim, target);
        break;
      case Before::kHardLink:
        fs::create_hard_link(victim, target);
        break;
    }
    // With an empty mask the 0600 must come from the export itself. The mask belongs to the whole
    // process, so it is put back right after the call.
    mode_t mask = ::umask(0);
    int rc = ULVAT(dll_config_export)("ip", mac.c_str(), nullptr, "admin", "secret1", target.c_str(), 0);
    ::umask(mask);
    EXPECT_EQ(rc, 0) << LastError();
    // lstat looks at the path itself; stat would follow a symlink left in place and report the
    // victim as a regular file.
    struct stat st {};
    ASSERT_EQ(::lstat(target.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // A target still sharing the victim's inode would count 2 names.
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(FileText(target), image);
    EXPECT_EQ(FileText(victim), "victim's own content");
  }
}

// An image larger than the buffer leaves what stood at the path as it was,
// and no unfinished file beside it.
TEST_F(UlvatExportTarget, AFailedExportLeavesThePathAsItWas) {
  auto g = Gateway("10.77.0.10", 1);
  // One byte over the buffer, the smallest image that cannot fit.
  g.config_image.assign(kConfigBufferSize + 1, 0x5a);
  Start({g});
  Find("10.77.0.10");
  fs::path out = dir / "out";
  // A folder of its own, since dir already holds the settings files and would spoil the count of
  // entries.
  fs::create_directory(out);
  fs::path target = out / "config.bin";
  common::testing::WriteFile(target, "older export");
  EXPECT_EQ(
      ULVAT(dll_config_export)("ip", MacText(g).c_str(), nullptr, "admin", "secret1", target.c_str(), 0), -1);
  EXPECT_EQ(FileText(target), "older export");
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(out)) ++entries;
  EXPECT_EQ(entries, 1);
}

// Host texts that cannot name the device or the file: each fails alone,
// with nothing written and nothing read past the texts.
TEST_F(UlvatExportTarget, HostTextsThatDoNotFitFail) {
  auto g = Gateway("10.77.0.10", 1);
  g.config_image.assign(100, 0x42);
  Start({g});
  Find("10.77.0.10");
  const std::string mac = MacText(g);
  fs::path out = dir / "out";
  fs::create_directory(out);
  // The cases keep bare pointers into these strings, so the strings must outlive the loop.
  const std::string good = (out / "config.bin").string();
  const std::string long_path = (out / std::string(5000, 'p')).string();
  const std::string long_name = (out / std::string(300, 'n')).string();
  const std::string long_mac(4096, 'A');
  struct Case {
    const char* name;
    const char* mac;
    const char* path;
  } cases[] = {
      {"null mac", nullptr, good.c_str()},
      {"null path", mac.c_str(), nullptr},
      {"empty path", mac.c_str(), ""},
      {"mac of no device", "zz:zz", good.c_str()},
      {"over-long mac", long_mac.c_str(), good.c_str()},
      {"path past the system's limit", mac.c_str(), long_path.c_str()},
      {"name past the system's limit", mac.c_str(), long_name.c_str()},
      {"a folder", mac.c_str(), out.c_str()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // gtest allows one stdout capture at a time, so each pass must end its own before the next
    // begins.
    CaptureStdout();
    EXPECT_EQ(ULVAT(dll_config_export)("ip", c.mac, nullptr, "admin", "secret1", c.path, 0), -1);
    GetCapturedStdout();
    EXPECT_FALSE(LastError().empty());
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(out)) ++entries;
    EXPECT_EQ(entries, 0);
  }
}

}  // namespace
}  // namespace plugins::ulvat
