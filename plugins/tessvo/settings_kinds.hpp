#pragma once
// Settings operations that serve legacy devices only: they look only in the
// legacy list, so a device listed only in the secure list gives -1 with no
// client call. The secure-only ones call RunSecureOperation directly.
#include <functional>

#include "plugins/tessvo/frame.hpp"

namespace plugins::tessvo {

// A legacy device, logged in as `login` says.
int LegacyOnly(const DeviceKey& key, const char* user, const char* password, LegacyLogin login,
               std::function<int(int handle)> call);

}  // namespace plugins::tessvo
