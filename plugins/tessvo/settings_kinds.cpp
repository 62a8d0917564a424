#include "plugins/tessvo/settings_kinds.hpp"

#include <cstdio>
#include <utility>

#include "plugins/secure-client/codes.hpp"
#include "plugins/secure-client/session.hpp"
#include "plugins/tessvo/lists.hpp"

namespace plugins::tessvo {

int LegacyOnly(const DeviceKey& key, const char* user, const char* password, LegacyLogin login,
               std::function<int(int handle)> call) {
  OperationCalls calls;
  calls.legacy_login = login;
  calls.legacy = std::move(call);
  return RunOperation(key, user, password, calls);
}

int SecureOnly(const DeviceKey& key, const char* user, const char* password,
               std::function<int(int session)> call) {
  int i = SecureIndex(key);
  if (i < 0) {
    std::fflush(stdout);
    return -1;
  }
  int session = -1;
  int rc = secure::sdsc_Attach(&Lists().sds_info_list[static_cast<std::size_t>(i)], &session);
  if (rc != secure::kOk) {
    Log("sdsc_Attach fail = %d\n", rc);
    std::fflush(stdout);
    return -1;
  }
  int result = -1;
  rc = sds_login(session, user, password);
  if (rc != secure::kOk) {
    Log("sdsc_login fail = %d\n", rc);
  } else {
    result = call(session);
    secure::sdsc_logout_result out{};
    secure::sdsc_logout(session, &out);
  }
  secure::sdsc_Detach(session);
  std::fflush(stdout);
  return result;
}

}  // namespace plugins::tessvo
