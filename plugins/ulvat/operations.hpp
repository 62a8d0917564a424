#pragma once
// The device operations shared by the C and JNI exports. Each finds the
// device by MAC text and runs in the frame; texts for the host go to the
// delivery function.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace plugins::ulvat {

using DeliverText = std::function<void(const std::string& text)>;

// Capability queries: no login, codes as the host expects them.
int WizardLevel(const char* mac, bool c_form);
int HttpsCapable(const char* mac);

// Information texts; `ip_out` (at least 16 bytes, may be null) gets a
// legacy device's address.
int GetDeviceInfo(char* ip_out, const char* mac, const char* user, const char* password, const DeliverText& deliver);
int SetArpTable(char* ip_out, const char* mac, const char* user, const char* password, const DeliverText& deliver);
int DeviceGetInfo(const char* mac, const char* user, const char* password, bool c_form, const DeliverText& deliver);

struct NetworkChange {
  std::uint32_t mode = 0;
  const char* ip = nullptr;
  const char* netmask = nullptr;
  const char* gateway = nullptr;
  const char* dns1 = nullptr;
  const char* dns2 = nullptr;
  // dll_set_network only.
  int lan = 1;
  bool whole = false;  // read the device's settings and change the chosen LAN
  std::int32_t ipv6_mode = 0;
  const char* ipv6 = nullptr;
  std::int32_t ipv6_prefix = 0;
  const char* ipv6_gateway = nullptr;
};
// The binding has checked the texts for null and the mode for range.
int ModifyNetwork(const char* mac, const char* user, const char* password, const NetworkChange& change);

struct NetworkValues {
  std::int32_t ipv4_option[2] = {};
  std::string address[2], netmask[2], gateway[2];
  std::string dns1, dns2;
  std::int32_t ipv6_option[2] = {};
  std::string ipv6[2];
  std::int32_t ipv6_prefix[2] = {};
  std::string ipv6_gateway[2];
};
int GetNetwork(const char* mac, const char* user, const char* password,
               const std::function<void(const NetworkValues&)>& deliver);
int DeviceLocate(const char* mac, const char* user, const char* password, std::int32_t option,
                 std::int32_t duration);

int ChangePassword(const char* mac, const char* user, const char* password, const char* account,
                   const char* old_password, const char* new_password, bool jni);
int VerifyPassword(const char* ip, const char* mac, const char* user, const char* password, bool c_form);

int ConfigExport(const char* mac, const char* user, const char* password, const char* path);
int ConfigExportGsd(const char* mac, const char* user, const char* password, const char* path);
int ConfigImport(const char* mac, const char* user, const char* password, const char* path, int update_network,
                 bool c_form);
int CopyConfig(const char* mac, const char* user, const char* password, const char* new_ip, const char* path);
int FirmwareUpgrade(const char* mac, const char* user, const char* password, const char* path);

// The accessible-IP list: the three row texts of the host (null: no rows)
// to the device; the five result texts delivered once.
struct AccessTexts;
using DeliverAccess = std::function<void(const AccessTexts& texts)>;
int SetAccessibleIp(const char* mac, const char* user, const char* password, std::int32_t enable,
                    std::int32_t extended, const char* enables, const char* addresses, const char* netmasks);
int GetAccessibleIp(const char* mac, const char* user, const char* password, const DeliverAccess& deliver);

// The login notification. A write uses at most 240 characters of each
// message on a legacy device (what its reads take back) and 256 on a secure
// one; a read delivers both messages in zero-filled buffers of
// kNotificationBuffer bytes.
inline constexpr std::size_t kNotificationBuffer = 241;
using DeliverNotification = std::function<void(const char* login, const char* failure)>;
int SetNotification(const char* mac, const char* user, const char* password, const char* login,
                    const char* failure);
int GetNotification(const char* mac, const char* user, const char* password, const DeliverNotification& deliver);

// The account lockout, in the order of the host's arguments; a legacy
// device takes the first three only.
struct AccountLockout {
  std::int32_t enable = 0;
  std::int32_t max_retries = 0;
  std::int32_t lockout_time = 0;
  std::int32_t reset_counter = 0;
  std::int32_t reset_period = 0;
};
// Result texts of a settings read, delivered once in their order.
using DeliverTexts = std::function<void(const std::vector<std::string>& texts)>;
int SetAccountLockout(const char* mac, const char* user, const char* password, const AccountLockout& lockout);
int GetAccountLockout(const char* mac, const char* user, const char* password, const DeliverTexts& deliver);

// The password policy, P1 to P7 of the host; the second is a legacy
// device's own switch.
struct PasswordPolicy {
  std::int32_t min_length = 0;
  std::int32_t legacy_switch = 0;
  std::int32_t digit = 0;
  std::int32_t mixed_case = 0;
  std::int32_t special = 0;
  std::int32_t lifetime = 0;
  std::int32_t lifetime_timeout = 0;
};
int SetPasswordPolicy(const char* mac, const char* user, const char* password, const PasswordPolicy& policy);
int GetPasswordPolicy(const char* mac, const char* user, const char* password, const DeliverTexts& deliver);

// The management interface: the console flags and the session values A
// and B (low 16 bits); a read delivers its thirteen texts.
int SetManagementInterface(const char* mac, const char* user, const char* password, std::uint32_t flags,
                           std::int32_t a, std::int32_t b);
int GetManagementInterface(const char* mac, const char* user, const char* password, const DeliverTexts& deliver);

// The SNMP trap destination of a legacy gateway: one receiver row and the
// trap switch (1 on, anything else off). The read needs no login and
// delivers switch, address, version and community.
int SetTrap(const char* mac, const char* user, const char* password, std::int32_t on, const char* address,
            const char* community, std::int32_t version);
int GetTrap(const char* mac, const DeliverTexts& deliver);

inline constexpr std::uint32_t kConfigBufferSize = 3072000;
inline constexpr std::uint32_t kGsdBufferSize = 1048576;

}  // namespace plugins::ulvat
