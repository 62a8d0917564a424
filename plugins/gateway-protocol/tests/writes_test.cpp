// TCP writes against stand-in gateways.
#include "plugins/gateway-protocol/writes.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <openssl/evp.h>

#include "common/testing/tempdir.hpp"
#include "plugins/gateway-protocol/credentials.hpp"

#include "plugins/gateway-protocol/codes.hpp"
#include "plugins/gateway-protocol/login.hpp"
#include "plugins/gateway-protocol/tests/lab.hpp"

namespace plugins::gateway {
namespace {

// Runs the TCP write calls against a simulated gateway and compares the frames it recorded byte by
// byte. Each test calls Begin, which sets the status the device gives to writes and attaches a
// session without logging in. The test then logs in, writes, and reads the frames back with Tcp.
// The frames checked whole are a command byte, a 1, the payload length high byte first, then the
// payload. Tests that need key material load a settings file through dsc_Startup before Begin.
class GatewayWrites : public GatewayLab {
 protected:
  // The status applies to writes and not to the login, which succeeds in the tests that pass 0.
  // Login is left to the tests because several first check that a write without it is refused.
  void Begin(std::uint8_t status) {
    auto g = Gateway("10.77.0.10", 1);
    g.password = "pw";
    g.tcp_status = status;
    Start({g});
    dsc_device d;
    d.apid = g.apid;
    d.hwid = g.hwid;
    std::memcpy(d.mac, g.mac.data(), 6);
    d.address = Ip("10.77.0.10");
    d.local_address = Ip("10.77.0.1");
    d.flags = kFlagDirected;
    ASSERT_EQ(dsc_Attach(&d, &session), kOk);
    ASSERT_EQ(dsc_SetTimeout(session, 300, 2), kOk);
  }
  // Login and other commands are on the same record, so frames are picked by their first byte. An
  // exact count thus also shows that refused calls sent nothing.
  std::vector<std::vector<std::uint8_t>> Tcp(std::uint8_t command) const {
    std::vector<std::vector<std::uint8_t>> out;
    for (const auto& r : sim->requests()) {
      if (r.tcp && r.bytes[0] == command) out.push_back(r.bytes);
    }
    return out;
  }
  int session = -1;
};

TEST_F(GatewayWrites, SettingsOfAPort) {
  Begin(1);
  EXPECT_EQ(dsc_SetNetmask(session, 1, Ip("255.255.0.0")), kNotLoggedIn);
  ASSERT_EQ(dsc_Login(session, "pw"), kOk);
  EXPECT_EQ(dsc_SetNetmask(session, 255, Ip("255.255.0.0")), kOk);
  EXPECT_EQ(dsc_SetIP(session, 1, Ip("10.77.0.20")), kOk);
  EXPECT_EQ(dsc_SetDNS(session, 2, Ip("8.8.8.8"), Ip("1.1.1.1")), kOk);
  EXPECT_EQ(dsc_SetName(session, "gate"), kOk);
  auto mask = Tcp(34);
  ASSERT_EQ(mask.size(), 1u);
  // The payload is the address in dotted order and then the port as two bytes, low byte first: 4 +
  // 2 = 6. One frame in the list means the call before the login sent nothing.
  EXPECT_EQ(mask[0], (std::vector<std::uint8_t>{34, 1, 0, 6, 255, 255, 0, 0, 255, 0}));
  auto dns = Tcp(39);
  ASSERT_EQ(dns.size(), 1u);
  // Here the port comes first and takes four bytes, followed by the two addresses: 4 + 4 + 4 = 12.
  EXPECT_EQ(dns[0], (std::vector<std::uint8_t>{39, 1, 0, 12, 2, 0, 0, 0, 8, 8, 8, 8, 1, 1, 1, 1}));
  auto name = Tcp(16);
  ASSERT_EQ(name.size(), 1u);
  // The name goes out in a fixed 40-byte field behind the four header bytes, however short it is.
  EXPECT_EQ(name[0].size(), 44u);
  EXPECT_EQ(name[0][4], 'g');
}

TEST_F(GatewayWrites, RecordsAndPlainCommands) {
  Begin(1);
  ASSERT_EQ(dsc_Login(session, "pw"), kOk);
  const std::uint8_t time[16] = {0xe6, 0x07, 12, 17, 21, 5, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
  // These values leave low byte first, so 0x0102 becomes 2, 1 in the frame.
  const std::uint16_t flags[4] = {0x0102, 0x0304, 0x0506, 0x0708};
  EXPECT_EQ(dsc_SetTime(session, time), kOk);
  EXPECT_EQ(dsc_SetAutoWarning(session, flags), kOk);
  EXPECT_EQ(dsc_SaveAndRestart(session), kOk);
  // Console flags keep their upper byte (ping, SNMP agent, LLDP, SD card).
  EXPECT_EQ(dsc_SetConsole(session, 0x12A11), kOk);
  // The record is four bytes and four 40-byte fields, 164 in all. Zeroing it first ends the short
  // texts, which the string comparisons below depend on.
  std::uint8_t snmp[164] = {};
  snmp[0] = 1;
  std::memcpy(snmp + 4, "community", 9);
  std::memcpy(snmp + 44, "contact", 7);
  std::memcpy(snmp + 84, "location", 8);
  std::memcpy(snmp + 124, "trap", 4);
  EXPECT_EQ(dsc_SetSNMP(session, snmp), kOk);
  EXPECT_EQ(dsc_SetSNMP(session, nullptr), kBadArgument);
  auto sent = Tcp(40);
  ASSERT_EQ(sent.size(), 1u);
  // The 4-byte header moves the fields to 8, 48, 88 and 128. The second and third also change
  // places between the caller's record and the frame.
  ASSERT_EQ(sent[0].size(), 168u);
  EXPECT_EQ(sent[0][4], 1);
  // The wire has the location before the contact, as the read does.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&sent[0][8])), "community");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&sent[0][48])), "location");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&sent[0][88])), "contact");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&sent[0][128])), "trap");
  EXPECT_EQ(dsc_SetTime(session, nullptr), kBadArgument);
  EXPECT_EQ(dsc_SetAutoWarning(session, nullptr), kBadArgument);
  struct Case {
    std::uint8_t command;
    std::vector<std::uint8_t> frame;
  } cases[] = {
      {26, {26, 1, 0, 16, 0xe6, 0x07, 12, 17, 21, 5, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}},
      {82, {82, 1, 0, 8, 2, 1, 4, 3, 6, 5, 8, 7}},
      {2, {2, 1, 0, 2, 0, 0}},
      {25, {25, 1, 0, 2, 0x11, 0x2A}},
  };
  // The console value 0x12A11 goes out as 0x11, 0x2A: the low 16 bits are sent and the higher bit
  // is dropped. A count of one also shows that the null calls above sent nothing.
  for (const auto& c : cases) {
    auto sent = Tcp(c.command);
    ASSERT_EQ(sent.size(), 1u) << int(c.command);
    EXPECT_EQ(sent[0], c.frame) << int(c.command);
  }
}

TEST_F(GatewayWrites, RefusedArgumentsSendNothing) {
  Begin(1);
  ASSERT_EQ(dsc_Login(session, "pw"), kOk);
  // One character more than the 40-byte name field holds.
  const std::string long_name(41, 'n');
  struct Case {
    const char* what;
    int result;
  } cases[] = {
      {"ip .0", dsc_SetIP(session, 1, Ip("10.77.0.0"))},
      {"ip .255", dsc_SetIP(session, 1, Ip("10.77.0.255"))},
      {"ip port 65", dsc_SetIP(session, 65, Ip("10.77.0.20"))},
      {"dns port 0", dsc_SetDNS(session, 0, 1, 2)},
      {"mask port -1", dsc_SetNetmask(session, -1, 1)},
      {"name 41", dsc_SetName(session, long_name.c_str())},
      {"name null", dsc_SetName(session, nullptr)},
  };
  // The calls already ran while the table was built, so this loop just compares their results.
  for (const auto& c : cases) EXPECT_EQ(c.result, kBadArgument) << c.what;
  for (std::uint8_t command : {16, 33, 34, 39}) EXPECT_TRUE(Tcp(command).empty()) << int(command);
  // A last octet of 1 is accepted, right next to the refused 0.
  EXPECT_EQ(dsc_SetIP(session, 1, Ip("10.77.0.1")), kOk);
}

// Statuses with a meaning of their own map to their own results, and others such as 7 fall back to
// kFailed. Both commands here treat 0 as a failure too.
TEST_F(GatewayWrites, DeviceStatusesByTable) {
  struct Case {
    std::uint8_t status;
    int netmask;  // command 34: status 0 is a failure
    int reset;    // command 23
  } cases[] = {{0, kFailed, kFailed}, {251, kBadArgument, kBadArgument}, {252, -9, -9},
               {253, kTimeout, kTimeout}, {254, -7, -7}, {255, -9, -9}, {7, kFailed, kFailed}};
  Begin(1);
  for (const auto& c : cases) {
    // The session outlives the simulator it was attached to. The new one has the same address and
    // identity but knows no login, so each round logs in again.
    sim.reset();
    auto g = Gateway("10.77.0.10", 1);
    g.password = "pw";
    g.tcp_status = c.status;
    sim = std::make_unique<plugins::testing::GatewaySimulator>(lab, std::vector{g});
    ASSERT_EQ(dsc_Login(session, "pw"), kOk);
    EXPECT_EQ(dsc_SetNetmask(session, 1, 1), c.netmask) << int(c.status);
    // This follows a failed write without a new login, so getting the device's own status back
    // also shows that the login was kept.
    EXPECT_EQ(dsc_SetToFactoryDefault(session), c.reset) << int(c.status);
    // A failed write keeps the login.
    EXPECT_NE(AttachedSession(session)->socket, platform::kInvalidSocket);
  }
}

// The community of a row is encrypted or sent in clear depending on the row's byte 162. The work
// has to be done on a copy, because the caller's rows must come back unchanged.
TEST_F(GatewayWrites, TrapRowsGoOutWithTheirCommunityProtected) {
  common::testing::TempDir dir;
  auto file = dir / "settings.json";
  common::testing::WriteFile(
      file, R"({"version2_constant": "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"})");
  ::chmod(file.c_str(), 0600);
  ::setenv(kSettingsVariable, file.c_str(), 1);
  // The settings are read during startup, so the variable must be set before this call and can be
  // cleared right after it.
  ASSERT_TRUE(dsc_Startup());
  ::unsetenv(kSettingsVariable);
  Begin(1);
  std::uint8_t rows[2 * kTrapRowSize];
  std::memset(rows, 0x77, sizeof rows);  // the tail of each row is not zero
  for (int i = 0; i < 2; ++i) {
    std::uint8_t* row = rows + kTrapRowSize * static_cast<std::size_t>(i);
    std::memset(row + 2, 0, 32);
    std::memcpy(row + 2, "community", 9);
    // Row 0 asks for mode 2 and row 1 for none, so one frame covers both the protected and the
    // clear form.
    row[162] = static_cast<std::uint8_t>(i == 0 ? 2 : 0);
  }
  std::uint8_t original[sizeof rows];
  std::memcpy(original, rows, sizeof rows);
  EXPECT_EQ(dsc_SetTrap(session, 2, rows), kNotLoggedIn);
  ASSERT_EQ(dsc_Login(session, "pw"), kOk);
  EXPECT_EQ(dsc_SetTrap(session, 2, rows), kOk);
  EXPECT_EQ(std::memcmp(rows, original, sizeof rows), 0);  // the caller's rows as they were

  auto sent = Tcp(122);
  ASSERT_EQ(sent.size(), 1u);
  const auto& frame = sent[0];
  // Rows start at offset 14 and are 194 bytes each: 14 + 2 * 194 = 402. The length field leaves
  // out the four header bytes, giving 398.
  ASSERT_EQ(frame.size(), 402u);
  EXPECT_EQ(frame[2] << 8 | frame[3], 398);
  EXPECT_EQ(frame[10], 8);
  EXPECT_EQ(frame[12], 2);
  for (int i = 0; i < 2; ++i) {
    const std::uint8_t* row = frame.data() + 14 + kTrapRowSize * static_cast<std::size_t>(i);
    // The caller's rows hold 0x77 here, so zeros in the frame mean that the bytes after the mode
    // are cleared before sending.
    for (std::size_t b = 163; b < kTrapRowSize; ++b) ASSERT_EQ(row[b], 0) << i << " " << b;
    std::uint8_t community[32];
    std::memcpy(community, row + 2, 32);
    if (i == 0) {
      EXPECT_NE(std::memcmp(community, "community", 9), 0);
      // Decrypts the 32-byte copy in place with the same mode, after which both rows must show the
      // same text. The recorded frame is not changed.
      ASSERT_TRUE(dsc_CryptCredential(community, 32, 2, 0));
    }
    EXPECT_EQ(std::memcmp(community, "community", 9), 0) << i;
  }
}

// After a successful change the session has to remember the new password. Otherwise the second
// change would prove "pw", which the device no longer accepts.
TEST_F(GatewayWrites, PasswordChangesProveTheCurrentOne) {
  Begin(1);
  ASSERT_EQ(dsc_Login(session, "pw"), kOk);
  // 17 characters are refused, while the 16-character password further down is accepted.
  EXPECT_EQ(dsc_SetPassword(session, "0123456789abcdefX"), kBadArgument);
  EXPECT_EQ(dsc_SetPassword(session, nullptr), kBadArgument);
  EXPECT_EQ(dsc_SetPassword(session, "second"), kOk);
  EXPECT_EQ(sim->password(0), "second");
  // The next change proves the new password, not the login's.
  EXPECT_EQ(dsc_SetPassword(session, "0123456789abcdef"), kOk);
  EXPECT_EQ(sim->password(0), "0123456789abcdef");
  auto sent = Tcp(17);
  // Two frames for four calls: the two refused ones sent nothing.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].size(), 44u);
  // Neither password travels in clear.
  for (const auto& frame : sent) {
    // Building the string from the range keeps embedded zeros, so the search covers the whole
    // frame.
    std::string text(frame.begin(), frame.end());
    EXPECT_EQ(text.find("second"), std::string::npos);
    EXPECT_EQ(text.find("0123456789abcdef"), std::string::npos);
  }
}

TEST_F(GatewayWrites, TrapWriteNeedsStatusOne) {
  Begin(0);
  ASSERT_EQ(dsc_Login(session, "pw"), kOk);
  // Byte 162 of a zeroed row is 0, so the community needs no encryption and the test needs no
  // settings file.
  std::uint8_t row[kTrapRowSize] = {};
  // Status 0 counts as an unexpected reply here, whereas the netmask write reports the same status
  // as kFailed.
  EXPECT_EQ(dsc_SetTrap(session, 1, row), kUnexpectedReply);
  EXPECT_EQ(dsc_SetTrap(session, 1, nullptr), kBadArgument);
  // The buffer holds a single row, so the count has to be refused before any row beyond it is
  // read.
  EXPECT_EQ(dsc_SetTrap(session, static_cast<std::uint16_t>(kTrapRowLimit + 1), row), kBadArgument);
}

struct FamilyCase {
  // `record` is what follows the 12-byte header in the frame, already in wire order.
  std::uint16_t key;
  std::vector<std::uint8_t> record;
};

// Shared by two tests. Index 1 must remain key 5, because the refusal checks use that entry's
// record by position.
const std::vector<FamilyCase>& FamilyCases() {
  static const std::vector<FamilyCase> cases{
      {4, {2, 0, 'h', 'i', 3, 0, 'b', 'a', 'd'}},
      {5, {2, 0, 8, 0, 1, 0}},
      {6, {1, 0, 5, 0, 0, 0, 60, 0, 0, 0, 0, 0}},
      {7, std::vector<std::uint8_t>(2 + 134, 7)},
      {10, {1, 0, 3, 0}},
      {11, std::vector<std::uint8_t>(648, 11)},
      {13, {1, 0, 0xff, 0, 0, 0}},
  };
  return cases;
}

// The settings keys go out behind their key header through the shared
// handler of the legacy client.
TEST_F(GatewayWrites, FamilyKeysThroughTheSharedHandler) {
  Begin(1);
  const auto& cases = FamilyCases();
  EXPECT_EQ(dsc_SetFamily(session, 5, cases[1].record.data(), cases[1].record.size()), kNotLoggedIn);
  ASSERT_EQ(dsc_Login(session, "pw"), kOk);
  for (const auto& c : cases) EXPECT_EQ(dsc_SetFamily(session, c.key, c.record.data(), c.record.size()), kOk) << c.key;
  auto sent = Tcp(122);
  ASSERT_EQ(sent.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // The length covers the eight header bytes after it plus the record. For key 11 that is 8 +
    // 648 = 656, sent as 2, 0x90. It is the case here that needs the high byte.
    std::vector<std::uint8_t> expect{122, 1, static_cast<std::uint8_t>((8 + c.record.size()) >> 8),
                                     static_cast<std::uint8_t>(8 + c.record.size()), 1, 0, 0, 0, 2, 0,
                                     static_cast<std::uint8_t>(c.key), 0};
    expect.insert(expect.end(), c.record.begin(), c.record.end());
    EXPECT_EQ(sent[i], expect) << c.key;
  }
  // The list includes 9 and 12, which lie between accepted keys, so a plain range check would not
  // be enough.
  for (std::uint16_t key : {0, 1, 2, 9, 12, 14}) {
    EXPECT_EQ(dsc_SetFamily(session, key, cases[1].record.data(), cases[1].record.size()), kBadArgument) << key;
  }
  // A null record with a nonzero size is refused. The count below confirms that none of these
  // calls sent a frame.
  EXPECT_EQ(dsc_SetFamily(session, 5, nullptr, 4), kBadArgument);
  EXPECT_EQ(Tcp(122).size(), cases.size());
}

// For the gateway a reply short of status 1 is -20 (API -13), status 0
// included, where the legacy client gives -21.
TEST_F(GatewayWrites, FamilyKeysNeedStatusOne) {
  Begin(0);
  ASSERT_EQ(dsc_Login(session, "pw"), kOk);
  for (const auto& c : FamilyCases()) {
    EXPECT_EQ(dsc_SetFamily(session, c.key, c.record.data(), c.record.size()), kUnexpectedReply) << c.key;
  }
}

// The parts of an account password change after its 12-byte header, with numbers decoded and
// fields as sent, still encrypted or hashed.
struct PasswordFrame {
  std::vector<std::uint8_t> user, old_field, new_field;
  std::uint16_t old_mode = 0, old_value = 0, new_mode = 0, new_value = 0;
};

// Walks the frame by the lengths it carries. With a 5-byte user the old mode is at 14 + 5 = 19,
// and a 16-byte old field ends at 19 + 4 + 16 = 39, where the new mode starts. The new value is
// not used as a length: the new field is whatever remains.
PasswordFrame SplitPassword(const std::vector<std::uint8_t>& f) {
  auto le = [&](std::size_t at) { return static_cast<std::uint16_t>(f.at(at) | f.at(at + 1) << 8); };
  PasswordFrame p;
  std::size_t at = 12;
  const std::size_t a = le(at);
  p.user.assign(f.begin() + 14, f.begin() + static_cast<std::ptrdiff_t>(14 + a));
  at = 14 + a;
  p.old_mode = le(at);
  p.old_value = le(at + 2);
  // Modes 1 and 2 carry the old field's length (mode 0 is split by its tests).
  const std::size_t old_end = at + 4 + p.old_value;
  p.old_field.assign(f.begin() + static_cast<std::ptrdiff_t>(at + 4), f.begin() + static_cast<std::ptrdiff_t>(old_end));
  p.new_mode = le(old_end);
  p.new_value = le(old_end + 2);
  p.new_field.assign(f.begin() + static_cast<std::ptrdiff_t>(old_end + 4), f.end());
  return p;
}

// Returns the 32 raw digest bytes. The text is hashed without its terminator.
std::vector<std::uint8_t> Sha256Of(const std::string& text) {
  std::vector<std::uint8_t> d(32);
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), d.data(), &n, EVP_sha256(), nullptr);
  return d;
}

// Account password changes: the old password proved by mode, the new one
// under the old one; unknown modes send nothing.
TEST_F(GatewayWrites, AccountPasswordChangeByMode) {
  common::testing::TempDir dir;
  auto file = dir / "settings.json";
  common::testing::WriteFile(file, R"({"version1_key": "00112233445566778899aabbccddeeff"})");
  ::chmod(file.c_str(), 0600);
  ::setenv(kSettingsVariable, file.c_str(), 1);
  ASSERT_TRUE(dsc_Startup());
  ::unsetenv(kSettingsVariable);
  Begin(1);
  // The arguments are valid, so the missing login is the reason for this refusal.
  EXPECT_EQ(dsc_SetPassword_Ex(session, 5, "admin", 1, 0, "old12", 2, 0, "newpass"), kNotLoggedIn);
  ASSERT_EQ(dsc_Login(session, "pw"), kOk);

  // Mode 1: a 5-character old password fills one 16-byte block.
  ASSERT_EQ(dsc_SetPassword_Ex(session, 5, "admin", 1, 0, "old12", 2, 0, "newpass"), kOk);
  // Mode 2: 33 characters give 64 bytes, the digest then zeros; the account
  // is digested too.
  const std::string long_old(33, 'o');
  ASSERT_EQ(dsc_SetPassword_Ex(session, 5, "admin", 2, 0, long_old.c_str(), 0, 7, "newpass"), kOk);
  // Unknown modes send nothing.
  EXPECT_EQ(dsc_SetPassword_Ex(session, 5, "admin", 3, 0, "old12", 2, 0, "newpass"), kFailed);
  // Mode 1 is valid for the old password but not for the new one, so the two modes are checked
  // against different sets.
  EXPECT_EQ(dsc_SetPassword_Ex(session, 5, "admin", 1, 0, "old12", 1, 0, "newpass"), kFailed);
  auto sent = Tcp(122);
  ASSERT_EQ(sent.size(), 2u);

  auto one = SplitPassword(sent[0]);
  EXPECT_EQ(one.user, (std::vector<std::uint8_t>{'a', 'd', 'm', 'i', 'n'}));
  EXPECT_EQ(one.old_mode, 1);
  EXPECT_EQ(one.old_value, 16);
  ASSERT_EQ(one.old_field.size(), 16u);
  // Decryption works in place, so a copy keeps the received field intact. The 11 bytes after
  // "old12" must be zero for the string to end there.
  std::vector<std::uint8_t> clear = one.old_field;
  ASSERT_TRUE(dsc_CryptCredential(clear.data(), clear.size(), 1, 0));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(clear.data())), "old12");
  EXPECT_EQ(one.new_mode, 2);
  EXPECT_EQ(one.new_value, 32);
  ASSERT_EQ(one.new_field.size(), 32u);
  // The new password is encrypted under the old one, extended with zeros to a 32-byte key.
  std::uint8_t key[32] = {'o', 'l', 'd', '1', '2'};
  rijndael256_Decrypt32(one.new_field.data(), key);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(one.new_field.data())), "newpass");
  // The 22 fixed bytes are the 12-byte header, the two-byte user length and two pairs of mode and
  // value at four bytes each.
  EXPECT_EQ(sent[0].size(), 5 + 16 + 32 + 22u);  // A + E + P + 22

  auto two = SplitPassword(sent[1]);
  auto user = Sha256Of("admin");
  EXPECT_EQ(two.user, user);
  EXPECT_EQ(two.old_mode, 2);
  EXPECT_EQ(two.old_value, 64);
  // The field length follows the old password's length, not the digest's: 33 characters need 64
  // bytes, of which the digest fills the first 32.
  auto expect = Sha256Of(long_old);
  expect.resize(64, 0);
  EXPECT_EQ(two.old_field, expect);
  EXPECT_EQ(two.new_mode, 0);
  EXPECT_EQ(two.new_value, 7);  // the caller's code goes unchanged
  ASSERT_EQ(two.new_field.size(), 16u);
  // New mode 0 takes a 16-byte key from the old password. All 33 characters are the same letter,
  // so sixteen of them make the key.
  std::uint8_t aes_key[16];
  std::memset(aes_key, 'o', sizeof aes_key);
  aes_Decrypt16(two.new_field.data(), aes_key);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(two.new_field.data())), "newpass");
}

