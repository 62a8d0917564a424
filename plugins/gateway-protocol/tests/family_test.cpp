// The named security-settings operations against stand-in gateways: the
// reads through the device's key records, the writes as frames, and the
// protected fields of trap rows and the SNMP agent.
#include "plugins/gateway-protocol/family.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "common/testing/tempdir.hpp"
#include "plugins/gateway-protocol/codes.hpp"
#include "plugins/gateway-protocol/credentials.hpp"
#include "plugins/gateway-protocol/login.hpp"
#include "plugins/gateway-protocol/tests/lab.hpp"
#include "plugins/gateway-protocol/writes.hpp"

namespace plugins::gateway {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Low byte first, as the records carry it: 300 (0x012c) becomes 2c 01.
Bytes Le16(std::uint16_t v) { return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)}; }

class GatewayFamily : public GatewayLab {
 protected:
  // The constants of the tests, as the settings give them.
  void Configure() {
    auto file = dir / "settings.json";
    // The three adjacent literals join into one JSON object, with the hex constant as the middle
    // piece.
    common::testing::WriteFile(file, R"({"version2_constant": ")"
                                     "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"
                                     R"(", "snmp_text_constant": "TESTSNMPCONSTANT"})");
    ::chmod(file.c_str(), 0600);
    ::setenv(kSettingsVariable, file.c_str(), 1);
    // The settings are taken at start-up, so the variable is set just before and removed right
    // after. A later dsc_Startup then runs without the constants, which the ends of the trap and
    // SNMP tests depend on.
    ASSERT_TRUE(dsc_Startup());
    ::unsetenv(kSettingsVariable);
  }
  void Begin(plugins::testing::GatewayDevice g) {
    // This sets the password on the local copy only; the caller's gateway object keeps its own
    // value.
    g.password = "pw";
    Start({g});
    dsc_device d;
    d.apid = g.apid;
    d.hwid = g.hwid;
    std::memcpy(d.mac, g.mac.data(), 6);
    d.address = Ip(g.address.c_str());
    d.local_address = Ip("10.77.0.1");
    d.flags = kFlagDirected;
    // Kept in the fixture so that Reattach can attach the same device again after another
    // start-up.
    device = d;
    Reattach();
  }
  // A new start-up empties the session table.
  void Reattach() {
    ASSERT_EQ(dsc_Attach(&device, &session), kOk);
    ASSERT_EQ(dsc_SetTimeout(session, 300, 2), kOk);
  }
  // Copies, in recorded order, the requests of the current simulator that came over the given
  // transport and start with the command byte. Tests tell the two uses of command 122 apart this
  // way: reads go over UDP and writes over TCP.
  std::vector<Bytes> Sent(std::uint8_t command, bool tcp) const {
    std::vector<Bytes> out;
    for (const auto& r : sim->requests()) {
      if (r.tcp == tcp && !r.bytes.empty() && r.bytes[0] == command) out.push_back(r.bytes);
    }
    return out;
  }
  // The record of a 122 write frame (after framing and key header).
  Bytes WrittenRecord(std::uint16_t key) const {
    for (const auto& f : Sent(122, true)) {
      // Only one byte of the key is compared, so this finds keys up to 255. The first match is
      // returned: a second write of the same key to the same simulator would not be seen. An empty
      // result means that no such frame was sent.
      if (f.size() >= 12 && f[10] == key) return Bytes(f.begin() + 12, f.end());
    }
    return {};
  }
  common::testing::TempDir dir;
  dsc_device device;
  int session = -1;
};

// A list record: the count, then the items.
Bytes ListRecord(std::uint16_t count, std::size_t width, std::uint8_t fill) {
  Bytes b = Le16(count);
  // The resize keeps the two count bytes and fills only the new ones: (5, 2, 5) gives 05 00 and
  // then ten bytes of 05.
  b.resize(2 + width * count, fill);
  return b;
}

