#pragma once
// Start-up of the gateway client and its table of 512 numbered sessions, each
// holding a copy of an attached device record, its timing and login state.
#include <cstdint>
#include <span>
#include <string>

#include "plugins/gateway-protocol/device.hpp"
#include "plugins/platform/sockets.hpp"

namespace plugins::gateway {

inline constexpr int kSessionCount = 512;
inline constexpr std::size_t kLocalAddressLimit = 16;

struct dsc_session {
  std::uint32_t in_use = 0;
  dsc_device* device = nullptr;  // owned copy while in use
  platform::Socket socket = platform::kInvalidSocket;
  char user[17] = {};
  char password[17] = {};
  std::uint32_t nonce = 0;  // as received
  dsc_timing timing;
};

// The constants the devices' credential schemes need. They come from the
// settings file only; nothing of them is built in or ever printed.
struct dsc_constants {
  std::string version1_key;
  std::string version2_constant;
  std::string snmp_text_constant;
};

// Starts the client (socket library, locks, table, local addresses); the
// library calls it when it loads, and tests again once their network is
// laid out. False when the client cannot work; every call then answers as
// a failed start-up.
bool dsc_Startup();
void dsc_Shutdown();
bool dsc_Started();
// The settings variable and what was read from it at start-up.
inline constexpr const char* kSettingsVariable = "ULVAT_DRAVEL_64_SETTINGS";
const dsc_constants& dsc_Constants();

void dsc_InitSessionTable();
// 1 when at least one address was found, else 0.
int dsc_LoadLocalAddresses();
int dsc_GetLocalAddressCount();
// The address, or 0xffffffff for an index out of range.
std::uint32_t dsc_GetLocalAddress(int index);
std::span<const std::uint32_t> dsc_LocalAddresses();

int dsc_Attach(const dsc_device* device, int* session);
int dsc_Detach(int session);
int dsc_SetTimeout(int session, std::int32_t timeout_ms, std::int32_t retries);
int dsc_GetTimeout(int session, std::uint32_t* timeout_ms, std::uint32_t* retries);
int dsc_SetUpgradeTimeout(int session, std::uint32_t upgrade_timeout_ms);
int dsc_GetUpgradeTimeout(int session, std::uint32_t* upgrade_timeout_ms);
void dsc_SetSearchTimeout(std::int32_t timeout_ms, std::int32_t rounds);
dsc_timing dsc_SearchTiming();

// The attached slot of a session number, or null for a number outside
// 0..511 or a free slot.
dsc_session* AttachedSession(int session);

}  // namespace plugins::gateway
