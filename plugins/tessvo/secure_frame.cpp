/*
 * Runs the caller's work in a logged-in session and unwinds in reverse order, undoing only the
 * steps that succeeded.
 */
#include "plugins/tessvo/secure_frame.hpp"

#include <cstdio>

#include "plugins/secure-client/session.hpp"
#include "plugins/tessvo/lists.hpp"

namespace plugins::tessvo {

int RunSecureOnly(const DeviceKey& key, const char* user, const char* password,
                  const std::function<int(int session)>& calls) {
  int result = -1;
  if (int i = SecureIndex(key); i >= 0) {
    int session = -1;
    int rc = secure::sdsc_Attach(&Lists().sds_info_list[static_cast<std::size_t>(i)], &session);
    if (rc != 1) {
      Log("sdsc_Attach fail = %d\n", rc);
    } else {
      rc = sds_login(session, user, password);
      if (rc != 1) {
        Log("sdsc_login fail = %d\n", rc);
      } else {
        // Any non-zero result becomes -1, and the logout follows either way.
        result = calls(session) == 0 ? 0 : -1;
        secure::sdsc_logout_result out{};
        secure::sdsc_logout(session, &out);
      }
      // Also reached after a failed login, since the attach had succeeded by then.
      secure::sdsc_Detach(session);
    }
  }
  std::fflush(stdout);
  return result;
}

}  // namespace plugins::tessvo
