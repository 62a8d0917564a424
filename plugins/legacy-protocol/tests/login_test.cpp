// Logins, logouts, password changes and the SNMP agent's encrypted fields
// against stand-in devices that check every digest themselves.
#include "plugins/legacy-protocol/login.hpp"

#include <dirent.h>

#include <cstring>
#include <string>

#include "plugins/legacy-protocol/credentials.hpp"
#include "plugins/legacy-protocol/operations.hpp"
#include "plugins/legacy-protocol/tests/session_lab.hpp"
#include "plugins/platform/crypto.hpp"

namespace plugins::legacy {
namespace {

using common::testing::ShellOutput;
using plugins::testing::LegacyDevice;

// Counts this process's open sockets through the links in /proc/self/fd, whose targets start with
// "socket:". The descriptor of the directory being read is listed too but has another kind of
// target, so it does not change the count.
int OpenSockets() {
  int n = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (dirent* e = readdir(dir)) {
    char target[64] = {};
    std::string path = std::string("/proc/self/fd/") + e->d_name;
    // readlink writes no terminating zero. The zeroed buffer and the size less one keep the target
    // a valid string, cut short if it is long.
    if (readlink(path.c_str(), target, sizeof target - 1) > 0 && std::strncmp(target, "socket:", 7) == 0) ++n;
  }
  closedir(dir);
  return n;
}

class LegacyLogin : public SessionLab {};

// The 17-character password must be refused before a connection is opened, hence the checks on
// port 4900 and on the session's socket. Sixteen characters is the longest that passes.
TEST_F(LegacyLogin, PasswordLoginProvesTheDigestAndRefusesLongPasswords) {
  int handle = Attach({MainDevice("10.77.0.10", 1)});
  ASSERT_GE(handle, 0);
  EXPECT_EQ(dsc_Login(handle, "sixteen-chars-pwX"), kBadArgument);
  EXPECT_TRUE(Sent(4900).empty());
  EXPECT_EQ(AttachedSession(handle)->tcp, platform::kInvalidSocket);

  EXPECT_EQ(dsc_Login(handle, "sixteen-chars-pw"), kOk);
  EXPECT_EQ(Device().logins, 1);
  EXPECT_EQ(Device().refused, 0);
  EXPECT_NE(AttachedSession(handle)->tcp, platform::kInvalidSocket);
  auto sent = Sent(4900);
  // A login is two frames: a bare 4-byte request, then 20 bytes, which are a 4-byte head and 16
  // bytes of proof.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], (std::vector<std::uint8_t>{0, 1, 0, 0}));
  EXPECT_EQ(sent[1].size(), 20u);

  EXPECT_EQ(dsc_Logout(handle), kOk);
  EXPECT_EQ(dsc_Logout(handle), kNotLoggedIn);
  // Logging out keeps the password for the session; releasing the slot
  // wipes it.
  EXPECT_STREQ(AttachedSession(handle)->password, "sixteen-chars-pw");
  ASSERT_EQ(dsc_Detach(handle), kOk);
  int again = -1;
  ASSERT_EQ(dsc_Attach(&seen.devices[0], &again), kOk);
  // The wipe is proved only if the same slot comes back; in another slot an empty password would
  // say nothing about the released one.
  ASSERT_EQ(again, handle);
  EXPECT_STREQ(AttachedSession(again)->password, "");
}

TEST_F(LegacyLogin, WrongPasswordLeavesNoConnectionEntryOrSwappedRecord) {
  // A two-LAN device on a foreign subnet that answered from LAN2.
  LegacyDevice d = MainDevice("192.168.127.253", 2);
  d.lan2 = "192.168.127.254";
  d.mac2 = FarMac();
  d.answer_from_lan2 = true;
  int handle = Attach({d});
  ASSERT_GE(handle, 0);
  // A copy, not a reference: the login works on the session's own record, and the comparison below
  // needs the values from before it.
  const dsc_device before = *AttachedSession(handle)->device;
  // Guards the setup. If the device had not been found on LAN2, the login would have nothing to
  // put back and the checks below would pass without testing it.
  ASSERT_NE(before.lan_bits & kLanBit2, 0);
  EXPECT_EQ(dsc_Login(handle, "wrong"), kFailed);
  EXPECT_EQ(Device().refused, 1);
  EXPECT_EQ(AttachedSession(handle)->tcp, platform::kInvalidSocket);
  const dsc_device& after = *AttachedSession(handle)->device;
  EXPECT_EQ(after.lan1_in_use, before.lan1_in_use);
  EXPECT_EQ(after.lan2_in_use, before.lan2_in_use);
  EXPECT_EQ(std::memcmp(after.mac1, before.mac1, 6), 0);
  // Reaching a LAN on a foreign subnet can take a fixed neighbour entry and a host route. The
  // failed login must leave neither in the host's tables, or later traffic to that address would
  // still follow them.
  EXPECT_EQ(ShellOutput("ip neigh show 192.168.127.254 nud permanent"), "");
  EXPECT_EQ(ShellOutput("ip route show 192.168.127.254/32"), "");
  // The login went to the LAN that answered.
  auto requests = sim->requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].to, "192.168.127.254");
}

