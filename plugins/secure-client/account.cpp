/*
 * Turns calls on a session number into JSON requests to the device and copies the replies into
 * fixed-size result structs. Each request function looks up the session, refuses null arguments,
 * zeroes the caller's result and hands an Endpoint to sdsc_RunEndpoint together with the result's
 * error fields. The reply text is read only after kOk. sdsc_ChangePassword ties the parts
 * together: it fetches the policy, tests the new password locally and sends the change only when
 * that test passes.
 */
#include "plugins/secure-client/account.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "plugins/platform/crypto.hpp"
#include "plugins/secure-client/codes.hpp"
#include "plugins/secure-client/endpoint.hpp"
#include "plugins/secure-client/json.hpp"

namespace plugins::secure {
namespace {

// An element that cannot be read leaves out[i] as it was, so the caller must have zeroed the array
// first.
void ReadLeds(const char* text, const char* path, std::int32_t (&out)[3]) {
  for (int i = 0; i < 3; ++i) {
    double value = 0;
    if (sdsc_JsonGetArrayNumber(text, path, i, &value) == 1) {
      // Converting a double outside the int32 range is undefined, so the value is clamped before
      // the cast: 3e9 becomes 2147483647, and 2.9 is cut to 2. NaN has no integer value and
      // becomes 0.
      value = std::trunc(std::clamp(value, -2147483648.0, 2147483647.0));
      out[i] = std::isnan(value) ? 0 : static_cast<std::int32_t>(value);
    }
  }
}

// Shared by the get and the set call, whose replies have the same layout under "data.". The
// request body built in sdsc_SetPasswordPolicy uses the same names without that prefix.
void ReadPolicy(const char* text, sdsc_password_policy* policy) {
  sdsc_JsonGetInt(text, "data.strength.password_min_len", &policy->min_length);
  sdsc_JsonGetBool(text, "data.strength.enable_one_digit", &policy->one_digit);
  sdsc_JsonGetBool(text, "data.strength.enable_mixed_case_letters", &policy->mixed_case);
  sdsc_JsonGetBool(text, "data.strength.enable_special_character", &policy->special_character);
  sdsc_JsonGetBool(text, "data.lifetime.enable_lifetime", &policy->lifetime_enabled);
  sdsc_JsonGetInt(text, "data.lifetime.lifetime_timeout", &policy->lifetime_timeout);
}

}  // namespace

int sdsc_GetSystemInformation(int session, sdsc_system_info* info) {
  sdsc_session* s = sdsc_Session(session);
  if (info == nullptr || s == nullptr) return kBadArgument;
  // Zeroed only after the argument checks, so a bad session leaves *info untouched, while a failed
  // request leaves zeros around the error fields.
  std::memset(info, 0, sizeof *info);
  Endpoint endpoint;
  endpoint.path = "/system/info";
  EndpointReply reply;
  int code = sdsc_RunEndpoint(*s, endpoint, reply, 4096, &info->error_code, info->error_message);
  if (code != kOk) return code;
  const char* text = reply.text.c_str();
  sdsc_JsonGetString(text, "data.model_name", sizeof info->model_name, info->model_name);
  sdsc_JsonGetString(text, "data.serial_number", sizeof info->serial_number, info->serial_number);
  sdsc_JsonGetString(text, "data.firmware_version", sizeof info->firmware_version, info->firmware_version);
  sdsc_JsonGetString(text, "data.up_time", sizeof info->up_time, info->up_time);
  sdsc_JsonGetString(text, "data.ip", sizeof info->address, info->address);
  sdsc_JsonGetString(text, "data.mac", sizeof info->mac, info->mac);
  ReadLeds(text, "data.system_led", info->system_led);
  ReadLeds(text, "data.port_led", info->port_led);
  sdsc_JsonGetInt(text, "data.sd_card", &info->sd_card);
  return kOk;
}

int sdsc_GetPasswordPolicy(int session, sdsc_password_policy* policy) {
  sdsc_session* s = sdsc_Session(session);
  if (policy == nullptr || s == nullptr) return kBadArgument;
  std::memset(policy, 0, sizeof *policy);
  Endpoint endpoint;
  endpoint.path = "/account-mgmt/password-policy";
  EndpointReply reply;
  int code = sdsc_RunEndpoint(*s, endpoint, reply, 4096, &policy->error_code, policy->error_message);
  // On failure the policy fields stay zero, which would read as a policy without rules; callers
  // must look at the code first.
  if (code == kOk) ReadPolicy(reply.text.c_str(), policy);
  return code;
}

int sdsc_SetPasswordPolicy(int session, const sdsc_password_policy* input, sdsc_password_policy* policy) {
  sdsc_session* s = sdsc_Session(session);
  if (policy == nullptr || s == nullptr || input == nullptr) return kBadArgument;
  // Input and policy may be the same object. The copy is taken before the memset, which would
  // otherwise wipe the values to be sent.
  sdsc_password_policy copy = *input;
  std::memset(policy, 0, sizeof *policy);
  char body[4096] = {};
  sdsc_JsonDotSetNumber(body, sizeof body, "strength.password_min_len", copy.min_length);
  sdsc_JsonDotSetBool(body, sizeof body, "strength.enable_one_digit", copy.one_digit);
  sdsc_JsonDotSetBool(body, sizeof body, "strength.enable_mixed_case_letters", copy.mixed_case);
  sdsc_JsonDotSetBool(body, sizeof body, "strength.enable_special_character", copy.special_character);
  sdsc_JsonDotSetBool(body, sizeof body, "lifetime.enable_lifetime", copy.lifetime_enabled);
  sdsc_JsonDotSetNumber(body, sizeof body, "lifetime.lifetime_timeout", copy.lifetime_timeout);
  Endpoint endpoint;
  endpoint.method = kPatch;
  endpoint.path = "/account-mgmt/password-policy";
  endpoint.body = body;
  endpoint.token = true;
  EndpointReply reply;
  int code = sdsc_RunEndpoint(*s, endpoint, reply, 4096, &policy->error_code, policy->error_message);
  // The result is filled from the device's reply, not from the input, so the caller sees the
  // policy as the device reports it.
  if (code == kOk) ReadPolicy(reply.text.c_str(), policy);
  return code;
}

int sdsc_SetMyPassword(int session, const sdsc_password_change* change, sdsc_account_info* account) {
  sdsc_session* s = sdsc_Session(session);
  if (account == nullptr || s == nullptr || change == nullptr) return kBadArgument;
  std::memset(account, 0, sizeof *account);
  std::string body(4096, '\0');
  // A versioned device is sent the passwords themselves, any other device their digests. The JSON
  // names are the same in both cases.
  if (IsVersioned(*s->device)) {
    sdsc_JsonSetString(body.data(), body.size(), "current_password", 256, change->current_password);
    sdsc_JsonSetString(body.data(), body.size(), "new_password", 256, change->new_password);
  } else {
    char digest[65];
    sdsc_PasswordDigest(change->current_password, digest);
    sdsc_JsonSetString(body.data(), body.size(), "current_password", 64, digest);
    // The buffer is used again once the first digest has gone into the body, so a single wipe at
    // the end covers it.
    sdsc_PasswordDigest(change->new_password, digest);
    sdsc_JsonSetString(body.data(), body.size(), "new_password", 64, digest);
    platform::Wipe(digest, sizeof digest);
  }
  Endpoint endpoint;
  endpoint.method = kPatch;
  endpoint.path = "/account-mgmt/my-account/password";
  // The endpoint only points into body, so body must stay alive and unchanged until
  // sdsc_RunEndpoint has returned.
  endpoint.body = body.c_str();
  endpoint.token = true;
  EndpointReply reply;
  int code = sdsc_RunEndpoint(*s, endpoint, reply, 4096, &account->error_code, account->error_message);
  // The body holds the passwords or their digests. It is wiped before the code is looked at, so
  // that a failed request clears it too.
  platform::Wipe(body.data(), body.size());
  if (code != kOk) return code;
  const char* text = reply.text.c_str();
  sdsc_JsonGetInt(text, "data.id", &account->id);
  sdsc_JsonGetString(text, "data.name", sizeof account->name, account->name);
  sdsc_JsonGetBool(text, "data.is_active", &account->active);
  sdsc_JsonGetInt(text, "data.group_id", &account->group_id);
  sdsc_JsonGetString(text, "data.created_time", sizeof account->created_time, account->created_time);
  sdsc_JsonGetString(text, "data.login_time", sizeof account->login_time, account->login_time);
  sdsc_JsonGetString(text, "data.change_password_time", sizeof account->password_change_time,
                     account->password_change_time);
  return kOk;
}

// The rules are tested in a fixed order and the first one broken decides the result, so a password
// that is both too short and without a digit gives 1. A null password counts as empty; policy must
// not be null.
int sdsc_CheckPasswordRules(const char* password, const sdsc_password_policy* policy) {
  const char* text = password == nullptr ? "" : password;
  std::size_t length = strnlen(text, 256);
  // The length counts bytes, at most 256. It is compared as a signed number, so a negative minimum
  // passes every password instead of turning into a huge one.
  if (static_cast<std::int64_t>(length) < policy->min_length) return 1;
  bool upper = false, lower = false, digit = false, special = false;
  static constexpr char kSpecial[] = "~!@#$%^&*-_|;:,.<>[]{}()";
  for (std::size_t i = 0; i < length; ++i) {
    char c = text[i];
    upper |= c >= 'A' && c <= 'Z';
    lower |= c >= 'a' && c <= 'z';
    digit |= c >= '0' && c <= '9';
    // strchr would also find the terminator of kSpecial, but strnlen stopped before any zero byte,
    // so c is never zero here.
    special |= std::strchr(kSpecial, c) != nullptr;
  }
  if (policy->mixed_case != 0 && !(upper && lower)) return 2;
  if (policy->one_digit != 0 && !digit) return 3;
  if (policy->special_character != 0 && !special) return 4;
  return 0;
}

// The change is taken by value, so the wipe at the end clears this function's copy and not the
// caller's struct. When the policy cannot be fetched, that request's code is returned and *account
// stays zeroed.
int sdsc_ChangePassword(int session, sdsc_password_change change, sdsc_account_info* account) {
  if (account == nullptr) return kBadArgument;
  std::memset(account, 0, sizeof *account);
  sdsc_password_policy policy{};
  int code = sdsc_GetPasswordPolicy(session, &policy);
  if (code == kOk) {
    // A refused password yields the same kBadArgument as a null pointer. A caller who needs the
    // broken rule has to call sdsc_CheckPasswordRules itself.
    code = sdsc_CheckPasswordRules(change.new_password, &policy) == 0 ? sdsc_SetMyPassword(session, &change, account)
                                                                       : kBadArgument;
  }
  platform::Wipe(&change, sizeof change);
  return code;
}

}  // namespace plugins::secure
