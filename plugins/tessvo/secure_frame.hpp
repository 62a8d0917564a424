#pragma once
// The frame of the operations that exist for secure devices only: the key is
// looked up in the secure list alone (a device known only as a legacy one
// gives -1), then attach, login with the host's credentials, the calls,
// logout and detach.
#include <functional>

#include "plugins/tessvo/frame.hpp"

namespace plugins::tessvo {

// 0, or -1 when the device is not in the secure list, the attach or login
// fails, or `calls` does not return 0.
int RunSecureOnly(const DeviceKey& key, const char* user, const char* password,
                  const std::function<int(int session)>& calls);

}  // namespace plugins::tessvo