TEST_F(GatewayFamily, ListReadsKeepToTheCallersMaximum) {
  struct Case {
    std::uint16_t key;
    std::size_t width;
    // One byte-pointer signature for all four reads; the lambdas cast to the item type the real
    // function takes.
    std::function<int(int, std::uint16_t, std::uint16_t*, std::uint8_t*)> read;
  };
  const Case cases[] = {
      {5, 2, [](int s, std::uint16_t m, std::uint16_t* c, std::uint8_t* v) {
         return dsc_GetPasswordPolicy(s, m, c, reinterpret_cast<std::uint16_t*>(v)); }},
      {7, kSyslogRowSize, [](int s, std::uint16_t m, std::uint16_t* c, std::uint8_t* v) {
         return dsc_GetSyslogServer(s, m, c, v); }},
      {10, 2, [](int s, std::uint16_t m, std::uint16_t* c, std::uint8_t* v) {
         return dsc_GetConsole_Ex(s, m, c, reinterpret_cast<std::uint16_t*>(v)); }},
      {13, 4, [](int s, std::uint16_t m, std::uint16_t* c, std::uint8_t* v) {
         return dsc_GetSystemLog(s, m, c, reinterpret_cast<std::uint32_t*>(v)); }},
  };
  auto fits = Gateway("10.77.0.10", 1);
  auto over = Gateway("10.77.0.11", 2);
  for (const auto& c : cases) {
    // With a maximum of 6 in the reads below, 5 items fit and 7 do not. The key doubles as the
    // fill byte, so an item copied from the wrong record would show.
    fits.family_body[c.key] = ListRecord(5, c.width, static_cast<std::uint8_t>(c.key));
    over.family_body[c.key] = ListRecord(7, c.width, static_cast<std::uint8_t>(c.key));
  }
  Begin(fits);
  ASSERT_EQ(lab.Far("ip addr add 10.77.0.11/24 dev kf0"), 0);
  // The old simulator has to go first: a plain assignment would construct the new one while the
  // old one was still running.
  sim.reset();
  sim = std::make_unique<plugins::testing::GatewaySimulator>(lab, std::vector{fits, over});
  ASSERT_EQ(sim->error(), "");
  int other = -1;
  dsc_device d;
  d.apid = over.apid;
  std::memcpy(d.mac, over.mac.data(), 6);
  d.address = Ip("10.77.0.11");
  d.flags = kFlagDirected;
  ASSERT_EQ(dsc_Attach(&d, &other), kOk);
  for (const auto& c : cases) {
    // Room for all 7 items, so that even a read that ignored the maximum would stay inside the
    // buffer. The 0xee filling shows which bytes were written.
    Bytes items(c.width * 7, 0xee);
    std::uint16_t count = 0;
    ASSERT_EQ(c.read(session, 6, &count, items.data()), kOk) << c.key;
    EXPECT_EQ(count, 5) << c.key;
    // Last byte of the fifth item, then the first byte after it: for width 2, byte 9 holds the key
    // and byte 10 is still 0xee.
    EXPECT_EQ(items[5 * c.width - 1], c.key) << c.key;
    EXPECT_EQ(items[5 * c.width], 0xee) << c.key;
    auto request = Sent(122, false).back();
    ASSERT_EQ(request.size(), 30u) << c.key;
    EXPECT_EQ(request[26], c.key);
    EXPECT_EQ(request[28], 6);  // the maximum

    std::fill(items.begin(), items.end(), 0xee);
    EXPECT_EQ(c.read(other, 6, &count, items.data()), kFailed) << c.key;
    EXPECT_EQ(count, 7) << c.key;  // what the device holds
    // A list that is too long is not cut to the six items that would fit; nothing is copied.
    EXPECT_EQ(items[0], 0xee) << c.key;
    EXPECT_EQ(c.read(session, 6, nullptr, items.data()), kBadArgument) << c.key;
  }
}

TEST_F(GatewayFamily, LockoutAndNotificationBothWays) {
  auto g = Gateway("10.77.0.10", 1);
  Bytes lockout = Le16(1);
  // After the 2-byte enable come the retries (5) and the time (0x012c = 300), four bytes each, low
  // byte first, and two zero bytes: 12 in all.
  for (std::uint8_t b : {5, 0, 0, 0, 0x2c, 0x01, 0, 0, 0, 0}) lockout.push_back(b);
  g.family_body[6] = lockout;
  // Each text follows its own 16-bit length and has no terminator: 05 00 "hello" 03 00 "bad".
  Bytes notice = Le16(5);
  for (char ch : std::string("hello")) notice.push_back(static_cast<std::uint8_t>(ch));
  for (std::uint8_t b : Le16(3)) notice.push_back(b);
  for (char ch : std::string("bad")) notice.push_back(static_cast<std::uint8_t>(ch));
  g.family_body[4] = notice;
  Begin(g);

  std::uint16_t enable = 0;
  std::uint32_t retries = 0, time = 0;
  ASSERT_EQ(dsc_GetAccountLockout(session, &enable, &retries, &time), kOk);
  EXPECT_EQ(enable, 1);
  EXPECT_EQ(retries, 5u);
  EXPECT_EQ(time, 300u);

  char login[8], failure[8];
  std::memset(login, 0xee, sizeof login);
  std::memset(failure, 0xee, sizeof failure);
  dsc_notification n{0, login, 0, failure};
  ASSERT_EQ(dsc_GetLoginNotification(session, 8, 8, &n), kOk);
  EXPECT_EQ(n.login_length, 5);
  EXPECT_EQ(n.failure_length, 3);
  EXPECT_EQ(std::memcmp(login, "hello", 5), 0);
  EXPECT_EQ(std::memcmp(failure, "bad", 3), 0);
  // Filled again because the successful read left "hello" here; otherwise the check below could
  // not tell an untouched buffer.
  std::memset(login, 0xee, sizeof login);
  EXPECT_EQ(dsc_GetLoginNotification(session, 4, 8, &n), kFailed);  // the login text is too long
  // The length is reported even on failure, so a caller can learn the room it needs.
  EXPECT_EQ(n.login_length, 5);
  EXPECT_EQ(login[0], static_cast<char>(0xee));

  // Writes need the login, then go out as the reads take them.
  EXPECT_EQ(dsc_SetAccountLockout(session, 1, 5, 300), kNotLoggedIn);
  ASSERT_EQ(dsc_Login(session, "pw"), kOk);
  ASSERT_EQ(dsc_SetAccountLockout(session, 1, 5, 300), kOk);
  lockout.push_back(0);
  lockout.push_back(0);
  lockout.resize(12);
  EXPECT_EQ(WrittenRecord(6), lockout);
  char hello[] = "hello", bad[] = "bad";
  dsc_notification out{5, hello, 3, bad};
  ASSERT_EQ(dsc_SetLoginNotification(session, &out), kOk);
  EXPECT_EQ(WrittenRecord(4), notice);
  // A length of 5 without a text to take it from.
  dsc_notification missing{5, nullptr, 0, nullptr};
  EXPECT_EQ(dsc_SetLoginNotification(session, &missing), kBadArgument);
}