TEST_F(LegacyLogin, LoggingInAgainClosesTheFirstConnection) {
  int handle = Attach({MainDevice("10.77.0.10", 1)});
  ASSERT_GE(handle, 0);
  ASSERT_EQ(dsc_Login(handle, "sixteen-chars-pw"), kOk);
  // Counted with the first connection open. If the second login kept that socket, the next count
  // would be one higher. The device's count of two logins shows that the second one really took
  // place and was not skipped.
  const int open = OpenSockets();
  ASSERT_EQ(dsc_Login(handle, "sixteen-chars-pw"), kOk);
  EXPECT_EQ(OpenSockets(), open);
  EXPECT_EQ(Device().logins, 2);
}

// In these calls the fourth argument is the mode: 0 logs in, while 1 ends after the first request
// with kLoginNotStarted and leaves no connection behind.
TEST_F(LegacyLogin, AccountLoginSendsADigestFieldOfItsTypeAndModeOneStopsAfterTheNonce) {
  LegacyDevice d = MainDevice("10.77.0.10", 1);
  d.user = "admin";
  int handle = Attach({d});
  ASSERT_GE(handle, 0);
  EXPECT_EQ(dsc_SetLogin_Ex(handle, 5, "admin", 0, 1, "sixteen-chars-pw"), kOk);
  auto field = Device().last_digest_field;
  ASSERT_EQ(field.size(), 32u);
  // The digest fills the first 16 of the field's 32 bytes for type 5; the rest must go as zeros,
  // not as leftover memory.
  EXPECT_EQ(std::vector<std::uint8_t>(field.begin() + 16, field.end()), std::vector<std::uint8_t>(16, 0));
  EXPECT_EQ(Device().logins, 1);
  EXPECT_STREQ(AttachedSession(handle)->user, "admin");

  sim->ClearRequests();
  EXPECT_EQ(dsc_SetLogin_Ex(handle, 5, "admin", 1, 0, "sixteen-chars-pw"), kLoginNotStarted);
  EXPECT_EQ(AttachedSession(handle)->tcp, platform::kInvalidSocket);
  auto sent = Sent(4900);
  // One frame, whose first byte is 0, is the request for the nonce; no second frame with a digest
  // may follow it.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0][0], 0);
  // The user name has 17 characters, one more than is taken.
  EXPECT_EQ(dsc_SetLogin_Ex(handle, 5, "a-user-name-of-17", 0, 0, "pw"), kBadArgument);
}

