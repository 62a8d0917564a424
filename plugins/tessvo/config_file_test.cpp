/*
 * Exercises export and import of the device text file against an in-memory FakeDevice, with the
 * file itself written to a temporary directory. Most tests export a good file from one fake, pass
 * it on unchanged or altered to Import_Config_File with a second fake, and then look at the result
 * code, the fields and the recorded `calls`. That call log is what proves order, early stops and
 * that a refused file changed nothing. The last import argument decides whether a successful
 * import ends with SaveAndRestart.
 */
#include "plugins/tessvo/config_file.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "plugins/platform/crypto.hpp"
#include "plugins/tessvo/lists.hpp"
#include "plugins/tessvo/tests/config_fake.hpp"

namespace plugins::tessvo {
namespace {

// Takes the first model whose configuration has exactly these section and warning masks; `ports` 0
// accepts any port count. The masks are compared whole, so 0xFFDF does not find a model with
// 0x1FFDF.
const model_info& ModelWith(std::uint32_t sections, std::uint32_t warnings, std::uint32_t ports = 0) {
  for (const auto& m : Models()) {
    const config_model* c = FindConfigModel(m.hwid);
    if (c && c->sections == sections && c->warnings == warnings && (ports == 0 || m.ports == ports)) return m;
  }
  // ADD_FAILURE marks the test failed but does not leave the function, so a valid reference must
  // still be returned.
  ADD_FAILURE() << "no model with sections " << sections << " warnings " << warnings;
  return Models()[0];
}

// All fields but the two ids and the MAC stay zero. The MAC is the same for each model, and the
// export test relies on it twice: as printed text and as the input of the community mask.
legacy::dsc_device Record(const model_info& m) {
  legacy::dsc_device r{};
  r.apid = m.apid;
  r.hwid = m.hwid;
  const std::uint8_t mac[6] = {0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC};
  std::memcpy(r.mac1, mac, 6);
  return r;
}

// Binary mode keeps CR LF pairs as they are on disk. A file that cannot be opened also reads as an
// empty string.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
// Writes by the string's length, so a NUL inside `text` reaches the file, and truncates what an
// earlier export left there.
void Spit(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Gives each test a directory of its own, so tests running at the same time do not share
// device.txt.
class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/tessvo-config-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    path_ = dir_ + "/device.txt";
  }
  void TearDown() override {
    // The file goes first because rmdir removes only an empty directory; a test that leaves
    // another file in dir_ would leave the directory behind.
    std::remove(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  // A file exported from a fresh fake of the model.
  std::string Exported(const model_info& m) {
    // EXPECT is used because ASSERT needs a function returning void. The file also stays at path_,
    // which some callers use without the returned text.
    FakeDevice source(m.ports);
    EXPECT_EQ(Export_Config_File(source, Record(m), path_.c_str(), "dev-pass"), 1);
    return Slurp(path_);
  }
  std::string dir_, path_;
};

TEST_F(ConfigFile, ExportWritesCrlfSectionsWithTheModelsCode) {
  const model_info& m = ModelWith(0xFFDF, 0x3);
  FakeDevice device(m.ports);
  device.kernel[12] = 0x20;  // the device sends its community masked
  // Builds the mask: the MD5 of the six MAC bytes written as 32 lower-case hex characters, so a
  // digest byte 0x0a gives '0' and 'a'. XOR is its own inverse, so applying the mask to the 32
  // bytes from snmp[4] makes the export recover public-ro.
  std::uint8_t digest[16];
  platform::Md5(std::span<const std::uint8_t>(Record(m).mac1, 6), digest);
  char pad[33];
  // Each call writes two digits and a terminator that the next call overwrites; the last
  // terminator lands in pad[32], hence 33 bytes.
  for (int i = 0; i < 16; ++i) std::snprintf(pad + 2 * i, 3, "%02x", digest[i]);
  for (int i = 0; i < 32; ++i) device.snmp[4 + i] ^= static_cast<std::uint8_t>(pad[i]);

  testing::internal::CaptureStdout();
  ASSERT_EQ(Export_Config_File(device, Record(m), path_.c_str(), "dev-pass"), 1);
  std::string printed = testing::internal::GetCapturedStdout();
  std::string text = Slurp(path_);

  std::string code = FindConfigModel(m.hwid)->check_code;
  // rfind with position 0 can match only at the start, so this is a starts-with check without a
  // search through the rest.
  EXPECT_EQ(text.rfind("[Tessvo Configuration File]\r\nCheckCode=" + code + "\r\n\r\n", 0), 0u) << text;
  EXPECT_NE(text.find("\r\nTime Zone index=23\r\n"), std::string::npos);
  EXPECT_NE(text.find("\r\nCommunity=public-ro\r\n"), std::string::npos);
  EXPECT_NE(text.find("\r\nGateway=\r\n"), std::string::npos);
  EXPECT_NE(text.find("\r\nMAC Address=00:11:22:AA:BB:CC\r\n"), std::string::npos);
  EXPECT_NE(text.find("\r\nPassword=dev-pass\r\n"), std::string::npos);
  EXPECT_EQ(text.find("[LLDP]"), std::string::npos);
  EXPECT_EQ(text.find("[PPP Table]"), std::string::npos);
  // The last section is closed by a blank line too, like those before it.
  EXPECT_EQ(text.substr(text.size() - 4), "\r\n\r\n");
  // Every line break is CR LF.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << "at " << i;
    }
  }
  // The file holds passwords: its owner's alone, and none of it printed.
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode, leaving only the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const char* secret : {"dev-pass", "m-secret", "public-ro"})
    EXPECT_EQ(printed.find(secret), std::string::npos);
  // Shows that the export does print its trace, so the missing secrets above are not just the
  // result of an empty capture.
  EXPECT_NE(printed.find("Export_Basic\n"), std::string::npos);
}