TEST_F(GatewayFamily, ListWritesGoOutAsCountAndItems) {
  Begin(Gateway("10.77.0.10", 1));
  ASSERT_EQ(dsc_Login(session, "pw"), kOk);
  const std::uint16_t policy[5] = {8, 1, 1, 1, 0};
  const std::uint16_t console[1] = {3};
  const std::uint32_t words[2] = {0x11223344, 0x55};
  Bytes syslog(2 * kSyslogRowSize, 0x5a);
  ASSERT_EQ(dsc_SetPasswordPolicy(session, 5, policy), kOk);
  ASSERT_EQ(dsc_SetConsole_Ex(session, 1, console), kOk);
  ASSERT_EQ(dsc_SetSystemLog(session, 2, words), kOk);
  ASSERT_EQ(dsc_SetSyslogServer(session, 2, syslog.data()), kOk);
  // The count 5, then the five values, each as 16 bits with the low byte first.
  EXPECT_EQ(WrittenRecord(5), (Bytes{5, 0, 8, 0, 1, 0, 1, 0, 1, 0, 0, 0}));
  EXPECT_EQ(WrittenRecord(10), (Bytes{1, 0, 3, 0}));
  EXPECT_EQ(WrittenRecord(13), (Bytes{2, 0, 0x44, 0x33, 0x22, 0x11, 0x55, 0, 0, 0}));
  Bytes expect = Le16(2);
  expect.insert(expect.end(), syslog.begin(), syslog.end());
  EXPECT_EQ(WrittenRecord(7), expect);
  const auto frames = Sent(122, true).size();
  EXPECT_EQ(dsc_SetPasswordPolicy(session, 2, nullptr), kBadArgument);
  // The buffer holds only two rows, so the count must be refused before any row is read.
  EXPECT_EQ(dsc_SetSyslogServer(session, 1000, syslog.data()), kBadArgument);  // beyond one frame
  // Neither refused call put a frame on the wire.
  EXPECT_EQ(Sent(122, true).size(), frames);
}

// Trap rows: version-2 communities arrive encrypted and are handed out in
// clear; rows the caller's maximum does not take are neither copied nor
// touched.
TEST_F(GatewayFamily, TrapRowsAreReadInClear) {
  Configure();
  auto g = Gateway("10.77.0.10", 1);
  Bytes rows(2 * kTrapRowSize, 0);
  for (std::size_t i = 0; i < 2; ++i) {
    std::uint8_t* row = rows.data() + kTrapRowSize * i;
    std::memcpy(row + 2, "community", 9);
    std::memcpy(row + 34, "10.0.0.9", 8);
    // Byte 162 is the row's version: the first row is version 2, the second is not and stays in
    // clear on the wire.
    row[162] = i == 0 ? 2 : 0;
    row[193] = 0x7f;  // the tail comes as received
  }
  Bytes wire = rows;
  // Encrypts only the first row's 32-byte community, in place. The last argument 1 encrypts; the
  // SNMP test opens with 0. The constants from Configure must be loaded by now.
  ASSERT_TRUE(dsc_CryptCredential(wire.data() + 2, 32, 2, 1));
  Bytes body = Le16(2);
  body.insert(body.end(), wire.begin(), wire.end());
  g.family_body[8] = body;
  Begin(g);

  Bytes out(3 * kTrapRowSize, 0xee);
  std::uint16_t count = 0;
  ASSERT_EQ(dsc_GetTrap(session, 3, &count, out.data()), kOk);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(std::memcmp(out.data(), rows.data(), rows.size()), 0);
  EXPECT_EQ(out[2 * kTrapRowSize], 0xee);

  std::fill(out.begin(), out.end(), 0xee);
  EXPECT_EQ(dsc_GetTrap(session, 1, &count, out.data()), kFailed);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(out[0], 0xee);
  // The second row's community, which would change if rows were decrypted in the caller's buffer
  // without regard to the maximum of 1.
  EXPECT_EQ(out[kTrapRowSize + 2], 0xee);

  // Without the constant the encrypted row is not handed out.
  ASSERT_TRUE(dsc_Startup());
  Reattach();
  EXPECT_EQ(dsc_GetTrap(session, 3, &count, out.data()), kFailed);
  // Still the filling from before the previous read, since that one failed without writing.
  EXPECT_EQ(out[2], 0xee);
}

