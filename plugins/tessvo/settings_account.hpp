#pragma once
// Account security settings of a device: the two login notification texts
// and the password policy (legacy devices only) and the account lockout
// (both kinds). Results are 0 or -1.
#include <cstdint>

#include "plugins/tessvo/frame.hpp"

namespace plugins::tessvo {

// Room of each notification buffer, in characters.
constexpr std::uint16_t kNotificationCapacity = 250;

int setLoginNotification(const DeviceKey& key, const char* user, const char* password, const char* first,
                         const char* second);
// Writes at most kNotificationCapacity bytes into each buffer and no
// terminator: the caller zeroes one byte more than that.
int getLoginNotification(const DeviceKey& key, const char* user, const char* password, char* first,
                         char* second);
// Flags: bit k is the policy switch k + 1 (k = 0 to 3).
int getPasswordPolicy(const DeviceKey& key, const char* user, const char* password, std::int32_t* minimum,
                      std::int32_t* flags);
int setPasswordPolicy(const DeviceKey& key, const char* user, const char* password, std::int32_t minimum,
                      std::int32_t flags);
// Outputs in order: lockout enabled, retry limit, lockout time, reset-counter
// enabled, reset period. Legacy devices fill only the first three.
int getAccountLockout(const DeviceKey& key, const char* user, const char* password, std::int32_t out[5]);
int setAccountLockout(const DeviceKey& key, const char* user, const char* password, std::int32_t enabled,
                      std::int32_t retries, std::int32_t lockout_time, std::int32_t reset_enabled,
                      std::int32_t reset_period);

}  // namespace plugins::tessvo
