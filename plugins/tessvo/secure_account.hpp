#pragma once
// Account and identity settings of secure devices: the password policy, the
// two login messages, the login-session limits, and the device's name and
// description. Writes send the host's values alone (nothing is read first);
// reads give the host the reply's fields and nothing on failure. Results
// are 0 or -1.
#include <cstddef>
#include <cstdint>

#include "plugins/tessvo/frame.hpp"

namespace plugins::tessvo {

// Longest texts each way, in bytes.
constexpr std::size_t kLoginMessageMax = 256;
constexpr std::size_t kSystemNameMax = 40;
constexpr std::size_t kDescriptionMax = 128;

// Policy values in order: minimum length, one digit, mixed case, special
// character, lifetime enabled, lifetime.
int setPasswordPolicyG2(const DeviceKey& key, const char* user, const char* password,
                        const std::int32_t in[6]);
int getPasswordPolicyG2(const DeviceKey& key, const char* user, const char* password, std::int32_t out[6]);
int setLoginNotification_G2(const DeviceKey& key, const char* user, const char* password, const char* message,
                            const char* failure_message);
// Each buffer takes kLoginMessageMax bytes and a terminator.
int getLoginNotification_G2(const DeviceKey& key, const char* user, const char* password, char* message,
                            char* failure_message);
int setSessionControl_G2(const DeviceKey& key, const char* user, const char* password, std::int32_t max_users,
                         std::int32_t logout_time);
int getSessionControl_G2(const DeviceKey& key, const char* user, const char* password,
                         std::int32_t* max_users, std::int32_t* logout_time);
int setSystemInfo_G2(const DeviceKey& key, const char* user, const char* password, const char* name,
                     const char* description);
// The name buffer takes kSystemNameMax bytes and a terminator, the
// description kDescriptionMax and a terminator.
int getSystemInfo_G2(const DeviceKey& key, const char* user, const char* password, char* name,
                     char* description);

}  // namespace plugins::tessvo
