#pragma once
// Identity and state of a secure device, its password policy and the
// logged-in account's own password.
#include <cstdint>

namespace plugins::secure {

struct sdsc_system_info {
  char model_name[41];
  char serial_number[14];
  char firmware_version[41];
  char up_time[41];
  char address[41];
  char mac[18];
  std::int32_t system_led[3];
  std::int32_t port_led[3];
  std::int32_t sd_card;
  std::int32_t error_code;
  char error_message[257];
};

struct sdsc_password_policy {
  std::int32_t min_length;
  std::uint8_t one_digit;
  std::uint8_t mixed_case;
  std::uint8_t special_character;
  std::uint8_t lifetime_enabled;
  std::int32_t lifetime_timeout;
  std::int32_t error_code;
  char error_message[257];
};

struct sdsc_password_change {
  char current_password[257];
  char new_password[257];
};

struct sdsc_account_info {
  std::int32_t id;
  char name[33];
  std::uint8_t active;
  std::int32_t group_id;
  char created_time[33];
  char login_time[33];
  char password_change_time[33];
  std::int32_t error_code;
  char error_message[257];
};

int sdsc_GetSystemInformation(int session, sdsc_system_info* info);
int sdsc_GetPasswordPolicy(int session, sdsc_password_policy* policy);
int sdsc_SetPasswordPolicy(int session, const sdsc_password_policy* input, sdsc_password_policy* policy);
int sdsc_SetMyPassword(int session, const sdsc_password_change* change, sdsc_account_info* account);
// 0 the password passes; 1 too short; 2 no upper- or no lower-case letter;
// 3 no digit; 4 no special character (each only when the policy asks).
int sdsc_CheckPasswordRules(const char* password, const sdsc_password_policy* policy);
// Reads the policy, checks the new password locally (-6 when refused, and
// nothing is sent), then changes it.
int sdsc_ChangePassword(int session, sdsc_password_change change, sdsc_account_info* account);

}  // namespace plugins::secure
