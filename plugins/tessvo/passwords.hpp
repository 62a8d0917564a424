#pragma once
// Whether the host's credentials open a login on a device, and the change
// of the password of the account it logs in with. Results are 0 or -1;
// passwords never reach any output.
#include "plugins/tessvo/frame.hpp"

namespace plugins::tessvo {

// Legacy devices: the password-only login, whatever their level.
int verify_password(const DeviceKey& key, const char* user, const char* password);
// Legacy devices: the account login, whatever their level.
int verify_password_ex(const DeviceKey& key, const char* user, const char* password);
int change_password(const DeviceKey& key, const char* user, const char* password, const char* fresh);

}  // namespace plugins::tessvo