// Warning mask 0x1000B numbers the lines from Port1 and writes three values; 0x3 numbers them from
// Port0 and writes two. The masks differ in bits 3 and 16, and the test does not separate the
// effect of each.
TEST_F(ConfigFile, PortWarningLinesFollowTheWarningFlags) {
  struct Case {
    std::uint32_t warnings;
    const char* first_line;
  };
  for (const Case& c : {Case{0x1000B, "Port1=0x01,0x02,0x03"}, Case{0x3, "Port0=0x01,0x02"}}) {
    const model_info& m = ModelWith(0xFFDF, c.warnings);
    FakeDevice device(m.ports);
    // Three different values show both which entries are written and in what order; equal values
    // would hide a swap.
    for (auto& p : device.ports) p.warning[1] = 1, p.warning[2] = 2, p.warning[3] = 3;
    ASSERT_EQ(Export_Config_File(device, Record(m), path_.c_str(), "x"), 1);
    std::string text = Slurp(path_);
    // The search text runs from the section title to the line's CR LF, so a line with one value
    // too many does not match.
    EXPECT_NE(text.find("[Port Auto Warning]\r\n" + std::string(c.first_line) + "\r\n"), std::string::npos)
        << c.warnings << "\n"
        << text;
  }
}

TEST_F(ConfigFile, ModelsWithoutSectionsAndUnknownModels) {
  const model_info* bare = nullptr;
  for (const auto& m : Models()) {
    if (FindConfigModel(m.hwid)->sections == 0) bare = &m;
  }
  ASSERT_NE(bare, nullptr);
  FakeDevice device(bare->ports);
  EXPECT_EQ(Export_Config_File(device, Record(*bare), path_.c_str(), "x"), 1);
  // Without sections even the title and the CheckCode line are left out, yet the export counts as
  // a success.
  EXPECT_EQ(Slurp(path_), "");
  // Any file imports without being read; the restart saves.
  Spit(path_, "anything at all\n");
  EXPECT_EQ(Import_Config_File(device, Record(*bare), path_.c_str(), 1), 1);
  EXPECT_EQ(device.calls, std::vector<std::string>{"SaveAndRestart"});

  legacy::dsc_device unknown = Record(*bare);
  unknown.hwid = 0x7777;
  // The earlier steps left a file at this path; it must go first, or the check that the export
  // creates none would fail.
  std::remove(path_.c_str());
  EXPECT_EQ(Export_Config_File(device, unknown, path_.c_str(), "x"), -1);
  EXPECT_NE(::access(path_.c_str(), F_OK), 0) << "no file for an unknown model";
  EXPECT_EQ(Import_Config_File(device, unknown, path_.c_str(), 1), -1);

  const model_info& m = ModelWith(0xFFDF, 0x3);
  // A path that cannot be opened gives -6 in both directions, distinct from the -1 of an unknown
  // model.
  EXPECT_EQ(Export_Config_File(device, Record(m), (dir_ + "/missing/x.txt").c_str(), "x"), -6);
  EXPECT_EQ(Import_Config_File(device, Record(m), (dir_ + "/missing/x.txt").c_str(), 1), -6);
}

