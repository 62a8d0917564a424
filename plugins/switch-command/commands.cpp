/*
 * Changes a switch's password or network settings and checks its login. The cmd_ functions build a
 * fixed-size binary request, log in, send it and judge a two-byte reply. The device_ functions and
 * verify_device_password wrap this in a temporary route to the address in the device record.
 * Failures usually return -1 after setting an error text, but the network commands can also return
 * 1 or a socket error number.
 */
#include "plugins/switch-command/commands.hpp"

#include <cstring>
#include <string>
#include <vector>

#include "plugins/platform/crypto.hpp"
#include "plugins/platform/tick.hpp"
#include "plugins/switch-command/routes.hpp"
#include "plugins/switch-command/session.hpp"
#include "plugins/switch-command/wire.hpp"

namespace plugins::zorv {

namespace pf = plugins::platform;

namespace {

// Hashes password, serial (low byte first) and the four bytes of t in sequence. For "abc" and
// serial 0x1234 the input is 61 62 63 34 12 followed by t, nine bytes in all. A null password
// counts as empty.
void DigestOf(const char* password, std::uint16_t serial, const std::uint8_t t[4], std::uint8_t digest[16]) {
  std::size_t n = password ? std::strlen(password) : 0;
  std::vector<std::uint8_t> input(n + 6);
  if (n) std::memcpy(input.data(), password, n);
  input[n] = static_cast<std::uint8_t>(serial);
  input[n + 1] = static_cast<std::uint8_t>(serial >> 8);
  std::memcpy(input.data() + n + 2, t, 4);
  Md5(input, digest);
  // The buffer holds the password in clear text, so it is wiped once hashed.
  pf::Wipe(input.data(), input.size());
}

}  // namespace

// Checks a two-byte reply; the failure texts differ per command.
int CheckReply(pf::Socket s, std::uint8_t code, int wait_ms, const char* name, bool print_ret) {
  // A good reply is the command's own code followed by 0x01. The checks run from outside in, so
  // the error text names the first thing that was wrong.
  std::uint8_t reply[2];
  int n = ReceiveReply(s, reply, 2, wait_ms);
  std::string prefix = std::string(name) + " Command: ";
  if (n < 0) {
    set_cmd_last_error((prefix + "Select to get response from device fail").c_str());
    return -1;
  }
  if (n != 2) {
    set_cmd_last_error((prefix + "Length of received data is wrong").c_str());
    return -1;
  }
  if (reply[0] != code) {
    set_cmd_last_error((prefix + "OP code of received data is wrong").c_str());
    return -1;
  }
  if (reply[1] != 0x01) {
    // Read as a signed byte, so 0xff is logged as -1.
    if (print_ret) Log("rsp.ret = %d\n", static_cast<int>(static_cast<std::int8_t>(reply[1])));
    set_cmd_last_error((prefix + "Ret of received data is wrong").c_str());
    return -1;
  }
  return 0;
}

void BuildPasswordRecord(const char* old_password, const char* new_password, std::uint16_t serial,
                         std::uint32_t t, std::uint8_t record[41]) {
  std::uint8_t le[4], be[4];
  // For t = 0x01020304, le holds 04 03 02 01 and be holds 01 02 03 04. The two digests therefore
  // hash different time bytes.
  for (int i = 0; i < 4; ++i) {
    le[i] = static_cast<std::uint8_t>(t >> (8 * i));
    be[i] = static_cast<std::uint8_t>(t >> (8 * (3 - i)));
  }
  record[0] = 0x15;
  std::memcpy(record + 1, le, 4);
  std::uint8_t digest[16];
  DigestOf(old_password, serial, le, digest);
  std::uint8_t fresh[16] = {};
  if (new_password) std::memcpy(fresh, new_password, strnlen(new_password, 16));
  // The new password, zero-padded to 16 bytes, is masked with the old password's digest. A
  // receiver that can compute that digest recovers it with the same XOR.
  for (int i = 0; i < 16; ++i) record[5 + i] = digest[i] ^ fresh[i];
  std::memcpy(record + 21, be, 4);
  // The second digest, over the new password, fills bytes 25 to 40 and completes the 41-byte
  // record.
  DigestOf(new_password, serial, be, record + 25);
  pf::Wipe(fresh, sizeof fresh);
}

void BuildNetworkRequest(const NetworkSettings& settings, std::uint8_t request[27]) {
  std::memset(request, 0, 27);
  request[0] = 0x22;
  const char* texts[] = {settings.ip, settings.netmask, settings.gateway, settings.dns1, settings.dns2};
  for (int i = 0; i < 5; ++i) {
    char text[17] = {};
    // Copies 16 bytes whatever the text length, so each settings field must have that many
    // readable. The 17th byte of the local buffer guarantees a terminator for ParseDotted.
    std::memcpy(text, texts[i], 16);
    std::uint32_t a = ParseDotted(text);
    // The five addresses take bytes 3 to 22 in the order of texts, and the flag follows in bytes
    // 23 to 26, low byte first.
    std::memcpy(request + 3 + 4 * i, &a, 4);
  }
  auto flag = static_cast<std::uint32_t>(settings.ipflag);
  for (int i = 0; i < 4; ++i) request[23 + i] = static_cast<std::uint8_t>(flag >> (8 * i));
}

int cmd_change_password(const zorv_odsk_dev* dev, const char* address, const char* user, const char* old_password,
                        const char* new_password) {
  if (!dev) return -1;
  std::uint8_t record[41];
  BuildPasswordRecord(old_password, new_password, dev->serial, pf::TickMs(), record);
  pf::Socket s = cmd_login(user, old_password, address);
  if (s < 0) {
    // A negative socket value is the login's error code.
    set_login_error_text(static_cast<int>(s));
    return -1;
  }
  pf::Send(s, record);
  int result = CheckReply(s, 0x15, CurrentLimits().command_reply_ms, "Change_Pass", true);
  // The save command is sent only once the change is accepted. A -1 can therefore also mean that
  // the switch took the new password but the save was not confirmed.
  if (result == 0) {
    const std::uint8_t save = 0x0c;
    pf::Send(s, std::span(&save, 1));
    result = CheckReply(s, 0x0c, CurrentLimits().save_reply_ms, "Save", false);
  }
  pf::CloseSocket(s);
  return result;
}

int cmd_set_network(const char* address, const char* user, const char* password, const NetworkSettings& settings) {
  std::uint8_t request[27];
  BuildNetworkRequest(settings, request);
  pf::Socket s = cmd_login(user, password, address);
  if (s < 0) {
    set_login_error_text(static_cast<int>(s));
    return -1;
  }
  pf::Send(s, request);
  int result = SetNetworkReply(s);
  pf::CloseSocket(s);
  // Only a dropped connection, result 1, calls for this pause, and the socket is closed before it
  // starts.
  if (result == 1) pf::SleepMs(static_cast<std::uint32_t>(CurrentLimits().network_reset_pause_ms));
  return result;
}

int SetNetworkReply(pf::Socket s) {
  std::uint8_t reply[2];
  const int wait = CurrentLimits().command_reply_ms;
  Received r = ReceiveUpTo(s, reply, wait, Deadline::After(wait));
  // Applies only if nothing arrived. A single byte before the timeout is reported as a wrong
  // length below, as is a connection closed without data or error.
  if (r.bytes == 0 && (r.wait_failed || r.timed_out)) {
    set_cmd_last_error("Set_Network Command: Select to get response from device fail");
    return -1;
  }
  if (r.bytes == 0 && r.error != 0) {
    // A switch that takes its new address may drop the connection at once.
    if (r.error == pf::kWsaEConnAborted || r.error == pf::kWsaEConnReset) return 1;
    // Other socket errors go back as their own number, with no error text set here.
    return r.error;
  }
  if (r.bytes != 2) {
    set_cmd_last_error("Set_Network Command: Length of received data is wrong");
    return -1;
  }
  if (reply[0] != 0x22) {
    set_cmd_last_error("Set_Network Command: OP code of received data is wrong");
    return -1;
  }
  if (reply[1] != 0x01) {
    set_cmd_last_error("Set_Network Command: Ret of received data is wrong");
    return -1;
  }
  return 0;
}

int device_change_password(const zorv_odsk_dev* dev, const char* user, const char* old_password,
                           const char* new_password) {
  if (!dev) return -1;
  // Only a route added here is removed afterwards, so an entry that could not be added is left
  // alone.
  bool added = arp_route_add(dev->host, dev->mac, dev->ip) == 0;
  // The temporary string from Dotted lives until the call returns, so the pointer stays valid
  // throughout.
  int result = cmd_change_password(dev, Dotted(dev->ip).c_str(), user, old_password, new_password);
  if (added) arp_route_remove(dev->ip);
  return result;
}

int device_set_network(const zorv_odsk_dev* dev, const char* user, const char* password,
                       const NetworkSettings& settings) {
  // The record is read at once, so dev must not be null.
  bool added = arp_route_add(dev->host, dev->mac, dev->ip) == 0;
  int result = cmd_set_network(Dotted(dev->ip).c_str(), user, password, settings);
  if (added) {
    // The route stays up for this pause whatever the result. After a dropped connection it comes
    // on top of the pause in cmd_set_network.
    pf::SleepMs(static_cast<std::uint32_t>(CurrentLimits().network_route_pause_ms));
    // Uses the address the route was added for, even if the switch has since moved to a new one.
    arp_route_remove(dev->ip);
  }
  return result;
}

int verify_device_password(const zorv_odsk_dev* dev, const char* user, const char* password) {
  bool added = arp_route_add(dev->host, dev->mac, dev->ip) == 0;
  pf::Socket s = cmd_login(user, password, Dotted(dev->ip).c_str());
  int result = 0;
  // A successful login is the whole test: the session is closed at once and no command is sent.
  if (s >= 0) {
    pf::CloseSocket(s);
  } else {
    set_login_error_text(static_cast<int>(s));
    result = -1;
  }
  if (added) arp_route_remove(dev->ip);
  return result;
}

}  // namespace plugins::zorv