TEST_F(GatewayFamily, SnmpAgentFieldsTravelProtected) {
  Configure();
  auto g = Gateway("10.77.0.10", 1);
  Begin(g);
  ASSERT_EQ(dsc_Login(session, "pw"), kOk);
  const std::size_t all[] = {3, 67, 260, 324, 389, 454, 518, 583};
  // Version 2 protects all eight text fields, version 1 only these four, and with the runtime key
  // instead of the credential cipher.
  const std::size_t passwords[] = {324, 389, 518, 583};
  for (std::uint8_t version : {2, 1}) {
    Bytes record(kSnmpAgentSize, 0);
    record[0] = 1;
    record[1] = 0x7;
    for (std::size_t at : all) std::memcpy(&record[at], "secret", 6);
    // A text outside the protected fields; the comparison of the whole record below shows that it
    // travels unchanged.
    std::memcpy(&record[131], "contact", 7);
    record[647] = version;
    const Bytes original = record;
    ASSERT_EQ(dsc_SetSnmpAgent(session, record.data()), kOk) << int(version);
    EXPECT_EQ(record, original);  // the caller's record as it was

    Bytes sent = WrittenRecord(11);
    ASSERT_EQ(sent.size(), kSnmpAgentSize);
    Bytes opened = sent;
    for (std::size_t at : all) {
      const bool protectedField =
          version == 2 || std::find(std::begin(passwords), std::end(passwords), at) != std::end(passwords);
      // The field must differ from the clear text exactly when it is protected, so a field
      // encrypted needlessly fails as well.
      EXPECT_EQ(std::memcmp(&sent[at], "secret", 6) != 0, protectedField) << int(version) << " " << at;
      if (!protectedField) continue;
      ASSERT_TRUE(version == 2 ? dsc_CryptCredential(&opened[at], 64, 2, 0) : dsc_CryptRuntimeKey(&opened[at], 4, 0));
    }
    // Once the protected fields are opened, the whole record must match, which also shows that no
    // other byte was altered.
    EXPECT_EQ(opened, original) << int(version);

    // The read opens what the device sends back.
    auto back = g;
    // Begin set the password on its own copy, so it is set again here for the login that follows.
    back.password = "pw";
    back.family_body[11] = sent;
    sim.reset();
    sim = std::make_unique<plugins::testing::GatewaySimulator>(lab, std::vector{back});
    ASSERT_EQ(sim->error(), "");
    Bytes read(kSnmpAgentSize, 0xee);
    ASSERT_EQ(dsc_GetSNMPAgent(session, read.data()), kOk) << int(version);
    EXPECT_EQ(read, original) << int(version);
    // The connection went with the old stand-in.
    (void)dsc_Logout(session);
    // The next round's write needs a connection to the new simulator.
    ASSERT_EQ(dsc_Login(session, "pw"), kOk);
  }
  // Without the constants nothing is sent and nothing handed out.
  ASSERT_TRUE(dsc_Startup());
  Reattach();
  // Without this login the write would fail with kNotLoggedIn and say nothing about the missing
  // constants.
  ASSERT_EQ(dsc_Login(session, "pw"), kOk);
  Bytes record(kSnmpAgentSize, 0);
  record[647] = 2;
  const auto frames = Sent(122, true).size();
  EXPECT_EQ(dsc_SetSnmpAgent(session, record.data()), kFailed);
  EXPECT_EQ(Sent(122, true).size(), frames);
  Bytes read(kSnmpAgentSize, 0xee);
  EXPECT_EQ(dsc_GetSNMPAgent(session, read.data()), kFailed);
  EXPECT_EQ(read[0], 0xee);
}

}  // namespace
}  // namespace plugins::gateway
