/*
 * Opens a TCP connection for an attached session, proves the password against a fresh nonce and
 * keeps the credentials for later use. Both logins take the same path: check the arguments, have
 * Open replace the old connection and fetch the nonce, digest the secret with that nonce, exchange
 * one request, then store the credentials through Keep. A valid socket in the session is what
 * marks it as logged in, so a failure after Open closes the socket, and logout only has to do the
 * same. Buffers holding the password or its digest are wiped soon after use.
 */
#include "plugins/gateway-protocol/login.hpp"

#include <cstring>
#include <vector>

#include "plugins/gateway-protocol/codes.hpp"
#include "plugins/gateway-protocol/credentials.hpp"
#include "plugins/gateway-protocol/session.hpp"
#include "plugins/gateway-protocol/tcp.hpp"
#include "plugins/gateway-protocol/transport.hpp"
#include "plugins/legacy-protocol/credentials.hpp"

namespace plugins::gateway {
namespace {

namespace pf = plugins::platform;

constexpr std::uint8_t kAccountCommand = 122;
constexpr std::uint16_t kAccountClass = 2;
constexpr std::uint16_t kAccountLogin = 2;
// A 4-byte header and the 8 further bytes that the reply check in dsc_SetLogin_Ex requires as a
// minimum.
constexpr std::size_t kAccountReplySize = 12;

// Length of a text up to one past the limit, so that a text over the limit
// is told without reading all of it.
std::size_t BoundedLength(const char* text, std::size_t limit) { return legacy::TextLength(text, limit + 1); }

// Resetting the handle matters as much as closing it: Open and dsc_Logout compare it with
// kInvalidSocket to tell whether a connection exists. The stored credentials are left as they are.
void CloseLogin(dsc_session& s) {
  pf::CloseSocket(s.socket);
  s.socket = pf::kInvalidSocket;
}

// Connects and fetches the nonce (the path around the connect only, like
// every exchange after it). A transport code; on failure nothing stays open.
int Open(dsc_session& s, std::uint8_t nonce[4]) {
  if (s.socket != pf::kInvalidSocket) CloseLogin(s);  // a new login replaces the old connection
  pf::Socket socket = pf::kInvalidSocket;
  int rc;
  {
    DevicePath path(*s.device);
    rc = dsc_TcpConnect(s.device->address, &socket, s.timing);
  }
  if (rc != kTransportOk) return rc;
  // The session takes the socket before the nonce is asked for, so that the failure path below can
  // close it through CloseLogin.
  s.socket = socket;
  {
    DevicePath path(*s.device);
    rc = dsc_GetNonce(s.socket, nonce, s.timing);
  }
  if (rc != kTransportOk) CloseLogin(s);
  return rc;
}

// Called only after a successful exchange, so a failed login leaves the earlier credentials in
// place. The wipe comes first because a shorter password would otherwise keep the tail of a longer
// one. The caller has already held the length to kPasswordLimit.
void Keep(dsc_session& s, const char* password, std::size_t length, const std::uint8_t nonce[4]) {
  pf::Wipe(s.password, sizeof s.password);
  std::memcpy(s.password, password, length);
  std::memcpy(&s.nonce, nonce, 4);
}

// Hashes the text followed by the nonce, the same order as the MD5 material.
void Sha256Of(const void* a, std::size_t an, const std::uint8_t nonce[4], std::uint8_t out[32]) {
  sha256_context sha;
  sha256_Update(sha, a, an);
  sha256_Update(sha, nonce, 4);
  sha256_Final(sha, out);
}

}  // namespace

int dsc_Login(int session, const char* password) {
  dsc_session* s = AttachedSession(session);
  // AttachedSession gives null both for a library that is not started and for a bad or free slot;
  // dsc_Started tells the two apart.
  if (!s || !password) return dsc_Started() ? kBadArgument : kFailed;
  const std::size_t length = BoundedLength(password, kPasswordLimit);
  // Refused before Open runs, so an overlong password does not cost the session its present
  // connection. A text of 20 characters measures 17 here, one past the limit.
  if (length > kPasswordLimit) return kBadArgument;
  std::uint8_t nonce[4];
  int rc = Open(*s, nonce);
  if (rc != kTransportOk) return dsc_MapResult(rc);

  std::uint8_t material[kPasswordLimit + 4];
  std::memcpy(material, password, length);
  std::memcpy(material + length, nonce, 4);
  std::uint8_t request[20] = {1, 1, 0, 16};
  // Only the filled part is digested: a 6-character password gives 10 bytes with the nonce. The
  // 16-byte result lands behind the 4-byte header, whose last byte, 16, is its length.
  md5_Digest(request + 4, material, length + 4);
  pf::Wipe(material, sizeof material);
  std::uint8_t reply[4];
  {
    DevicePath path(*s->device);
    rc = dsc_TcpExchange(s->socket, request, reply, s->timing);
  }
  pf::Wipe(request, sizeof request);
  if (rc != kTransportOk) {
    CloseLogin(*s);
    return dsc_MapResult(rc);
  }
  Keep(*s, password, length, nonce);
  return kOk;
}

int dsc_SetLogin_Ex(int session, std::uint16_t user_length, const char* user, std::uint16_t hash_type,
                    std::uint16_t selector, const char* password) {
  dsc_session* s = AttachedSession(session);
  if (!s || !user || !password) return dsc_Started() ? kBadArgument : kFailed;
  const std::size_t user_text = BoundedLength(user, kUserLimit);
  const std::size_t length = BoundedLength(password, kPasswordLimit);
  // The user length may be shorter than the text, in which case only that prefix is used, but
  // never longer, so the copies below stay inside the caller's string.
  if (user_text > kUserLimit || length > kPasswordLimit || user_length > user_text) return kBadArgument;

  std::uint8_t nonce[4];
  int rc = Open(*s, nonce);
  if (rc != kTransportOk) return dsc_MapResult(rc);

  std::vector<std::uint8_t> user_field, digest;
  std::uint16_t code = 0;
  std::uint8_t material[kPasswordLimit + 4];
  std::memcpy(material, password, length);
  std::memcpy(material + length, nonce, 4);
  if (hash_type == kHashMd5 && selector <= 2) {
    user_field.assign(user, user + user_length);
    code = selector;
    // An MD5 digest fills 16 bytes; for selectors 1 and 2 the field is widened to 32 or 64 and the
    // rest stays zero.
    digest.assign(selector == 0 ? 16 : selector == 1 ? 32 : 64, 0);
    md5_Digest(digest.data(), material, length + 4);
  } else if (hash_type == kHashSha256) {
    user_field.resize(32);
    Sha256Of(user, user_length, nonce, user_field.data());
    digest.resize(32);
    Sha256Of(password, length, nonce, digest.data());
    code = 32;
  } else {
    // No digest of this kind is made (MD5 with a length code above 2
    // included): nothing is sent.
    pf::Wipe(material, sizeof material);
    CloseLogin(*s);
    return 0;
  }
  pf::Wipe(material, sizeof material);

  // The 18 fixed bytes are 14 before the user field and 4 between it and the digest. A 5-character
  // user with a 16-byte digest makes 39 bytes, and the length field then says 35, as it leaves out
  // the header.
  const std::size_t total = 18 + user_field.size() + digest.size();
  std::vector<std::uint8_t> request(total, 0);
  request[0] = kAccountCommand;
  request[1] = 1;
  PutBe16(&request[2], static_cast<std::uint16_t>(total - 4));
  request[4] = 1;
  // The account fields are little-endian, unlike the big-endian length in the header.
  auto le16 = [&](std::size_t at, std::uint16_t v) {
    request[at] = static_cast<std::uint8_t>(v);
    request[at + 1] = static_cast<std::uint8_t>(v >> 8);
  };
  le16(8, kAccountClass);
  le16(10, kAccountLogin);
  le16(12, static_cast<std::uint16_t>(user_field.size()));
  std::memcpy(&request[14], user_field.data(), user_field.size());
  const std::size_t after = 14 + user_field.size();
  le16(after, hash_type);
  le16(after + 2, code);
  std::memcpy(&request[after + 4], digest.data(), digest.size());
  pf::Wipe(digest.data(), digest.size());

  std::uint8_t reply[kAccountReplySize] = {};
  std::size_t got = 0;
  {
    DevicePath path(*s->device);
    rc = dsc_TcpExchange(s->socket, request, reply, s->timing, &got);
  }
  pf::Wipe(request.data(), request.size());
  // The count is tested before the length field is read, since a shorter reply would leave that
  // field unfilled. Every failure here, a time-out included, gives the same code.
  if (rc != kTransportOk || got < 4 || reply[1] != 1 || GetBe16(reply + 2) < 8) {
    CloseLogin(*s);
    return kUnexpectedReply;
  }
  pf::Wipe(s->user, sizeof s->user);
  std::memcpy(s->user, user, user_length);
  Keep(*s, password, length, nonce);
  return kOk;
}

int dsc_Logout(int session) {
  dsc_session* s = AttachedSession(session);
  if (!s) return dsc_Started() ? kBadArgument : kFailed;
  // A second logout ends here, because the first one left the handle invalid.
  if (s->socket == pf::kInvalidSocket) return kNotLoggedIn;
  DevicePath path(*s->device);
  CloseLogin(*s);
  return kOk;
}

}  // namespace plugins::gateway
