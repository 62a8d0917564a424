/*
 * Opens a TCP connection to port 4000 of a switch, logs in with a password digest and keeps the
 * text of the latest failure. cmd_login runs the steps in a fixed order: cmd_connect, then
 * cmd_get_id on that socket, then a record whose digest covers the password and the four ID bytes
 * just read, so the ID must come first. Both replies pass through ReceiveReply, which holds the
 * whole reply to one deadline. A failed login closes the socket and returns a negative code that
 * set_login_error_text can turn into text; on success the caller owns the socket.
 */
#include "plugins/switch-command/session.hpp"

#include <cstring>
#include <mutex>
#include <vector>

#include "plugins/platform/crypto.hpp"
#include "plugins/switch-command/wire.hpp"

namespace plugins::zorv {

namespace pf = plugins::platform;

namespace {
std::mutex last_error_lock;  // guards last_error
char last_error[128] = "";
}  // namespace

void set_cmd_last_error(const char* text) {
  std::lock_guard lock(last_error_lock);
  std::strncpy(last_error, text, sizeof last_error - 1);
  last_error[sizeof last_error - 1] = '\0';
}

std::string get_last_error_text() {
  std::lock_guard lock(last_error_lock);
  return last_error;
}

void set_login_error_text(int code) {
  switch (code) {
    case kLoginNoConnection:
      set_cmd_last_error("Socket Connect Error");
      break;
    case kLoginNoId:
      set_cmd_last_error("Operation Get ID Fail");
      break;
    case kLoginRefused:
      set_cmd_last_error("Authorization Fail");
      break;
    default:
      set_cmd_last_error("Undefined Error Status");
  }
}

void Md5(std::span<const std::uint8_t> data, std::uint8_t digest[16]) { pf::Md5(data, digest); }

int ReceiveReply(pf::Socket s, std::uint8_t* reply, std::size_t size, int wait_ms) {
  // The whole reply within the step's wait, however it is segmented.
  Received r = ReceiveUpTo(s, std::span(reply, size), wait_ms, Deadline::After(wait_ms));
  if ((r.wait_failed || r.timed_out) && r.bytes == 0) return -1;
  return r.bytes;
}

pf::Socket cmd_connect(const char* address) {
  if (!address) return kLoginNoConnection;
  pf::Socket s = pf::OpenTcpSocket();
  if (s == pf::kInvalidSocket) return -1;
  std::uint32_t ip = 0;
  if (!pf::ResolveHostName(address, &ip)) {
    ip = ParseDotted(address);
    if (ip == 0xffffffffu && std::strcmp(address, "255.255.255.255") != 0) {
      pf::CloseSocket(s);
      return -1;
    }
  }
  if (!pf::SetNonBlocking(s, true)) {
    pf::CloseSocket(s);
    return -1;
  }
  if (!pf::ConnectSocket(s, ip, 4000) && pf::LastSocketError() != pf::kWsaEWouldBlock &&
      pf::LastSocketError() != pf::kWsaEInProgress) {
    pf::CloseSocket(s);
    return -1;
  }
  // A refused connection also makes the socket writable; the pending error tells it from an
  // established one. Blocking mode returns only after that.
  if (WaitWritable(s, CurrentLimits().command_connect_ms) != Wait::kReady || pf::PendingError(s) != 0 ||
      !pf::SetNonBlocking(s, false)) {
    pf::CloseSocket(s);
    return -1;
  }
  return s;
}

int cmd_get_id(pf::Socket s, std::uint8_t id[4]) {
  const std::uint8_t request = 0x14;
  pf::Send(s, std::span(&request, 1));
  std::uint8_t reply[6];
  if (ReceiveReply(s, reply, sizeof reply, CurrentLimits().command_reply_ms) != 6) return -1;
  if (reply[0] != 0x14 || reply[1] != 0x04) return -1;
  std::memcpy(id, reply + 2, 4);
  return 0;
}

pf::Socket cmd_login(const char* user, const char* password, const char* address) {
  pf::Socket s = cmd_connect(address);
  if (s < 0) return kLoginNoConnection;
  std::uint8_t id[4];
  if (cmd_get_id(s, id) != 0) {
    pf::CloseSocket(s);
    return kLoginNoId;
  }
  std::size_t pw = password ? std::strlen(password) : 0;
  std::vector<std::uint8_t> input(pw + 4);
  if (pw) std::memcpy(input.data(), password, pw);
  std::memcpy(input.data() + pw, id, 4);
  // Byte 0 is the code, 1 to 16 the user padded with zeros, 17 to 32 the digest; strnlen stops a
  // longer user name before the digest.
  std::uint8_t record[33] = {0x00};
  if (user) std::memcpy(record + 1, user, strnlen(user, 16));
  Md5(input, record + 17);
  // The digest input holds the password: leave no copy behind.
  pf::Wipe(input.data(), input.size());
  pf::Send(s, record);
  std::uint8_t reply[2];
  if (ReceiveReply(s, reply, sizeof reply, CurrentLimits().command_reply_ms) == 2 && reply[0] == 0x00 &&
      reply[1] == 0x01) {
    return s;
  }
  pf::CloseSocket(s);
  return kLoginRefused;
}

}  // namespace plugins::zorv
