#pragma once
// Settings operations that serve one device kind only: each looks only in
// the list of its kind, so a device listed only in the other list gives -1
// with no client call.
#include <functional>

#include "plugins/tessvo/frame.hpp"

namespace plugins::tessvo {

// A legacy device, logged in as `login` says.
int LegacyOnly(const DeviceKey& key, const char* user, const char* password, LegacyLogin login,
               std::function<int(int handle)> call);
// A secure device, logged in with the host's credentials. A device that is
// also in the legacy list is still taken from the secure list.
int SecureOnly(const DeviceKey& key, const char* user, const char* password,
               std::function<int(int session)> call);

}  // namespace plugins::tessvo