TEST_F(ConfigFile, ImportAppliesWhatExportWrote) {
  // 0x1FFDF is 0xFFDF plus bit 16. [PPP Table] is expected in files of such models and must be
  // absent with 0xFFDF.
  const model_info& m = ModelWith(0x1FFDF, FindConfigModel(0x0205)->warnings);
  FakeDevice source(m.ports);
  source.ports[0].mode = 13;
  std::strcpy(reinterpret_cast<char*>(source.ports[0].items[64]), "host-a");
  source.ports[0].items[64][176] = 20;
  source.ports[1 % m.ports].mode = 7;
  source.zone_index = 12;
  source.dns2 = Ip("10.1.0.54");
  ASSERT_EQ(Export_Config_File(source, Record(m), path_.c_str(), "dev-pass"), 1);
  ASSERT_NE(Slurp(path_).find("[PPP Table]"), std::string::npos);

  FakeDevice target(m.ports);
  // A fresh target starts with the same defaults as the source. Clearing these fields first makes
  // a later match prove that the import wrote them.
  std::memset(target.name, 0, sizeof target.name);
  target.ip = target.dns2 = 0;
  testing::internal::CaptureStdout();
  EXPECT_EQ(Import_Config_File(target, Record(m), path_.c_str(), 1), 1);
  std::string printed = testing::internal::GetCapturedStdout();
  for (const char* secret : {"dev-pass", "m-secret", "p-secret", "public-ro"}) {
    EXPECT_EQ(printed.find(secret), std::string::npos);
  }

  EXPECT_STREQ(target.name, "line-1");
  EXPECT_EQ(target.zone_index, 12u);
  EXPECT_EQ(target.ip, source.ip);
  // The file holds "Gateway=" with no value, and the import turns that into the all-ones address
  // rather than zero.
  EXPECT_EQ(target.gateway, 0xffffffffu);
  EXPECT_EQ(target.dns2, source.dns2);
  EXPECT_EQ(std::memcmp(target.snmp, source.snmp, 164), 0);
  EXPECT_EQ(std::memcmp(target.mail, source.mail, 364), 0);
  EXPECT_STREQ(target.mail_password, "m-secret");
  EXPECT_EQ(target.access[0].address, source.access[0].address);
  EXPECT_EQ(target.ports[0].rate, 12u);  // index of 9600
  EXPECT_EQ(target.ports[0].mode, 13);
  EXPECT_STREQ(reinterpret_cast<char*>(target.ports[0].items[64]), "host-a");
  EXPECT_EQ(target.ports[0].items[64][176], 20);
  EXPECT_EQ(target.ports[0].values[69], 7);
  EXPECT_EQ(target.ports[0].items[77][1], 0xAB);
  EXPECT_EQ(std::memcmp(target.report, source.report, 44), 0);
  // This password was an argument of the export, not a field of the source device, so it can only
  // have come through the file.
  EXPECT_EQ(target.password, "dev-pass");
  EXPECT_EQ(std::memcmp(target.ppp, source.ppp, 512), 0);
  // Sections in file order; the port in mode 7 gets no option-1 call.
  std::vector<std::string> head(target.calls.begin(), target.calls.begin() + 6);
  EXPECT_EQ(head, (std::vector<std::string>{"SetName", "SetTimeZone", "SetTimeServer", "SetConsole", "SetIP",
                                            "SetNetmask"}));
  // The PPP table is set after the other sections and directly before the restart;
  // FailingSettersEndTheImportWithTheirResult depends on that order.
  EXPECT_EQ(target.calls.back(), "SaveAndRestart");
  EXPECT_EQ(target.calls[target.calls.size() - 2], "SetPPPTable");
}

