/*
 * Opens a session to a legacy or secure device, logs in, passes the session number to the caller's
 * function and releases the session again. Both frames turn a failing step into -1 and still
 * detach once the attach has succeeded. The legacy frame can run without a login and ends a login
 * with a logout, while the secure frame logs in each time and has no logout step. The session
 * number is valid only until the frame returns, so the function must not keep it.
 */
#include "plugins/ulvat/frame.hpp"

#include <cstdio>
#include <cstring>

#include "plugins/gateway-protocol/codes.hpp"
#include "plugins/gateway-protocol/login.hpp"
#include "plugins/gateway-protocol/session.hpp"
#include "plugins/secure-client/session.hpp"
#include "plugins/ulvat/settings.hpp"
#include "plugins/ulvat/state.hpp"

namespace plugins::ulvat {

namespace gw = plugins::gateway;

int AttachLegacy(LegacyDeviceEntry& e, int* session) {
  int result = gw::dsc_Attach(&e.device, session);
  // One value of 0 or more is enough to pass both on, so the other may go out negative. With both
  // negative the session keeps the timing it was attached with.
  if (result == gw::kOk && (Settings().session_timeout_ms >= 0 || Settings().session_retries >= 0)) {
    gw::dsc_SetTimeout(*session, Settings().session_timeout_ms, Settings().session_retries);
  }
  return result;
}

int login_device(int session, const LegacyDeviceEntry& e, const char* user, const char* password) {
  if (user == nullptr || password == nullptr) return gw::kBadArgument;
  auto length = static_cast<std::uint16_t>(strnlen(user, 0xffff));
  if (e.encryption_version == 2) {
    int result = gw::dsc_SetLogin_Ex(session, length, user, gw::kHashSha256, 0, password);
    check_result(result);
    return result;
  }
  int result = gw::dsc_SetLogin_Ex(session, length, user, gw::kHashMd5, 0, password);
  // This fallback is not reached with encryption version 2, which returns the SHA-256 result as it
  // is.
  if (check_result(result) == 0) return result;
  // Devices without accounts know only the password of "admin".
  if (std::strcmp(user, "admin") == 0) return gw::dsc_Login(session, password);
  return gw::kFailed;
}

int login_secure_device(int session, const char* user, const char* password) {
  secure::sdsc_credentials credentials{};
  // A null user or password becomes an empty text here, whereas login_device refuses it; longer
  // texts are cut to the field.
  std::snprintf(credentials.account_name, sizeof credentials.account_name, "%s", user ? user : "");
  std::snprintf(credentials.account_password, sizeof credentials.account_password, "%s", password ? password : "");
  secure::sdsc_login_result reply{};
  int result = secure::sdsc_login(session, &credentials, &reply);
  std::memset(&credentials, 0, sizeof credentials);
  return result;
}

int LegacyFrame(LegacyDeviceEntry& e, const char* user, const char* password, bool login,
                const SessionCalls& calls) {
  int session = -1;
  if (check_result(AttachLegacy(e, &session)) != 0) return -1;
  int result = 0;
  if (login && check_result(login_device(session, e, user, password)) != 0) {
    result = -1;
  } else if (calls(session) != 0) {
    result = -1;
  }
  if (login && check_result(gw::dsc_Logout(session)) != 0) result = -1;
  if (check_result(gw::dsc_Detach(session)) != 0) result = -1;
  return result;
}

int SecureFrame(SecureDeviceEntry& e, const char* user, const char* password, const SessionCalls& calls) {
  int session = -1;
  if (check_result(secure::sdsc_Attach(&e.record, &session)) != 0) return -1;
  int result = 0;
  if (check_result(login_secure_device(session, user, password)) != 0 || calls(session) != 0) result = -1;
  if (check_result(secure::sdsc_Detach(session)) != 0) result = -1;
  return result;
}

}  // namespace plugins::ulvat
