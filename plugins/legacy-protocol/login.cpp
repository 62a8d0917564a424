/*
 * Signs a session in to its device, changes the password and moves the SNMP agent record. A login
 * connects, asks for a nonce over the new socket and answers with a digest of password and nonce;
 * only after that succeeds do the socket, password and nonce pass to the session. The password
 * changes depend on that stored state, since they combine the old password with the kept nonce.
 * Commands sent by RunOperation come back as API codes, while direct row calls and TcpDispatch
 * give transport codes that are mapped here.
 */
#include "plugins/legacy-protocol/login.hpp"

#include <cstring>
#include <vector>

#include "plugins/legacy-protocol/codes.hpp"
#include "plugins/legacy-protocol/credentials.hpp"
#include "plugins/legacy-protocol/routes.hpp"
#include "plugins/legacy-protocol/session.hpp"
#include "plugins/legacy-protocol/transport.hpp"
#include "plugins/platform/crypto.hpp"

namespace plugins::legacy {
namespace {

namespace pf = plugins::platform;

constexpr std::size_t kTextLimit = 16;

// The scan limit is one above the allowed length, so 17 or more characters give 17 and are
// refused, while exactly 16 pass.
bool TooLong(const char* text) { return TextLength(text, kTextLimit + 1) > kTextLimit; }

// Runs one command on a socket the session does not own yet, which is what a login needs before it
// has succeeded. The row is used without a test, so the code must be one that FindTcpRow knows.
int Tcp(int code, pf::Socket socket, const dsc_args& args, const dsc_timing& timing) {
  const TcpRow* row = FindTcpRow(code);
  return row->handler(TcpCall{socket, args, timing, row});
}

// Resetting the field matters as much as the close: an invalid socket is how the other functions
// recognise a session that is not logged in.
void Drop(dsc_session& s) {
  if (s.tcp != pf::kInvalidSocket) dsc_CloseSocket(s.tcp);
  s.tcp = pf::kInvalidSocket;
}

// Wiping all 17 bytes first removes the tail of a longer earlier text and leaves a terminator even
// after 16 characters.
void StoreText(char (&field)[17], const char* text) {
  pf::Wipe(field, sizeof field);
  std::memcpy(field, text, TextLength(text, kTextLimit));
}

}  // namespace

int dsc_Login(int handle, const char* password) {
  dsc_session* s = AttachedSession(handle);
  if (!s || !password || TooLong(password)) return kBadArgument;
  dsc_device& d = *s->device;
  const bool second = (d.flags & kFlagSecondSet) != 0;
  // Set up before the path and the connect, because both of them read d.lan1_in_use.
  LanSwap swap(d);
  TemporaryPath path(d.lan1_in_use, d.mac1, d.local_interface, d.flags & kFlagUnicast);
  // A session logs in once: a connection left from an earlier login is
  // closed rather than leaked.
  Drop(*s);
  // The socket stays local until the proof is accepted. As the old connection is already dropped,
  // any failure below leaves the session logged out.
  pf::Socket socket = pf::kInvalidSocket;
  int rc = TcpConnect(d.lan1_in_use, s->timing, second ? 0 : 1, &socket);
  if (rc != kTransportOk) return MapTransportCode(rc);
  d.login_word = 0;
  std::uint32_t nonce = 0;
  dsc_args nonce_args;
  nonce_args.output = &nonce;
  // The nonce has to come first, since the digest is computed over it. The two command sets use
  // parallel pairs of codes: 256 then 257, or 0 then 1.
  rc = Tcp(second ? 256 : 0, socket, nonce_args, s->timing);
  if (rc == kTransportOk) {
    std::uint8_t digest[16];
    LoginDigest(digest, password, nonce);
    dsc_args proof;
    proof.input = digest;
    rc = Tcp(second ? 257 : 1, socket, proof, s->timing);
    pf::Wipe(digest, sizeof digest);
  }
  if (rc != kTransportOk) {
    dsc_CloseSocket(socket);
    return MapTransportCode(rc);
  }
  // From here the session owns the socket, and Drop is what closes it.
  s->tcp = socket;
  StoreText(s->password, password);
  s->login_nonce = nonce;
  return kOk;
}

int dsc_SetLogin_Ex(int handle, std::uint16_t user_length, const char* user, std::uint16_t mode,
                    std::uint16_t digest_type, const char* password) {
  if (!user || TooLong(user)) return kBadArgument;
  dsc_session* s = AttachedSession(handle);
  if (!s || !password || TooLong(password)) return kBadArgument;
  dsc_device& d = *s->device;
  LanSwap swap(d);
  Drop(*s);
  pf::Socket socket = pf::kInvalidSocket;
  int rc;
  {
    // The path is set up anew for each exchange and ends with its block, while the LanSwap above
    // lasts for the whole function.
    TemporaryPath path(d.lan1_in_use, d.mac1, d.local_interface, d.flags & kFlagUnicast);
    rc = TcpConnect(d.lan1_in_use, s->timing, 1, &socket);
  }
  if (rc != kTransportOk) return MapTransportCode(rc);
  auto fail = [&](int code) {
    dsc_CloseSocket(socket);
    return code;
  };
  std::uint32_t nonce = 0;
  {
    TemporaryPath path(d.lan1_in_use, d.mac1, d.local_interface, d.flags & kFlagUnicast);
    dsc_args nonce_args;
    nonce_args.output = &nonce;
    rc = Tcp(0, socket, nonce_args, s->timing);
  }
  if (rc != kTransportOk) return fail(MapTransportCode(rc));
  // This is tested after the nonce exchange, so a nonzero mode still costs a connection and the
  // earlier login before it is refused.
  if (mode != 0) return fail(kLoginNotStarted);
  // The smaller length wins, so a user_length beyond the end of the text cannot make the copy read
  // past it.
  const std::size_t user_bytes = std::min<std::size_t>(user_length, TextLength(user, kTextLimit));
  const std::size_t field = FieldSizeOfType(digest_type);
  // The request holds a 2-byte name length, the name, the mode, the digest type and the digest
  // field, numbers low byte first. With a 5-character name the mode lies at offset 7, the type at
  // 9 and the digest at 11.
  std::vector<std::uint8_t> data(2 + user_bytes + 4 + field, 0);
  data[0] = static_cast<std::uint8_t>(user_bytes);
  data[1] = static_cast<std::uint8_t>(user_bytes >> 8);
  std::memcpy(data.data() + 2, user, user_bytes);
  std::uint8_t* p = data.data() + 2 + user_bytes;
  p[0] = static_cast<std::uint8_t>(mode);
  p[1] = static_cast<std::uint8_t>(mode >> 8);
  p[2] = static_cast<std::uint8_t>(digest_type);
  p[3] = static_cast<std::uint8_t>(digest_type >> 8);
  LoginDigest(p + 4, password, nonce);
  dsc_family_request family{2, 2, 0, 0, data.data(), data.size()};
  dsc_args args;
  args.input = &family;
  {
    TemporaryPath path(d.lan1_in_use, d.mac1, d.local_interface, d.flags & kFlagUnicast);
    rc = Tcp(122, socket, args, s->timing);
  }
  pf::Wipe(data.data(), data.size());
  if (rc != kTransportOk) return fail(MapTransportCode(rc));
  s->tcp = socket;
  StoreText(s->user, user);
  StoreText(s->password, password);
  s->login_nonce = nonce;
  return kOk;
}

int dsc_Logout(int handle) {
  dsc_session* s = AttachedSession(handle);
  if (!s) return kBadArgument;
  dsc_device& d = *s->device;
  // A second-set session may hold no connection, so only a main-set session without a socket
  // counts as not logged in.
  if (!(d.flags & kFlagSecondSet) && s->tcp == pf::kInvalidSocket) return kNotLoggedIn;
  LanSwap swap(d);
  TemporaryPath path(d.lan1_in_use, d.mac1, d.local_interface, d.flags & kFlagUnicast);
  Drop(*s);
  return kOk;
}

int dsc_SetPassword(int handle, const char* password) {
  dsc_session* s = AttachedSession(handle);
  if (!s || !password) return kBadArgument;
  const bool second = (s->device->flags & kFlagSecondSet) != 0;
  if (!second && s->tcp == pf::kInvalidSocket) return kNotLoggedIn;
  if (TooLong(password)) return kBadArgument;
  // The record points at the session's own password, so that field must keep the old text until
  // RunOperation has returned.
  dsc_password_change change{s->password, password, s->login_nonce};
  dsc_second_input second_input;
  Operation op;
  op.kind = OperationKind::kWrite;
  op.main_code = 17;
  op.second_code = 312;
  if (second) {
    second_input.device_number = s->second_set.device_number;
    std::memcpy(second_input.password, s->password, sizeof second_input.password);
    second_input.fields = &change;
    op.args.input = &second_input;
  } else {
    op.args.input = &change;
  }
  int rc = RunOperation(handle, op);
  pf::Wipe(second_input.password, sizeof second_input.password);
  // Later second-set requests prove the password the device now has.
  if (rc == kOk) StoreText(s->password, password);
  return rc;
}

int dsc_SetPassword_Ex(int handle, std::uint16_t user_length, const char* user, std::uint16_t mode,
                       std::uint16_t digest_type, const char* current, std::uint16_t second_mode,
                       std::uint16_t block_type, const char* fresh) {
  dsc_session* s = AttachedSession(handle);
  if (!s) return kBadArgument;
  if (!user || !current || !fresh || TooLong(user) || TooLong(current)) return kBadArgument;
  if (mode != 0 || second_mode != 0) return MapTransportCode(kTransportFailed);
  const std::size_t user_bytes = std::min<std::size_t>(user_length, TextLength(user, kTextLimit));
  const std::size_t digest_size = FieldSizeOfType(digest_type);
  const std::size_t block_size = FieldSizeOfType(block_type);
  // The vector starts as zeros, and the two mode words are skipped and stay zero. With a
  // 5-character name and two 16-byte fields the size is 47: digest type at 9, digest at 11, block
  // type at 29, blocks from 31 to 46.
  std::vector<std::uint8_t> data(2 + user_bytes + 4 + digest_size + 4 + block_size, 0);
  std::uint8_t* p = data.data();
  p[0] = static_cast<std::uint8_t>(user_bytes);
  p[1] = static_cast<std::uint8_t>(user_bytes >> 8);
  std::memcpy(p + 2, user, user_bytes);
  p += 2 + user_bytes + 2;
  p[0] = static_cast<std::uint8_t>(digest_type);
  p[1] = static_cast<std::uint8_t>(digest_type >> 8);
  // No nonce is requested here; the digest uses the one kept by the session's last login.
  LoginDigest(p + 2, current, s->login_nonce);
  p += 2 + digest_size + 2;
  p[0] = static_cast<std::uint8_t>(block_type);
  p[1] = static_cast<std::uint8_t>(block_type >> 8);
  std::uint8_t* blocks = p + 2;
  std::memcpy(blocks, fresh, TextLength(fresh, block_size));
  // The key is the current password filled up with zeros to 16 bytes. Each 16-byte block of the
  // new password is then encrypted in place with it.
  std::uint8_t key[16] = {};
  std::memcpy(key, current, TextLength(current, 16));
  for (std::size_t at = 0; at < block_size; at += 16) aes_Encrypt16(blocks + at, key);
  pf::Wipe(key, sizeof key);
  dsc_family_request family{2, 3, 0, 0, data.data(), data.size()};
  dsc_args args;
  args.input = &family;
  int rc = TcpDispatch(122, handle, args, s->timing);
  pf::Wipe(data.data(), data.size());
  return MapTransportCode(rc);
}

int dsc_GetSNMPAgent(int handle, std::uint8_t* record) {
  if (!AttachedSession(handle) || !record) return kBadArgument;
  dsc_family_request family{2, 11};
  dsc_family_outputs outputs{record};
  Operation op;
  op.main_code = 122;
  op.args.input = &family;
  op.args.output = &outputs;
  int rc = RunOperation(handle, op);
  // The four credential fields arrive encrypted and are turned back in the caller's buffer; the
  // last argument is 0 here and 1 when dsc_SetSnmpAgent encrypts.
  for (std::size_t at : kSnmpCredentialOffsets) dsc_CryptCredential(record + at, kSnmpCredentialBlocks, 0);
  return rc;
}

int dsc_SetSnmpAgent(int handle, std::uint8_t* record) {
  dsc_session* s = AttachedSession(handle);
  if (!s || !record) return kBadArgument;
  // The caller's record stays in clear, so a retry sends the same fields
  // rather than encrypting them twice.
  std::uint8_t wire[kSnmpAgentSize];
  std::memcpy(wire, record, sizeof wire);
  for (std::size_t at : kSnmpCredentialOffsets) dsc_CryptCredential(wire + at, kSnmpCredentialBlocks, 1);
  dsc_family_request family{2, 11, 0, 0, wire, sizeof wire};
  dsc_args args;
  args.input = &family;
  int rc = TcpDispatch(122, handle, args, s->timing);
  pf::Wipe(wire, sizeof wire);
  return MapTransportCode(rc);
}

}  // namespace plugins::legacy
