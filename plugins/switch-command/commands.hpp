#pragma once
// Change password (0x15, then save 0x0C), set network (0x22) and the login
// check.
#include <cstdint>

#include "plugins/platform/sockets.hpp"
#include "plugins/switch-command/device.hpp"

namespace plugins::zorv {

struct NetworkSettings {
  char ip[16];
  char netmask[16];
  char gateway[16];
  char dns1[16];
  char dns2[16];
  std::int32_t ipflag;
};

// The 41-byte record of a password change at tick `t`.
void BuildPasswordRecord(const char* old_password, const char* new_password, std::uint16_t serial,
                         std::uint32_t t, std::uint8_t record[41]);
void BuildNetworkRequest(const NetworkSettings& settings, std::uint8_t request[27]);

int cmd_change_password(const zorv_odsk_dev* dev, const char* address, const char* user, const char* old_password,
                        const char* new_password);
// 0, -1, 1 (the switch aborted or reset the connection in place of a reply)
// or a positive socket error number.
int cmd_set_network(const char* address, const char* user, const char* password, const NetworkSettings& settings);

// Reply checks on a connection (exposed for the fuzz target): a two-byte
// reply of `code` with the failure texts of command `name`, and the
// set-network reply with its results above.
int CheckReply(platform::Socket s, std::uint8_t code, int wait_ms, const char* name, bool print_ret);
int SetNetworkReply(platform::Socket s);

int device_change_password(const zorv_odsk_dev* dev, const char* user, const char* old_password,
                           const char* new_password);
int device_set_network(const zorv_odsk_dev* dev, const char* user, const char* password,
                       const NetworkSettings& settings);
int verify_device_password(const zorv_odsk_dev* dev, const char* user, const char* password);

}  // namespace plugins::zorv
