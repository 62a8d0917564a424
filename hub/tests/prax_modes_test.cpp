// What the daemon leaves on disk when started under umask 000: after a run
// that makes the front server's certificate, takes a device file upload and
// restores a backup, nothing below the install root is writable by the
// group or by other users.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "common/testing/curl.hpp"
#include "common/testing/daemon.hpp"
#include "common/testing/tempdir.hpp"
#include "hub/tests/support/install_root.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using common::testing::BuildPath;
using common::testing::Process;
using common::testing::SourcePath;
using common::testing::TempDir;

constexpr const char* kFront = "https://127.0.0.1:443";

// One request through the front server with the login token.
common::testing::CurlAnswer Front(const std::string& token, const std::string& method, const std::string& path,
                                  std::vector<std::string> extra = {}) {
  // "-k" accepts a certificate that no known authority signed, and "-g" stops curl from treating
  // brackets and braces in the URL as patterns. An empty token leaves the Authorization header
  // out, as the login request needs.
  std::vector<std::string> args = {"-k", "-g", "--max-time", "30", "-X", method};
  if (!token.empty()) args.insert(args.end(), {"-H", "Authorization: Bearer " + token});
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(kFront + path);
  return common::testing::Curl(std::move(args));
}

// Restores the test process's umask when the test ends.
class Umask {
 public:
  // umask() sets the new mask and returns the previous one in a single call, which is how the old
  // value is saved. The mask belongs to the whole process, not to a thread.
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(PraxModesTest, NothingTheDaemonMakesIsWritableByOthersUnderUmaskZero) {
  TempDir root;
  fs::create_directories(root / "dmlib");
  fs::copy(SourcePath("hub/default"), root / "default", fs::copy_options::recursive);
  fs::copy_file(BuildPath("hub/zorv/device/sdk/plugin/local/testlib/libtrovask_testlib.so"),
                root / "dmlib/Trovask.so");
  hub::testing::PrepareInstallRoot(root.path());
  // The copied tree is the test's own; only what the daemon makes counts.
  for (const auto& entry : fs::recursive_directory_iterator(root.path())) {
    // Removing just these two bits keeps the owner's rights and the execute bits, so the copied
    // library and directories stay usable.
    fs::permissions(entry.path(), fs::perms::group_write | fs::perms::others_write, fs::perm_options::remove);
  }

  // Declared outside the block so that the daemon outlives the mask guard.
  std::unique_ptr<Process> daemon;
  {
    // The child inherits the mask at its start and keeps it, while the test gets its own back at
    // the end of the block. Files the test writes later into the same root are therefore not
    // created under mask 0: a file requested as 0666 stays 0666 under 000 but becomes 0644 under
    // 022.
    Umask open(0);
    daemon = std::make_unique<Process>(common::testing::ProcessOptions{
        .program = BuildPath("hub/prax"), .args = {"daemon"}, .env = {{"KELDPATH", root.path().string()}}});
  }
  ASSERT_TRUE(daemon->WaitForOutput(">>  prax is Ready ", 60s)) << daemon->Output();
  // The ready line does not stand in for the HTTPS listener, so both are awaited before the first
  // request.
  ASSERT_TRUE(daemon->WaitForOutput("serving HTTPS on :443", 30s)) << daemon->Output();

  auto login = Front("", "POST", "/auth",
                     {"-H", "Content-Type: application/json", "--data-binary",
                      R"({"name":"admin","password":"pyxel@748"})"});
  ASSERT_EQ(login.status, 200) << login.body;
  std::string token = nlohmann::json::parse(login.body)["data"]["token"];

  auto made = Front(token, "POST", "/dm-api/v1/devices",
                    {"-H", "Content-Type: application/json", "--data-binary",
                     R"([{"serialNumber":"s","mac":"m1","modelName":"TSW-2008","protocol":["local"]}])"});
  ASSERT_EQ(made.status, 200) << made.body;
  std::string id = nlohmann::json::parse(made.body)["data"][0]["deviceId"];
  common::testing::WriteFile(root / "image.bin", "firmware");
  auto upload = Front(token, "POST", "/dm-api/v1/devices/" + id + "/system/firmware",
                      {"-F", "file=@" + (root / "image.bin").string() + ";filename=image.bin", "-F", "method=usb"});
  EXPECT_EQ(upload.status, 200) << upload.body;
  // Without this check the final scan could pass simply because the upload left no file to
  // inspect.
  ASSERT_TRUE(fs::exists(root / "tmp/devicemgr/upload/image.bin"));

  auto backup = Front(token, "GET", "/databases/backup");
  ASSERT_EQ(backup.status, 200);
  // The archive just downloaded is sent back unchanged, so the restore works on data this same
  // daemon produced.
  common::testing::WriteFile(root / "backup.tar.gz", backup.body);
  auto restore = Front(token, "PUT", "/databases/restore", {"-F", "file=@" + (root / "backup.tar.gz").string()});
  EXPECT_EQ(restore.status, 200) << restore.body;

  // Stopping the daemon first keeps the tree still during the scan and brings files written at
  // shutdown into it.
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(30s), 0) << daemon->Output();

  ASSERT_TRUE(fs::exists(root / "default/server.crt"));
  std::vector<std::string> writable;
  for (const auto& entry : fs::recursive_directory_iterator(root.path())) {
    struct stat st {};
    // lstat looks at the entry itself rather than a link's target. Links are skipped because Linux
    // reports them as mode 0777, which would flag each one.
    if (::lstat(entry.path().c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    // For example, 0664 & 0022 leaves 0020 and is reported, while 0755 & 0022 is 0 and passes.
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
      // Paths are collected rather than failing at the first, so one failure message names all
      // offenders.
      writable.push_back(fs::relative(entry.path(), root.path()).string());
    }
  }
  EXPECT_THAT(writable, ::testing::IsEmpty());
}

}  // namespace
