// The SNMP trap destination of a legacy gateway: one receiver row and the
// switch that makes the gateway send traps at all.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "plugins/gateway-protocol/codes.hpp"
#include "plugins/gateway-protocol/family.hpp"
#include "plugins/gateway-protocol/operations.hpp"
#include "plugins/gateway-protocol/writes.hpp"
#include "plugins/platform/crypto.hpp"
#include "plugins/ulvat/frame.hpp"
#include "plugins/ulvat/lists.hpp"
#include "plugins/ulvat/operations.hpp"
#include "plugins/ulvat/state.hpp"

namespace plugins::ulvat {

namespace {

namespace gw = plugins::gateway;

constexpr std::size_t kRowSize = 194, kCommunityAt = 2, kCommunitySize = 32, kAddressAt = 34, kAddressSize = 128,
                      kMarkerAt = 162;
// The trap switch: a bit of the automatic-warning record's byte 4.
constexpr std::size_t kSwitchByte = 4;
constexpr std::uint8_t kSwitchBit = 0x04;

// The record's words as the bytes they travel in.
using Warnings = std::uint16_t[4];

std::uint8_t* Bytes(Warnings& w) { return reinterpret_cast<std::uint8_t*>(w); }

std::string Field(const std::uint8_t* at, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(at), strnlen(reinterpret_cast<const char*>(at), size));
}

const char* VersionText(std::uint16_t version) {
  if (version == 0) return "v1";
  if (version == 1) return "v2c";
  return "N/A";
}

}  // namespace

int SetTrap(const char* mac, const char* user, const char* password, std::int32_t on, const char* address,
            const char* community, std::int32_t version) {
  LegacyDeviceEntry* e = find_device_by_mac(mac);
  if (e == nullptr) return -1;
  std::uint8_t row[kRowSize] = {};
  const auto v = static_cast<std::uint16_t>(version);
  row[0] = static_cast<std::uint8_t>(v);
  row[1] = static_cast<std::uint8_t>(v >> 8);
  std::memcpy(row + kCommunityAt, community, strnlen(community, kCommunitySize - 1));
  std::memcpy(row + kAddressAt, address, strnlen(address, kAddressSize - 1));
  // A device of credential encryption version 2 takes the community
  // encrypted, so it does not cross the network in clear.
  row[kMarkerAt] = e->encryption_version == 2 ? 2 : 0;
  int result = LegacyFrame(*e, user, password, true, [&](int session) {
    int r = check_result(gw::dsc_SetTrap(session, 1, row));
    // The switch is written whatever the row write gave.
    Warnings w = {};
    if (check_result(gw::dsc_GetAutoWarning(session, w)) != 0) return -1;
    if (on == 1) {
      Bytes(w)[kSwitchByte] |= kSwitchBit;
    } else {
      Bytes(w)[kSwitchByte] &= static_cast<std::uint8_t>(~kSwitchBit);
    }
    if (check_result(gw::dsc_SetAutoWarning(session, w)) != 0) r = -1;
    return r;
  });
  plugins::platform::Wipe(row, sizeof row);
  return result;
}

int GetTrap(const char* mac, const DeliverTexts& deliver) {
  LegacyDeviceEntry* e = find_device_by_mac(mac);
  if (e == nullptr) return -1;
  std::uint8_t row[kRowSize] = {};
  std::uint16_t count = 0;
  Warnings w = {};
  if (LegacyFrame(*e, nullptr, nullptr, false, [&](int session) {
        if (check_result(gw::dsc_GetTrap(session, 1, &count, row)) != 0) return -1;
        return check_result(gw::dsc_GetAutoWarning(session, w));
      }) != 0 ||
      count == 0) {
    plugins::platform::Wipe(row, sizeof row);
    return -1;
  }
  std::vector<std::string> texts = {(Bytes(w)[kSwitchByte] & kSwitchBit) != 0 ? "Enable" : "Disable",
                                    Field(row + kAddressAt, kAddressSize),
                                    VersionText(static_cast<std::uint16_t>(row[0] | row[1] << 8)),
                                    Field(row + kCommunityAt, kCommunitySize)};
  plugins::platform::Wipe(row, sizeof row);
  deliver(texts);
  return 0;
}

}  // namespace plugins::ulvat