// Mode 0: MD5 of the old password and the session's nonce, in a field sized
// by the caller's code.
TEST_F(GatewayWrites, AccountPasswordChangeMd5FieldSizes) {
  Begin(1);
  ASSERT_EQ(dsc_Login(session, "pw"), kOk);
  // Codes 0 to 3 double the field from 16 up to 128 bytes. An unlisted code such as 9 falls back
  // to 16 and is still sent unchanged.
  const std::pair<std::uint16_t, std::size_t> sizes[] = {{0, 16}, {1, 32}, {2, 64}, {3, 128}, {9, 16}};
  for (const auto& [code, size] : sizes) {
    ASSERT_EQ(dsc_SetPassword_Ex(session, 5, "admin", 0, code, "pw", 0, 0, "fresh"), kOk) << code;
  }
  auto sent = Tcp(122);
  ASSERT_EQ(sent.size(), std::size(sizes));
  // Begin does not set a nonce, so a default-built device has the one used in this session.
  const auto nonce = plugins::testing::GatewayDevice{}.nonce;
  // The digest is taken over the two password characters followed directly by the nonce, with no
  // terminator between them.
  std::vector<std::uint8_t> material{'p', 'w'};
  material.insert(material.end(), nonce.begin(), nonce.end());
  std::vector<std::uint8_t> md5(16);
  unsigned int n = 0;
  EVP_Digest(material.data(), material.size(), md5.data(), &n, EVP_md5(), nullptr);
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    const auto& f = sent[i];
    const std::size_t e = sizes[i].second;
    // Header 12, user length 2, user 5, old mode and value 4, field e, new mode and value 4, new
    // password 16. That makes 59 bytes for e = 16.
    ASSERT_EQ(f.size(), 12 + 2 + 5 + 4 + e + 4 + 16) << i;
    EXPECT_EQ(f[19] | f[20] << 8, 0);
    EXPECT_EQ(f[21] | f[22] << 8, sizes[i].first);
    // The old field starts at 12 + 2 + 5 + 4 = 23. SplitPassword cannot be used here, because in
    // mode 0 the old value is the caller's code and not a length.
    std::vector<std::uint8_t> field(f.begin() + 23, f.begin() + 23 + static_cast<std::ptrdiff_t>(e));
    std::vector<std::uint8_t> expect = md5;
    // The digest stays 16 bytes whatever the field size, and zeros fill the rest.
    expect.resize(e, 0);
    EXPECT_EQ(field, expect) << i;
  }
}

}  // namespace
}  // namespace plugins::gateway
