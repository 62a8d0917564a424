// Firmware and configuration uploads and the configuration export.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "plugins/secure-client/transfer.hpp"
#include "plugins/secure-client/tests/fixture.hpp"

namespace plugins::secure {
namespace {

// Exercises uploads from and exports to files in the fixture's temporary folder, against a
// simulated device that records requests and their multipart parts. Upload tests write a file with
// File, send it and compare the recorded parts; export tests set a raw answer with SetReply and
// then look at what is left on disk. Uploads succeed on 201 and exports on 200. One test changes
// the process-wide HTTP settings and puts them back at its end.
class SecureTransfer : public LoggedInDevice {
 protected:
  // The name may include a subfolder, which has to exist already.
  std::string File(const char* name, const std::string& content) {
    std::string path = dir_->path().string() + "/" + name;
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before an upload opens it. Binary mode keeps line ends as given.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
};

// An answer of 200 counts as failure here, with the error code still taken from the body.
TEST_F(SecureTransfer, UploadsWant201AndCarryTheToken) {
  Open(true);
  std::string image = File("image.rom", "FIRMWARE-BYTES");
  Reply("POST", "/system/upgrade", 200, R"({"data":{},"error":{"code":2,"message":"later"}})");
  sdsc_transfer_result result{};
  EXPECT_EQ(sdsc_FirmwareUpgrade(slot_, image.c_str(), &result), -1);
  EXPECT_EQ(result.error_code, 2);
  auto request = sim_->Requests()[0];
  EXPECT_EQ(request.headers.at("x-xsrf-token"), "tok-0123456789");
  ASSERT_EQ(request.parts.size(), 1u) << request.body;
  // The upload names the JSON media type (header line 1), under which
  // libcurl labels the parts as attachments rather than form fields.
  EXPECT_EQ(request.headers.at("content-type").rfind("application/json; boundary=", 0), 0u);
  EXPECT_EQ(request.parts[0].disposition, "attachment");
  EXPECT_EQ(request.parts[0].name, "");
  EXPECT_TRUE(request.parts[0].has_filename);
  EXPECT_EQ(request.parts[0].filename, "image.rom");
  EXPECT_EQ(request.parts[0].content, "FIRMWARE-BYTES");

  // A 403 gives -1 for an upload, whereas the export below reports it as -8. A null result pointer
  // gives -6.
  Reply("POST", "/system/upgrade", 403, R"({"data":{}})");
  EXPECT_EQ(sdsc_FirmwareUpgrade(slot_, image.c_str(), &result), -1);
  EXPECT_EQ(sdsc_FirmwareUpgrade(slot_, image.c_str(), nullptr), -6);
}

// The flag is sent as text in a second part without a file name: 1 becomes "1" on the unversioned
// form and "true" on the versioned one, where 0 becomes "false".
TEST_F(SecureTransfer, ImportValueByForm) {
  struct Case {
    bool versioned;
    int value;
    const char* sent;
  };
  const Case cases[] = {{false, 1, "1"}, {true, 1, "true"}, {true, 0, "false"}};
  for (const auto& c : cases) {
    Open(c.versioned);
    std::string config = File("device.ini", "[config]");
    Reply("POST", "/system/config-file", 201,
          R"({"data":{"response":"ok","total_time":12,"redirect":{"ipAddress":"10.0.0.9","estimatedRestartTime":40}}})");
    sdsc_transfer_result result{};
    EXPECT_EQ(sdsc_ImportConfig(slot_, config.c_str(), c.value, &result), 1);
    EXPECT_EQ(result.total_time, 12);
    // Both forms read total_time, but only the versioned one takes the redirect address from the
    // same reply.
    EXPECT_STREQ(result.redirect_address, c.versioned ? "10.0.0.9" : "");
    auto parts = sim_->Requests()[0].parts;
    ASSERT_EQ(parts.size(), 2u) << sim_->Requests()[0].body;
    EXPECT_EQ(parts[0].name, "system_config_file");
    EXPECT_EQ(parts[0].filename, "device.ini");
    EXPECT_EQ(parts[0].content, "[config]");
    EXPECT_EQ(parts[1].name, "update_network_setting");
    EXPECT_FALSE(parts[1].has_filename);
    EXPECT_EQ(parts[1].content, c.sent);
  }
}

// The file goes byte for byte, under its base name only, whatever it holds
// (line ends, delimiter-like lines, zero bytes).
TEST_F(SecureTransfer, TheUploadedFileArrivesWhole) {
  Open(true);
  // The space after \xff is needed: hex escapes take as many digits as follow, and the "e" of
  // "end" is one.
  static const char kBytes[] = "line\r\n--not-a-boundary\r\n\0\xff end";
  // The explicit length keeps what follows the zero byte, where a plain C string would end; the -1
  // drops the literal's own terminator.
  std::string content(kBytes, sizeof kBytes - 1);
  std::filesystem::create_directories(dir_->path() / "sub");
  std::string image = File("sub/fw.rom", content);
  Reply("POST", "/system/upgrade", 201, R"({"data":{}})");
  sdsc_transfer_result result{};
  EXPECT_EQ(sdsc_FirmwareUpgrade(slot_, image.c_str(), &result), 1);
  auto parts = sim_->Requests()[0].parts;
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].filename, "fw.rom");
  EXPECT_EQ(parts[0].content, content);
}

// Tests the simulator's own parser, on which the part checks in this file depend. It accepts a
// quoted boundary, a JSON media type and a last delimiter without a line end, and it returns true
// only when it yields parts.
TEST(SecureMultipartReading, OnlyWellFormedBodiesGiveParts) {
  const std::string part = "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx\r\n";
  struct Case {
    const char* content_type;
    std::string body;
    std::size_t parts;
  };
  const Case cases[] = {
      {"multipart/form-data; boundary=b", part + "--b--\r\n", 1},
      {"application/json; boundary=\"b\"", part + part + "--b--", 2},
      {"multipart/form-data; boundary=b", part, 0},                                     // no final delimiter
      {"multipart/form-data", part + "--b--", 0},                                       // no boundary
      {"multipart/form-data; boundary=b", "--b\r\nContent-Type: text/plain\r\n\r\nx\r\n--b--", 0},  // no disposition
  };
  for (const auto& c : cases) {
    std::vector<plugins::testing::SecurePart> parts;
    EXPECT_EQ(plugins::testing::ParseMultipart(c.content_type, c.body, &parts), c.parts > 0) << c.body;
    EXPECT_EQ(parts.size(), c.parts) << c.body;
  }
}

// The second export runs over the file the first one left, so a refusal removes the earlier copy
// as well. A null path gives -6.
TEST_F(SecureTransfer, ExportKeepsTheFileOnlyOnSuccess) {
  Open(true);
  std::string path = dir_->path().string() + "/export.ini";
  // SetReply takes the full path, so the prefix is added here.
  sim_->SetReply("GET", prefix_ + "/system/config-file", {200, "[saved]"});
  EXPECT_EQ(sdsc_ExportConfig(slot_, path.c_str()), 1);
  std::ifstream in(path);
  // The extra parentheses keep this from being parsed as a function declaration.
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "[saved]");
  EXPECT_EQ(sim_->Requests()[0].headers.count("x-xsrf-token"), 0u);
  sim_->SetReply("GET", prefix_ + "/system/config-file", {403, R"({"data":{}})"});
  EXPECT_EQ(sdsc_ExportConfig(slot_, path.c_str()), -8);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(sdsc_ExportConfig(slot_, nullptr), -6);
}