TEST_F(LegacyLogin, MainSetPasswordChangeIsRecoveredByTheDeviceAndKeptByTheSession) {
  int handle = Attach({MainDevice("10.77.0.10", 1)});
  ASSERT_GE(handle, 0);
  EXPECT_EQ(dsc_SetPassword(handle, "new-password-16c"), kNotLoggedIn);
  ASSERT_EQ(dsc_Login(handle, "sixteen-chars-pw"), kOk);
  EXPECT_EQ(dsc_SetPassword(handle, "new-password-17ch"), kBadArgument);
  EXPECT_EQ(dsc_SetPassword(handle, "new-password-16c"), kOk);
  EXPECT_EQ(Device().changed_to, "new-password-16c");
  EXPECT_STREQ(AttachedSession(handle)->password, "new-password-16c");
  ASSERT_EQ(dsc_Logout(handle), kOk);
  EXPECT_EQ(dsc_Login(handle, "new-password-16c"), kOk);
}

TEST_F(LegacyLogin, SecondSetPasswordChangeCarriesTheDeviceNumberAndLaterRequestsProveTheNewOne) {
  int handle = Attach({SecondDevice("10.77.0.12", 3)});
  ASSERT_GE(handle, 0);
  ASSERT_EQ(dsc_Login(handle, "sixteen-chars-pw"), kOk);
  // This device takes its login on port 4000 instead of 4900, again in two frames.
  EXPECT_EQ(Sent(4000).size(), 2u);
  std::uint8_t info[16];
  // Reading the kernel information fills the session's device number, 0x0207 here, before the
  // password change that has to carry it.
  ASSERT_EQ(dsc_GetKernelInfo(handle, info), kOk);
  EXPECT_EQ(AttachedSession(handle)->second_set.device_number, 0x0207u);
  EXPECT_EQ(dsc_SetPassword(handle, "changed"), kOk);
  EXPECT_EQ(Device().changed_to, "changed");
  EXPECT_EQ(AttachedSession(handle)->device->apid, Device().challenge);
  // The next second-set request is digested with the new password and the
  // renewed challenge.
  EXPECT_EQ(dsc_SetName(handle, "renamed"), kOk);
  EXPECT_EQ(Device().refused, 0);
  auto sent = Sent(1029);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back()[0], 54);
  // The name starts at byte 26 of the frame and is read up to a zero byte, so this also relies on
  // the frame carrying one behind the name.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&sent.back()[26])), "renamed");
}

TEST_F(LegacyLogin, AccountPasswordChangeEncryptsTheNewPasswordUnderTheCurrentOne) {
  LegacyDevice d = MainDevice("10.77.0.10", 1);
  d.user = "admin";
  int handle = Attach({d});
  ASSERT_GE(handle, 0);
  ASSERT_EQ(dsc_SetLogin_Ex(handle, 5, "admin", 0, 0, "sixteen-chars-pw"), kOk);
  // With 1 as its fourth argument the change fails, as the login in that mode does. The following
  // call differs there and in its password of 24 characters, which is more than the 16 that
  // dsc_SetPassword takes.
  EXPECT_EQ(dsc_SetPassword_Ex(handle, 5, "admin", 1, 0, "sixteen-chars-pw", 0, 1, "x"), kFailed);
  EXPECT_EQ(dsc_SetPassword_Ex(handle, 5, "admin", 0, 0, "sixteen-chars-pw", 0, 1, "a-longer-password-of-24c"),
            kOk);
  EXPECT_EQ(Device().changed_to, "a-longer-password-of-24c");
}

