// The management interface: which management services are on and the
// limits of login sessions, on both gateway generations.
#include <cstdint>
#include <string>
#include <vector>

#include "plugins/gateway-protocol/codes.hpp"
#include "plugins/gateway-protocol/family.hpp"
#include "plugins/gateway-protocol/operations.hpp"
#include "plugins/gateway-protocol/writes.hpp"
#include "plugins/secure-client/codes.hpp"
#include "plugins/secure-client/login_settings.hpp"
#include "plugins/secure-client/services.hpp"
#include "plugins/ulvat/frame.hpp"
#include "plugins/ulvat/lists.hpp"
#include "plugins/ulvat/operations.hpp"
#include "plugins/ulvat/state.hpp"

namespace plugins::ulvat {

namespace {

namespace gw = plugins::gateway;
namespace sc = plugins::secure;

// The session record holds A and B as two 16-bit values; the client takes
// the count of values as its type, so both travel with 2 (1 would drop B).
constexpr std::uint16_t kSessionValues = 2;

// Each service is one bit, so a caller combines them: 0x111 means HTTP, HTTPS and ping. The
// second, third and sixth legacy bits have no row in kServiceBits; a secure device therefore
// ignores them on a write and shows them as "Disable" on a read.
constexpr std::uint32_t kHttp = 0x1, kLegacySecond = 0x2, kLegacyThird = 0x4, kResetButton = 0x8, kHttps = 0x10,
                        kLegacySixth = 0x20, kCommandService = 0x40, kPing = 0x100, kSnmpAgent = 0x200,
                        kLldp = 0x400, kSdCard = 0x800;

// The switches the flags name, each with its field of the service record.
struct ServiceBit {
  // A pointer to member lets one table serve both directions, turning flags into fields for a
  // write and fields into flags for a read.
  std::uint32_t bit;
  std::int32_t sc::sdsc_system_service::*field;
};
// Each row carries its own bit, so the order of rows does not matter. A new secure service needs a
// row here to be written and read, and a place in Texts to be shown.
constexpr ServiceBit kServiceBits[] = {
    {kHttp, &sc::sdsc_system_service::http},
    {kHttps, &sc::sdsc_system_service::https},
    {kPing, &sc::sdsc_system_service::ping},
    {kSdCard, &sc::sdsc_system_service::sd_card_enable},
    {kCommandService, &sc::sdsc_system_service::zorv_command},
    {kResetButton, &sc::sdsc_system_service::reset_button},
    {kSnmpAgent, &sc::sdsc_system_service::snmp_agent},
    {kLldp, &sc::sdsc_system_service::lldp},
};

const char* Switch(std::uint32_t flags, std::uint32_t bit) { return (flags & bit) != 0 ? "Enable" : "Disable"; }

// Fixes the order of the thirteen texts, which is not the order of the bits: the session limit is
// third and the logout time last. Receivers tell the texts apart by position alone.
std::vector<std::string> Texts(std::uint32_t flags, const std::string& limit, const std::string& logout) {
  return {Switch(flags, kHttp),          Switch(flags, kHttps),        limit,
          Switch(flags, kCommandService), Switch(flags, kResetButton),  Switch(flags, kLegacySixth),
          Switch(flags, kLegacyThird),    Switch(flags, kLegacySecond), Switch(flags, kPing),
          Switch(flags, kSnmpAgent),      Switch(flags, kLldp),         Switch(flags, kSdCard),
          logout};
}

}  // namespace

// Writes the session limits first and the service switches second, inside one frame so that both
// share a session. A failure of either makes the result -1, but whatever was already written stays
// on the device.
int SetManagementInterface(const char* mac, const char* user, const char* password, std::uint32_t flags,
                           std::int32_t a, std::int32_t b) {
  if (LegacyDeviceEntry* e = find_device_by_mac(mac)) {
    // Only the low 16 bits of each value are kept, so 65537 is sent as 1.
    const std::uint16_t values[kSessionValues] = {static_cast<std::uint16_t>(a), static_cast<std::uint16_t>(b)};
    return LegacyFrame(*e, user, password, true, [&](int session) {
      int result = check_result(gw::dsc_SetConsole_Ex(session, kSessionValues, values));
      // The switches are written whatever the session limits gave.
      if (check_result(gw::dsc_SetConsole(session, flags)) != 0) result = -1;
      return result;
    });
  }
  SecureDeviceEntry* se = find_secure_device_by_mac(mac);
  if (se == nullptr) return -1;
  return SecureFrame(*se, user, password, [&](int session) {
    sc::sdsc_login_session limits{}, limits_out{};
    limits.max_login_user = static_cast<std::uint16_t>(a);
    limits.auto_logout_time = static_cast<std::uint16_t>(b);
    int result = check_result(sc::sdsc_SetLoginSession(session, limits, &limits_out));
    // The switches the flags do not name stay as the device reports them.
    sc::sdsc_system_service service{}, service_out{};
    // Leaving here is necessary: without the device's own record, the write below would send zeros
    // for the fields that no flag names. The session limits have been sent by then.
    if (check_result(sc::sdsc_GetSystemService(session, &service)) != 0) return -1;
    // Each listed field is set or cleared, never left alone. Flags of 0x11 switch HTTP and HTTPS
    // on and the other six services off.
    for (const ServiceBit& s : kServiceBits) service.*s.field = (flags & s.bit) != 0 ? 1 : 0;
    if (check_result(sc::sdsc_SetSystemService(session, service, &service_out)) != 0) result = -1;
    return result;
  });
}

// Brings both generations to the same flag word, so that Texts can lay out either. The device
// values are gathered within the frame, and the texts are delivered only after every read has
// succeeded.
int GetManagementInterface(const char* mac, const char* user, const char* password, const DeliverTexts& deliver) {
  std::vector<std::string> texts;
  if (LegacyDeviceEntry* e = find_device_by_mac(mac)) {
    std::uint32_t flags = 0;
    std::uint16_t count = 0, values[kSessionValues] = {};
    if (LegacyFrame(*e, user, password, false, [&](int session) {
          // The switches are read first; if that fails, the session values are not asked for.
          if (check_result(gw::dsc_GetConsole(session, &flags)) != 0) return -1;
          return check_result(gw::dsc_GetConsole_Ex(session, kSessionValues, &count, values));
        }) != 0) {
      return -1;
    }
    // B means something only when A allows sessions at all.
    texts = Texts(flags, values[0] >= 1 ? std::to_string(values[1]) : "N/A", "0");
  } else if (SecureDeviceEntry* se = find_secure_device_by_mac(mac)) {
    sc::sdsc_system_service service{};
    sc::sdsc_login_session limits{};
    if (SecureFrame(*se, user, password, [&](int session) {
          if (check_result(sc::sdsc_GetSystemService(session, &service)) != 0) return -1;
          return check_result(sc::sdsc_GetLoginSession(session, &limits));
        }) != 0) {
      return -1;
    }
    std::uint32_t flags = 0;
    // The reverse of the loop in SetManagementInterface. With only http and ping non-zero, the
    // flags become 0x101.
    for (const ServiceBit& s : kServiceBits) {
      if (service.*s.field != 0) flags |= s.bit;
    }
    texts = Texts(flags, std::to_string(limits.max_login_user), std::to_string(limits.auto_logout_time));
  } else {
    return -1;
  }
  deliver(texts);
  return 0;
}

}  // namespace plugins::ulvat
