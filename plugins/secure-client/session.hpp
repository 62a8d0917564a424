#pragma once
// Start-up of the secure client, its session table, the api-info request and
// the resolution of a record's API path, login, logout and the login page.
#include <cstdint>
#include <memory>
#include <string>

#include "plugins/secure-client/device.hpp"

namespace plugins::secure {

inline constexpr int kSessionCount = 512;

struct sdsc_session {
  std::uint32_t in_use = 0;
  std::unique_ptr<sdsc_device> device;
  char token[65] = {};
};

struct sdsc_api_info {
  char current_version[40];
  char available_versions[64][40];
  char deprecated_versions[64][40];
  char config_protocol[40];
  char product_type[40];
  char model_name[40];
  char lan1_ipv4[40];
  char lan1_mac[40];
  char lan2_ipv4[40];
  char lan2_mac[40];
  char lan1_ipv6[40];
  char lan2_ipv6[40];
};

struct sdsc_credentials {
  char account_name[33];
  char account_password[257];
};

struct sdsc_login_result {
  std::int32_t account_id;
  char account_name[33];
  std::uint8_t lifetime_expired;
  std::uint8_t password_changed_by_me;
  std::uint8_t authenticated_by_remote;
  char changed_password_time[33];
  char successful_login_time[33];
  char failure_login_times[3][33];
  char last_login_time[33];
  char last_login_address[41];
  struct {
    char time[33];
    char address[41];
  } failed_logins[3];
  std::int32_t op_mode_permission;
  std::int32_t permissions[7];
  std::int32_t group_id;
  char group_name[33];
  std::int32_t error_code;
  char error_message[257];
  char login_failure_message[257];
  std::uint8_t max_sessions_reached;
};

struct sdsc_login_page {
  std::uint8_t set_default_account;
  char login_message[257];
  char login_failure_message[257];
  char server_name[129];
  std::uint8_t max_sessions_reached;
  std::int32_t password_min_length;
  std::uint8_t one_digit;
  std::uint8_t mixed_case;
  std::uint8_t special_character;
  std::uint8_t lifetime_enabled;
  std::int32_t lifetime_timeout;
};

struct sdsc_logout_result {
  char message[257];
  std::int32_t error_code;
  char error_message[257];
};

int sdsc_Init();

// Message boxes of the secure client, through the platform's sink. The box
// type is the Windows one (MB_ICONERROR 0x10, MB_ICONWARNING 0x30, else
// information); the answer is OK (1). While the switch is on, nothing is
// shown and the answer is 1 at once. sdsc_Init sets the switch: on when the
// process has no interactive desktop.
inline constexpr unsigned kBoxOk = 0x00;
inline constexpr unsigned kBoxIconInformation = 0x40;
int sdsc_ShowMessage(void* owner, const char* text, const char* caption, unsigned box_type);
bool sdsc_MessageBoxSwitch();
void sdsc_SetMessageBoxSwitch(bool on);
int sdsc_Attach(const sdsc_device* device, int* slot);
int sdsc_Detach(int slot);
// The attached slot of an index, or null.
sdsc_session* sdsc_Session(int slot);

// `no_lock` skips the request lock (the probes of the address-list search);
// `full` also reads the deviceInfo fields that only the probes use.
int sdsc_GetApiInfo(const char* address, sdsc_api_info* info, int no_lock = 0, bool full = false);
// A path from api-info that is no plain URL path (see sdsc_ApiPathUsable)
// is not taken: the path stays "mdns" and the result is -1.
int sdsc_ResolveApiPath(sdsc_device* device);
// Whether a device's version text and config protocol make an API path that
// can go between the address and an endpoint: "/" first, then only letters,
// digits and "/-._~", and no "..". Anything else ("@host", "?", "#", line
// breaks) would let the device steer the URL elsewhere.
bool sdsc_ApiPathUsable(const char* path);

int sdsc_login(int slot, const sdsc_credentials* credentials, sdsc_login_result* result);
int sdsc_logout(int slot, sdsc_logout_result* result);
int sdsc_GetLoginInfo(int slot, sdsc_login_page* page);

// The 64 upper-case hexadecimal digits of SHA-256 over the text (at most
// 256 characters).
void sdsc_PasswordDigest(const char* password, char out[65]);

// An IPv4 address (network byte order) of a dotted text; 0 for an empty or
// malformed one.
std::uint32_t ParseAddress(const char* text);
// The dotted text of an IPv4 address in network byte order.
std::string AddressText(std::uint32_t address);

// Temporary neighbour entry and host route to the record's LAN 1 address.
void sdsc_AddTemporaryPath(const sdsc_device& device);
void sdsc_RemoveTemporaryPath(const sdsc_device& device);

}  // namespace plugins::secure
