// The text configuration file of a password-login (level 2) stand-in
// through the exports of the loaded library: what the export writes, and an
// import that applies a changed file, or nothing of a file that does not
// match.
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "plugins/platform/crypto.hpp"
#include "plugins/tessvo/tests/lab.hpp"
#include "plugins/tessvo/tests/text_config_device.hpp"

namespace plugins::tessvo {
namespace {

// At most 15 characters: the file's [Password] line takes no more.
constexpr const char* kPassword = "pass-word-15chr";

// Binary mode keeps each CR LF as stored, which the prefix and line-ending checks depend on. A
// file that cannot be opened gives an empty string, so the caller's comparison fails rather than
// this helper.
std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Changes the first match alone. If `from` is absent the text comes back as it was, so a caller
// that needs a real change has to check for one, as FilesThatDoNotMatchApplyNothing does.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

class TessvoTextConfig : public TessvoLab {
 protected:
  void SetUp() override {
    TessvoLab::SetUp();
    // A fatal failure in the base SetUp ends just that function, so without this check the steps
    // below would run on a half-built lab.
    if (HasFatalFailure()) return;
    plugin().cleardevice();
    // The id 0x12 is 18 in decimal, the number in the dev-18 and hall-18 that the exported file
    // shows.
    auto d = TextConfigDevice("10.77.0.12", 0x12, kPassword);
    Start({d});
    const char* list[] = {"10.77.0.12"};
    // Export and import name the device by address and MAC, so the search has to find it first.
    ASSERT_EQ(plugin().unicast_search_by_list(OnRecord, list, 1, 1, 300), 0);
    sim->ClearRequests();
  }
  int Export(const std::string& path, std::string* printed) {
    ::testing::internal::CaptureStdout();
    int rc = plugin().config_export("10.77.0.12", "001122AABB12", "", "admin", kPassword, path.c_str(), 1000);
    *printed = ::testing::internal::GetCapturedStdout();
    return rc;
  }
  int Import(const std::string& path, std::string* printed) {
    ::testing::internal::CaptureStdout();
    int rc = plugin().config_import("10.77.0.12", "001122AABB12", "model", "", "admin", kPassword,
                                    path.c_str(), 1, 1000);
    *printed = ::testing::internal::GetCapturedStdout();
    return rc;
  }
  // Requests to the device that carry `text` in their bytes.
  int Carrying(const std::string& text) {
    int n = 0;
    for (const auto& r : sim->requests()) {
      // The comparison adds 0 or 1, so a request that holds the text twice still counts once.
      n += std::search(r.bytes.begin(), r.bytes.end(), text.begin(), text.end()) != r.bytes.end();
    }
    return n;
  }
  // The TCP commands the device received, in order.
  std::vector<int> TcpCommands() {
    std::vector<int> codes;
    for (const auto& r : sim->requests()) {
      // Port 4900 picks out the TCP traffic. The empty check has to come before bytes[0], the
      // command code, is read.
      if (r.port == 4900 && !r.bytes.empty()) codes.push_back(r.bytes[0]);
    }
    return codes;
  }
};

TEST_F(TessvoTextConfig, ExportWritesThePrivateCrlfFileOfTheModel) {
  common::testing::TempDir dir;
  std::string file = (dir.path() / "level2.cfg").string();
  std::string printed;
  ASSERT_EQ(Export(file, &printed), 0) << printed;
  std::string text = FileText(file);
  // A reverse search from position 0 can match nowhere but at the start, which makes this a prefix
  // test.
  EXPECT_EQ(text.rfind("[Tessvo Configuration File]\r\nCheckCode=C0200\r\n", 0), 0u) << text;
  // The CR LF on both sides makes the match a whole line: dev-180 would not pass.
  EXPECT_NE(text.find("\r\nServer Name=dev-18\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\r\nTime Zone index=23\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\r\nIP Address=10.77.0.12\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\r\nDNS Server 1=10.77.0.53\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\r\nLocation=hall-18\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\r\nPassword=pass-word-15chr\r\n"), std::string::npos) << text;
  // Every line ends in CR LF.
  for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
    // An LF at position 0 has no byte before it, so the position is tested before text[at - 1] is
    // read.
    ASSERT_TRUE(at > 0 && text[at - 1] == '\r') << "line ending at " << at;
  }
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The file holds the password in clear, hence read and write for the owner and nothing for group
  // or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(printed.find(kPassword), std::string::npos) << printed;
}

// Devices whose kernel flags hold 0x20 send their community XORed with the
// hex MD5 of their MAC; the file holds it in clear either way.
TEST_F(TessvoLab, TextExportUnmasksTheCommunityOfKernelFlag0x20) {
  struct Case {
    bool masked;
    const char* ip;
    std::uint8_t id;
    const char* mac;
  };
  for (const Case& c :
       {Case{true, "10.77.0.12", 0x12, "001122AABB12"}, Case{false, "10.77.0.14", 0x14, "001122AABB14"}}) {
    // The byte named c in the loop below hides the case c, so the flag is read there through this
    // copy.
    const bool masked = c.masked;
    SCOPED_TRACE(masked ? "masked" : "clear");
    plugin().cleardevice();
    auto d = TextConfigDevice(c.ip, c.id, kPassword);
    d.udp_body[22][12] = masked ? 0x20 : 0;
    std::uint8_t digest[16];
    plugins::platform::Md5(std::span<const std::uint8_t>(d.mac1.data(), 6), digest);
    char pad[33];
    // Each call writes two lower-case digits and a terminator that the next call overwrites. The
    // last terminator lands in pad[32], which is why pad has 33 characters.
    for (int i = 0; i < 16; ++i) std::snprintf(pad + 2 * i, 3, "%02x", digest[i]);
    const std::string community = "public";
    for (std::size_t i = 0; i < 32; ++i) {
      // The field is 32 bytes and "public" fills six. The rest are zero, so in the masked case
      // they go out as the pad digits themselves and must turn back into zeroes on the way in.
      std::uint8_t c = i < community.size() ? static_cast<std::uint8_t>(community[i]) : 0;
      d.udp_body[40][4 + i] = masked ? static_cast<std::uint8_t>(c ^ pad[i]) : c;
    }
    sim.reset();
    Start({d});
    const char* list[] = {c.ip};
    ASSERT_EQ(plugin().unicast_search_by_list(OnRecord, list, 1, 1, 300), 0);
    common::testing::TempDir dir;
    std::string file = (dir.path() / "level2.cfg").string();
    ::testing::internal::CaptureStdout();
    int rc = plugin().config_export(c.ip, c.mac, "", "admin", kPassword, file.c_str(), 1000);
    std::string printed = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(rc, 0) << printed;
    std::string text = FileText(file);
    EXPECT_NE(text.find("\r\nCommunity=public\r\n"), std::string::npos) << text;
    EXPECT_EQ(printed.find("public"), std::string::npos) << printed;
  }
}

TEST_F(TessvoTextConfig, ImportAppliesAChangedFileThenRestarts) {
  common::testing::TempDir dir;
  std::string file = (dir.path() / "level2.cfg").string();
  std::string printed;
  ASSERT_EQ(Export(file, &printed), 0) << printed;
  const std::string changed =
      Replaced(Replaced(FileText(file), "Server Name=dev-18", "Server Name=renamed-18"), "Location=hall-18",
               "Location=stair-18");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before Import opens it.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << changed;
  sim->ClearRequests();
  ASSERT_EQ(Import(file, &printed), 0) << printed;
  // One request with the new name, not two: the value is written once and not repeated by a later
  // step.
  EXPECT_EQ(Carrying("renamed-18"), 1);
  EXPECT_EQ(Carrying("stair-18"), 1);
  EXPECT_EQ(printed.find(kPassword), std::string::npos) << printed;
  EXPECT_EQ(printed.find("renamed-18"), std::string::npos) << "no value in the output: " << printed;
  // The password the file carries goes back to the device as a change that
  // proves itself.
  EXPECT_EQ(sim->Snapshot(0).changed_to, kPassword);
  // The save and restart ends it.
  std::vector<int> codes = TcpCommands();
  ASSERT_FALSE(codes.empty());
  // Code 2 is the save and restart. It has to come last, as the other settings must have reached
  // the device by then.
  EXPECT_EQ(codes.back(), 2) << ::testing::PrintToString(codes);

  // A copy applies the same file without the restart, then sets the address.
  sim->ClearRequests();
  ::testing::internal::CaptureStdout();
  int rc = plugin().copy_config("10.77.0.12", "001122AABB12", "", "admin", kPassword, 0, "10.77.0.12", "", "",
                                "", "", file.c_str(), 1000);
  printed = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(rc, 0) << printed;
  EXPECT_EQ(Carrying("renamed-18"), 1);
  codes = TcpCommands();
  ASSERT_FALSE(codes.empty());
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 2), 0) << ::testing::PrintToString(codes);
  // Code 33 is the address change that closes a copy.
  EXPECT_EQ(codes.back(), 33) << ::testing::PrintToString(codes);
}

