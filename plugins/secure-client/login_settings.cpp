/*
 * Reads and writes the login texts, the lockout policy and the session limits of a device through
 * one shared routine. Each public call gives Exchange a URL path, an optional JSON body and the
 * reader for its record. Exchange finds the session, runs the request and, on kOk, lets the reader
 * fill the record. The set calls therefore report what the device answered, not what was sent.
 */
#include "plugins/secure-client/login_settings.hpp"

#include <cstring>

#include "plugins/secure-client/codes.hpp"
#include "plugins/secure-client/endpoint.hpp"
#include "plugins/secure-client/json.hpp"

namespace plugins::secure {
namespace {

// One read or write of the three setting pairs: `body` is null for a read.
template <typename Record, typename Read>
int Exchange(int session, const char* path, const char* body, Record* out, Read read) {
  sdsc_session* s = sdsc_Session(session);
  if (out == nullptr || s == nullptr) return kBadArgument;
  // Cleared before the request, so after a failure the settings read as zero and only the error
  // fields can hold something. Record must be a plain struct for this.
  std::memset(out, 0, sizeof *out);
  Endpoint endpoint;
  endpoint.path = path;
  // A read keeps the method and token that Endpoint starts with; a write always asks for the
  // token.
  if (body != nullptr) {
    endpoint.method = kPatch;
    endpoint.body = body;
    endpoint.token = true;
  }
  EndpointReply reply;
  int code = sdsc_RunEndpoint(*s, endpoint, reply, 4096, &out->error_code, out->error_message);
  if (code == kOk) read(reply.text.c_str(), out);
  return code;
}

void ReadMessage(const char* text, sdsc_login_message* out) {
  sdsc_JsonGetString(text, "data.login_message", sizeof out->login_message, out->login_message);
  sdsc_JsonGetString(text, "data.login_failure_message", sizeof out->login_failure_message,
                     out->login_failure_message);
}

void ReadLockout(const char* text, sdsc_lockout_policy* out) {
  sdsc_JsonGetBool(text, "data.enable_lockout", &out->enable_lockout);
  sdsc_JsonGetInt(text, "data.max_retry_times", &out->max_retry_times);
  sdsc_JsonGetBool(text, "data.enable_reset_counter", &out->enable_reset_counter);
  sdsc_JsonGetInt(text, "data.reset_failure_period", &out->reset_failure_period);
  sdsc_JsonGetInt(text, "data.lockout_time", &out->lockout_time);
}

void ReadSession(const char* text, sdsc_login_session* out) {
  sdsc_JsonGetInt(text, "data.max_login_user", &out->max_login_user);
  sdsc_JsonGetInt(text, "data.auto_logout_time", &out->auto_logout_time);
}

constexpr char kMessage[] = "/rest-server/login-message";
constexpr char kLockout[] = "/rest-server/lockout-policy";
constexpr char kSession[] = "/rest-server/login-session";

}  // namespace

int sdsc_GetLoginMsgSetting(int session, sdsc_login_message* out) {
  return Exchange(session, kMessage, nullptr, out, ReadMessage);
}

// The input is a copy and the body is finished before Exchange clears *out, so a caller may pass
// the same record for both. The limit of 256 matches the 257-byte fields less their terminator.
int sdsc_SetLoginMsgSetting(int session, sdsc_login_message input, sdsc_login_message* out) {
  char body[4096] = {};
  sdsc_JsonSetString(body, sizeof body, "login_message", 256, input.login_message);
  sdsc_JsonSetString(body, sizeof body, "login_failure_message", 256, input.login_failure_message);
  return Exchange(session, kMessage, body, out, ReadMessage);
}

int sdsc_GetLockoutPolicy(int session, sdsc_lockout_policy* out) {
  return Exchange(session, kLockout, nullptr, out, ReadLockout);
}

// All five settings go out on each write. To change lockout_time alone, read the policy first and
// edit that record, since a field left at 0 is sent as 0.
int sdsc_SetLockoutPolicy(int session, sdsc_lockout_policy input, sdsc_lockout_policy* out) {
  char body[4096] = {};
  sdsc_JsonSetBool(body, sizeof body, "enable_lockout", input.enable_lockout);
  sdsc_JsonSetNumber(body, sizeof body, "max_retry_times", input.max_retry_times);
  sdsc_JsonSetBool(body, sizeof body, "enable_reset_counter", input.enable_reset_counter);
  sdsc_JsonSetNumber(body, sizeof body, "reset_failure_period", input.reset_failure_period);
  sdsc_JsonSetNumber(body, sizeof body, "lockout_time", input.lockout_time);
  return Exchange(session, kLockout, body, out, ReadLockout);
}

int sdsc_GetLoginSession(int session, sdsc_login_session* out) {
  return Exchange(session, kSession, nullptr, out, ReadSession);
}

int sdsc_SetLoginSession(int session, sdsc_login_session input, sdsc_login_session* out) {
  char body[256] = {};
  sdsc_JsonSetNumber(body, sizeof body, "max_login_user", input.max_login_user);
  sdsc_JsonSetNumber(body, sizeof body, "auto_logout_time", input.auto_logout_time);
  return Exchange(session, kSession, body, out, ReadSession);
}

}  // namespace plugins::secure