// Mutations of a good file that must fail with -1 before anything is applied.
TEST_F(ConfigFile, FilesThatDoNotMatchApplyNothing) {
  const model_info& m = ModelWith(0xFFDF, 0x3);
  const std::string good = Exported(m);
  // Changes only the first occurrence of `from`. A text that is not found fails the test, since
  // the unchanged good file would otherwise stand in for a mutation.
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  struct Case {
    const char* why;
    std::string text;
  };
  std::string code = FindConfigModel(m.hwid)->check_code;
  // Years count from 1900 and months from 0: 124, 2, 1 is 1 March 2024, 101, 1, 29 would be 29
  // February 2001, and month 3 is April. The id cases put an extra digit in front, which changes
  // the value whatever the model is. The NUL case passes its length, 19, because a plain literal
  // would end at the NUL after 14 characters.
  const std::vector<Case> cases = {
      {"other model", replace("CheckCode=" + code, "CheckCode=X9999")},
      {"other APID", replace("APID=0x", "APID=0x1")},
      {"other HWID", replace("HWID=0x", "HWID=0xF")},
      {"two blank lines", replace("\r\n\r\n[Network", "\r\n\r\n\r\n[Network")},
      {"baud 51", replace("Port1=9600,", "Port1=51,")},
      {"year 138", replace("Date_Year=124", "Date_Year=138")},
      {"29 Feb of year 101", replace("Date_Year=124\r\nDate_Month=2\r\nDate_Day=1",
                                     "Date_Year=101\r\nDate_Month=1\r\nDate_Day=29")},
      {"31 of April", replace("Date_Month=2\r\nDate_Day=1", "Date_Month=3\r\nDate_Day=31")},
      {"zone index 65", replace("Time Zone index=23", "Time Zone index=65")},
      {"name of 41", replace("Server Name=line-1", "Server Name=" + std::string(41, 'n'))},
      {"missing key", replace("Time_Hour=8\r\n", "")},
      {"not a number", replace("Console Enabled=5", "Console Enabled=5x")},
      {"line over 255", replace("Server Name=line-1", "Server Name=" + std::string(300, 'n'))},
      {"snmp enable 3", replace("Enable SNMP=4", "Enable SNMP=3")},
      {"parity bits", replace("Port1=9600,3,", "Port1=9600,19,")},
      {"unknown mode", replace("[Operating Mode]\r\nPort1=0", "[Operating Mode]\r\nPort1=3")},
      {"option 2 last value", replace("Port1=16,0xAB,0x00,0,0", "Port1=16,0xAB,0x00,0,1025")},
      {"option 1 item 69",
       replace("[Operating Mode Option 1]\r\nPort1=7,", "[Operating Mode Option 1]\r\nPort1=100,")},
      {"auto warning 256", replace("Mail=0x11", "Mail=0x100")},
      {"port warning 4", replace("[Port Auto Warning]\r\nPort0=0x00", "[Port Auto Warning]\r\nPort0=0x04")},
      {"password of 16", replace("Password=dev-pass", "Password=" + std::string(16, 'p'))},
      {"cut short", good.substr(0, good.find("[Serial]"))},
      {"endless last line", good.substr(0, good.find("[Serial]")) + std::string(70000, 'x')},
      {"NUL in a value", replace("Server Name=line-1", std::string("Server Name=li\0ne-1", 19))},
      {"lone CRs",
       [&] {
         std::string text = good;
         // Each pass erases the LF behind one CR, so the search can resume at the same position
         // and still ends, also on CR LF CR LF.
         for (std::size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at))
           text.erase(at + 1, 1);
         return text;
       }()},
  };
  for (const Case& c : cases) {
    Spit(path_, c.text);
    // A new fake for each case keeps calls of one import from being counted against the next.
    FakeDevice target(m.ports);
    EXPECT_EQ(Import_Config_File(target, Record(m), path_.c_str(), 1), -1) << c.why;
    // The message is evaluated only when the check fails, so front() is not reached on an empty
    // list.
    EXPECT_TRUE(target.calls.empty()) << c.why << ": " << target.calls.front();
  }
}