TEST_F(TessvoTextConfig, FilesThatDoNotMatchApplyNothing) {
  common::testing::TempDir dir;
  std::string file = (dir.path() / "level2.cfg").string();
  std::string printed;
  ASSERT_EQ(Export(file, &printed), 0) << printed;
  // The renamed server marks every case below: if a refused file were applied even in part, the
  // new name could turn up in a request.
  const std::string good = Replaced(FileText(file), "Server Name=dev-18", "Server Name=renamed-18");
  struct Case {
    const char* what;
    std::string text;
  };
  const Case cases[] = {
      {"another model's code", Replaced(good, "CheckCode=C0200", "CheckCode=C0201")},
      {"two blank lines between sections",
       Replaced(good, "\r\n\r\n[Network Settings]", "\r\n\r\n\r\n[Network Settings]")},
      {"an unknown operating mode",
       Replaced(good, "[Operating Mode]\r\nPort1=0", "[Operating Mode]\r\nPort1=99")},
  };
  for (const Case& c : cases) {
    // Replaced returns its input when it finds nothing. Without this check, a change in the
    // exported wording would leave a valid file and a misleading failure further down.
    ASSERT_NE(c.text, good) << c.what;
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.text;
    sim->ClearRequests();
    EXPECT_EQ(Import(file, &printed), -1) << c.what;
    EXPECT_NE(printed.find("cfgImport error\n"), std::string::npos) << c.what << printed;
    EXPECT_EQ(Carrying("renamed-18"), 0) << c.what;
    // The file also carries the password, so an empty changed_to shows that the password step was
    // not reached either.
    EXPECT_EQ(sim->Snapshot(0).changed_to, "") << c.what;
  }
}

}  // namespace
}  // namespace plugins::tessvo