// A device that sends more than the download limit (or a redirect to
// another host) leaves no file behind.
TEST_F(SecureTransfer, ExportStopsAtTheLimitsAndKeepsNoPart) {
  Open(true);
  std::string path = dir_->path().string() + "/export.ini";
  // The settings outlive this test, so the old ones are kept for restoring at the end.
  HttpSettings saved = sdsc_HttpSettings();
  HttpSettings small = saved;
  small.max_download_bytes = 64;
  sdsc_HttpSetSettings(small);
  struct Case {
    plugins::testing::SecureReply reply;
    int result;
  };
  // The limit is inclusive: 64 bytes pass and 65 give -4, the same result as a redirect to another
  // host.
  const Case cases[] = {{{200, std::string(64, 'x')}, 1},
                        {{200, std::string(65, 'x')}, -4},
                        {{302, "", "https://127.0.0.2/file"}, -4}};
  for (const auto& c : cases) {
    sim_->SetReply("GET", prefix_ + "/system/config-file", c.reply);
    EXPECT_EQ(sdsc_ExportConfig(slot_, path.c_str()), c.result) << c.reply.body.size();
    EXPECT_EQ(std::filesystem::exists(path), c.result == 1);
    // Clears the path, so that the next case's check reflects that case alone.
    std::filesystem::remove(path);
  }
  sdsc_HttpSetSettings(saved);
}

// A redirect (to the same device) whose own body is longer than the final
// answer: the file holds the answer alone, for its owner alone.
TEST_F(SecureTransfer, ExportAfterARedirectHoldsTheAnswerAloneForItsOwner) {
  Open(true);
  std::string path = dir_->path().string() + "/redirected.ini";
  std::string moved = prefix_ + "/system/config-file-moved";
  // The redirect's body is 200 bytes and the final answer 7, so any byte kept from the first would
  // show up in the file.
  sim_->SetReply("GET", prefix_ + "/system/config-file",
                 {302, std::string(200, 'R'), "https://127.0.0.1" + moved});
  sim_->SetReply("GET", moved, {200, "[saved]"});
  // With the mask at 0, the permissions checked below come from the export itself and not from the
  // process mask. The old mask is restored right after the call, before any assertion can leave
  // the test.
  mode_t old_mask = ::umask(0);
  int rc = sdsc_ExportConfig(slot_, path.c_str());
  ::umask(old_mask);
  EXPECT_EQ(rc, 1);
  std::ifstream in(path);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "[saved]");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A path that names a folder takes no export: a refused one leaves the
// folder where it was, an accepted one cannot replace it.
TEST_F(SecureTransfer, ExportToAFolderLeavesTheFolder) {
  Open(true);
  std::string folder = dir_->path().string() + "/a-folder";
  // The folder is empty, so a plain remove() of the path during cleanup would succeed in deleting
  // it.
  std::filesystem::create_directory(folder);
  struct Case {
    plugins::testing::SecureReply reply;
    int result;
  } cases[] = {{{403, R"({"data":{}})"}, -8}, {{200, "[saved]"}, -4}};
  for (const auto& c : cases) {
    sim_->SetReply("GET", prefix_ + "/system/config-file", c.reply);
    EXPECT_EQ(sdsc_ExportConfig(slot_, folder.c_str()), c.result) << c.reply.status;
    EXPECT_TRUE(std::filesystem::is_directory(folder)) << c.reply.status;
  }
}

}  // namespace
}  // namespace plugins::secure