// The per-port lines of [Operating Mode Option 1] are checked with the rest
// of the file: a missing or misplaced line fails before anything is applied.
TEST_F(ConfigFile, PortLinesOfEveryPortInOrder) {
  const model_info* multi = nullptr;
  for (const auto& m : Models()) {
    const config_model* c = FindConfigModel(m.hwid);
    // ModelWith can ask only for an exact port count; this test needs any model with two ports or
    // more.
    if (c && c->sections == 0xFFDF && m.ports >= 2) {
      multi = &m;
      break;
    }
  }
  ASSERT_NE(multi, nullptr);
  const model_info& m = *multi;
  const std::string good = Exported(m);
  const std::size_t section = good.find("[Operating Mode Option 1]\r\n");
  ASSERT_NE(section, std::string::npos);
  // Other sections have Port1= lines too, so the search starts at this section's title.
  const std::size_t first = good.find("Port1=", section);
  const std::size_t second = good.find("Port2=", section);
  ASSERT_LT(first, second);
  // The 2 takes in the CR LF, so line1 and line2 are whole lines and can be dropped or swapped
  // without breaking the line structure.
  const std::size_t second_end = good.find("\r\n", second) + 2;
  const std::string line1 = good.substr(first, second - first);
  const std::string line2 = good.substr(second, second_end - second);
  struct Case {
    const char* why;
    std::string text;
  };
  // substr(6) cuts off "Port1=", so the last case keeps the first port's values under the second
  // port's name.
  const std::vector<Case> cases = {
      {"second port's line missing", good.substr(0, second) + good.substr(second_end)},
      {"lines swapped", good.substr(0, first) + line2 + line1 + good.substr(second_end)},
      {"first line names port 2", good.substr(0, first) + "Port2=" + line1.substr(6) + good.substr(second)},
  };
  for (const Case& c : cases) {
    Spit(path_, c.text);
    FakeDevice target(m.ports);
    EXPECT_EQ(Import_Config_File(target, Record(m), path_.c_str(), 1), -1) << c.why;
    EXPECT_TRUE(target.calls.empty()) << c.why << ": " << target.calls.front();
  }
  // A port in mode 7 has no line there; the file of such a device imports.
  FakeDevice source(m.ports);
  source.P(2).mode = 7;
  ASSERT_EQ(Export_Config_File(source, Record(m), path_.c_str(), "dev-pass"), 1);
  const std::string text = Slurp(path_);
  const std::size_t at = text.find("[Operating Mode Option 1]\r\n");
  // The next section title bounds the search; without it the Port2= lines of later sections would
  // be found.
  const std::size_t next = text.find("\r\n[", at + 1);
  EXPECT_EQ(text.substr(at, next - at).find("Port2="), std::string::npos) << text.substr(at, next - at);
  FakeDevice target(m.ports);
  EXPECT_EQ(Import_Config_File(target, Record(m), path_.c_str(), 0), 1);
  EXPECT_EQ(target.P(2).mode, 7);
}

