/*
 * Wraps one legacy callback and its login mode in an OperationCalls and runs it, setting no secure
 * callback.
 */
#include "plugins/tessvo/settings_kinds.hpp"

#include <utility>

namespace plugins::tessvo {

int LegacyOnly(const DeviceKey& key, const char* user, const char* password, LegacyLogin login,
               std::function<int(int handle)> call) {
  OperationCalls calls;
  calls.legacy_login = login;
  calls.legacy = std::move(call);
  return RunOperation(key, user, password, calls);
}

}  // namespace plugins::tessvo