TEST_F(LegacyLogin, PppAndMailPasswordsGoMaskedWithTheSessionPassword) {
  int handle = Attach({MainDevice("10.77.0.10", 1)});
  ASSERT_GE(handle, 0);
  ASSERT_EQ(dsc_Login(handle, "sixteen-chars-pw"), kOk);
  // Sixteen rows of 32 bytes, a 16-byte name followed by a 16-byte password. Row 1 therefore
  // starts at 32 and its password at 48, which are also the offsets used for the table read back
  // below.
  std::uint8_t rows[16 * 32] = {};
  std::memcpy(rows, "dialer", 6);
  std::memcpy(rows + 16, "ppp-secret-of-16", 16);  // goes cut to 15 characters
  std::memcpy(rows + 32, "second", 6);
  std::memcpy(rows + 48, "pw2", 3);
  EXPECT_EQ(dsc_SetPPPTable(handle, 2, rows), kOk);
  auto ppp = Device().ppp;
  ASSERT_EQ(ppp.size(), 2u);
  EXPECT_EQ(ppp[0], (std::pair<std::string, std::string>{"dialer", "ppp-secret-of-1"}));
  EXPECT_EQ(ppp[1], (std::pair<std::string, std::string>{"second", "pw2"}));
  for (const auto& r : Sent(4900)) {
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data()), r.size()).find("ppp-secret"), std::string::npos);
  }
  std::uint8_t back[512];
  std::uint32_t count = 0;
  EXPECT_EQ(dsc_GetPPPTable(handle, &count, back), kOk);
  EXPECT_EQ(count, 2u);
  EXPECT_STREQ(reinterpret_cast<char*>(back + 16), "ppp-secret-of-1");
  EXPECT_STREQ(reinterpret_cast<char*>(back + 48), "pw2");

  EXPECT_EQ(dsc_SetMailLogin(handle, "mailer", "mail-secret"), kOk);
  EXPECT_EQ(Device().mail_user, "mailer");
  EXPECT_EQ(Device().mail_password, "mail-secret");
  char user[16], password[16];
  EXPECT_EQ(dsc_GetMailLogin(handle, user, password), kOk);
  EXPECT_STREQ(user, "mailer");
  EXPECT_STREQ(password, "mail-secret");
}

TEST_F(LegacyLogin, SnmpAgentCredentialsAreEncryptedOnTheWireOnly) {
  LegacyDevice d = MainDevice("10.77.0.10", 1);
  std::uint8_t key[16];
  ASSERT_TRUE(ParseKey("6e90c3f1b24d8a17e5c0936b4f72d18a", key));
  // The device's copy, with its credential fields encrypted.
  std::vector<std::uint8_t> stored(648);
  // A running pattern makes a shifted or misplaced byte show up in the comparisons; it starts
  // again after 256 bytes.
  for (std::size_t i = 0; i < stored.size(); ++i) stored[i] = static_cast<std::uint8_t>(i);
  std::vector<std::uint8_t> clear = stored;
  // A credential field is 64 bytes, encrypted in place as four separate 16-byte blocks. No block
  // depends on another, so equal clear text under the same key gives equal bytes.
  for (std::size_t at : kSnmpCredentialOffsets) {
    for (std::size_t b = 0; b < 64; b += 16) ASSERT_TRUE(platform::Aes128EncryptBlock(key, &stored[at + b]));
  }
  // Eight bytes of family header come before the 648-byte record.
  std::vector<std::uint8_t> body{1, 0, 0, 0, 2, 0, 11, 0};
  body.insert(body.end(), stored.begin(), stored.end());
  d.udp_body[122] = body;
  int handle = Attach({d});
  ASSERT_GE(handle, 0);

  std::vector<std::uint8_t> record(648);
  EXPECT_EQ(dsc_GetSNMPAgent(handle, record.data()), kOk);
  EXPECT_EQ(record, clear);

  // Without a connection the family's write fails like any of its outcomes
  // short of success.
  EXPECT_EQ(dsc_SetSnmpAgent(handle, record.data()), kFailed);
  ASSERT_EQ(dsc_Login(handle, "sixteen-chars-pw"), kOk);
  sim->ClearRequests();
  EXPECT_EQ(dsc_SetSnmpAgent(handle, record.data()), kOk);
  EXPECT_EQ(record, clear) << "the caller's record stays as it was";
  auto sent = Sent(4900);
  ASSERT_EQ(sent.size(), 1u);
  // 660 bytes are the 4-byte head, the 8-byte family header and the 648-byte record, which is why
  // the record is compared from byte 12.
  ASSERT_EQ(sent[0].size(), 660u);
  EXPECT_EQ(std::vector<std::uint8_t>(sent[0].begin() + 12, sent[0].end()), stored);
}

}  // namespace
}  // namespace plugins::legacy