TEST_F(ConfigFile, AcceptedEdgeValues) {
  const model_info& m = ModelWith(0xFFDF, 0x3);
  const std::string good = Exported(m);
  struct Case {
    const char* why;
    std::string from, to;
  };
  // These sit just beside refused inputs: year 100 is 2000, a leap year by the 400 rule, so 29
  // February passes where year 101 fails. Blank lines are accepted before the title, though not as
  // extras between sections.
  const std::vector<Case> cases = {
      {"year 99", "Date_Year=124", "Date_Year=99"},
      {"29 Feb of year 100", "Date_Year=124\r\nDate_Month=2\r\nDate_Day=1",
       "Date_Year=100\r\nDate_Month=1\r\nDate_Day=29"},
      {"blank lines before the file", "[Tessvo", "\r\n\r\n[Tessvo"},
      {"empty IP", "IP Address=10.1.2.3", "IP Address="},
  };
  for (const Case& c : cases) {
    std::string text = good;
    // A `from` that is not in the file makes replace throw, which fails the test instead of
    // importing the unchanged text.
    text.replace(text.find(c.from), c.from.size(), c.to);
    Spit(path_, text);
    FakeDevice target(m.ports);
    EXPECT_EQ(Import_Config_File(target, Record(m), path_.c_str(), 0), 1) << c.why;
    EXPECT_FALSE(target.calls.empty()) << c.why;
    EXPECT_NE(target.calls.back(), "SaveAndRestart") << c.why;
    // An empty address means 0 here, while an empty gateway means all ones.
    if (c.to == "IP Address=") {
      EXPECT_EQ(target.ip, 0u);
    }
    EXPECT_EQ(target.gateway, 0xffffffffu) << "an empty gateway";
  }
}

TEST_F(ConfigFile, FailingSettersEndTheImportWithTheirResult) {
  const model_info& m = ModelWith(0x1FFDF, FindConfigModel(0x0205)->warnings);
  // Called for the file it leaves at path_; the blocks below import it.
  Exported(m);
  {
    FakeDevice target(m.ports);
    target.failing_setter = "SetSNMP";
    target.failing_setter_result = -4;
    EXPECT_EQ(Import_Config_File(target, Record(m), path_.c_str(), 1), -4);
    // SetSNMP being the last call shows that no later section was applied and that the requested
    // restart was skipped.
    EXPECT_EQ(target.calls.back(), "SetSNMP");
  }
  {  // A PPP table that could not be set stays the result, also after the save.
    FakeDevice target(m.ports);
    // Unlike a failing SetSNMP, this result lets the import go on to the restart and is returned
    // afterwards.
    target.ppp_set = -5;
    EXPECT_EQ(Import_Config_File(target, Record(m), path_.c_str(), 1), -5);
    EXPECT_EQ(target.calls.back(), "SaveAndRestart");
  }
  {  // -2 ends it at once.
    FakeDevice target(m.ports);
    target.ppp_set = -2;
    EXPECT_EQ(Import_Config_File(target, Record(m), path_.c_str(), 1), -2);
    EXPECT_EQ(target.calls.back(), "SetPPPTable");
  }
  {  // An unreadable PPP table leaves the section out; the export succeeds.
    FakeDevice source(m.ports);
    source.ppp_get = -3;
    EXPECT_EQ(Export_Config_File(source, Record(m), path_.c_str(), "x"), 1);
    EXPECT_EQ(Slurp(path_).find("[PPP Table]"), std::string::npos);
    FakeDevice target(m.ports);
    EXPECT_EQ(Import_Config_File(target, Record(m), path_.c_str(), 0), 1);
    // The model supports the section, so this also shows that a file may lack it and still import.
    EXPECT_EQ(std::count(target.calls.begin(), target.calls.end(), "SetPPPTable"), 0);
  }
}

}  // namespace
}  // namespace plugins::tessvo
