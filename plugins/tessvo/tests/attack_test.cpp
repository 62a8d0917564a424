// What the exports write at a path the host names, when someone else got
// there first: a loose older file, a planted symlink or hard link. Both the
// device's image and the text configuration file carry the device's
// accounts.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "plugins/tessvo/tests/lab.hpp"
#include "plugins/tessvo/tests/text_config_device.hpp"

namespace plugins::tessvo {
namespace {

namespace fs = std::filesystem;

// Serves twice: both devices take it as their login, and the test looks for it in the captured
// output to prove that an export prints no password.
constexpr const char* kPassword = "pass-word-15chr";

// Reads in binary so that the image's bytes arrive unchanged. A file that cannot be opened gives
// an empty text, which then fails the size or content check.
std::string FileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class TessvoExportTarget : public TessvoLab {
 protected:
  // A level-1 device (.11, its image) and a level-2 one (.12, the text file).
  void SetUp() override {
    // A failed ASSERT in the base only returns from the base, so the fatal state has to be asked
    // for before going on.
    TessvoLab::SetUp();
    if (HasFatalFailure()) return;
    plugin().cleardevice();
    auto image = TableDevice("10.77.0.11", Row(1), 0x11, 0x02000000, 0, 0, 2);
    image.user = "admin";
    image.password = kPassword;
    // The bytes wrap at 256, so i = 52 gives 260, stored as 4; 3000 of them lie well above the 100
    // bytes the test asks for.
    for (int i = 0; i < 3000; ++i) image.config_image.push_back(static_cast<std::uint8_t>(i * 5));
    Start({image, TextConfigDevice("10.77.0.12", 0x12, kPassword)});
    const char* list[] = {"10.77.0.11", "10.77.0.12"};
    ASSERT_EQ(plugin().unicast_search_by_list(OnRecord, list, 2, 1, 300), 0);
  }
  common::testing::TempDir dir;
};

TEST_F(TessvoExportTarget, ExportsAreTheOwnersAloneAndNeverWrittenThroughAPlantedLink) {
  enum class Before { kNothing, kLooseFile, kSymlink, kHardLink };
  struct Device {
    const char* ip;
    const char* mac;
  } devices[] = {{"10.77.0.11", "001122AABB11"}, {"10.77.0.12", "001122AABB12"}};
  for (const Device& device : devices) {
    for (Before before : {Before::kNothing, Before::kLooseFile, Before::kSymlink, Before::kHardLink}) {
      SCOPED_TRACE(std::string(device.ip) + " case " + std::to_string(static_cast<int>(before)));
      fs::path target = dir.path() / "export.cfg";
      fs::path victim = dir.path() / "victim";
      // Removes just the name: a symlink is not followed, so the victim file survives.
      fs::remove(target);
      common::testing::WriteFile(victim, "victim's own content");
      switch (before) {
        case Before::kNothing:
          break;
        case Before::kLooseFile:
          common::testing::WriteFile(target, "older export");
          // Mode 0777 differs from the 0600 expected later, so an export that kept the old file's
          // mode would fail.
          fs::permissions(target, fs::perms::all);
          break;
        case Before::kSymlink:
          fs::create_symlink(victim, target);
          break;
        case Before::kHardLink:
          fs::create_hard_link(victim, target);
          break;
      }
      ::testing::internal::CaptureStdout();
      ::testing::internal::CaptureStderr();
      // With no mask the mode is the export's own doing; under a mask of 077, even a file created
      // with 0666 would end as 0600.
      mode_t mask = ::umask(0);
      int rc = plugin().config_export(device.ip, device.mac, "", "admin", kPassword, target.c_str(), 1000);
      ::umask(mask);
      std::string printed =
          ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
      EXPECT_EQ(rc, 0) << printed;
      EXPECT_EQ(printed.find(kPassword), std::string::npos);
      struct stat st {};
      // lstat does not follow links, so a symlink still in place fails the regular-file check.
      ASSERT_EQ(::lstat(target.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      // A count of 2 would mean that the target still shares its inode with the victim.
      EXPECT_EQ(st.st_nlink, 1u);
      EXPECT_GT(FileText(target).size(), 100u);
      EXPECT_EQ(FileText(victim), "victim's own content");
      int entries = 0;
      // The two entries are export.cfg and victim; a leftover temporary file would be a third.
      for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
      EXPECT_EQ(entries, 2) << "an unfinished file was left behind";
    }
  }
}

}  // namespace
}  // namespace plugins::tessvo
