// The accessible-IP list: row texts from the host into the rows of either
// gateway generation, the list read back into the host's five texts.
#include "plugins/ulvat/access.hpp"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "plugins/gateway-protocol/codes.hpp"
#include "plugins/gateway-protocol/operations.hpp"
#include "plugins/gateway-protocol/writes.hpp"
#include "plugins/platform/sockets.hpp"
#include "plugins/secure-client/codes.hpp"
#include "plugins/ulvat/frame.hpp"
#include "plugins/ulvat/lists.hpp"
#include "plugins/ulvat/operations.hpp"
#include "plugins/ulvat/state.hpp"

namespace plugins::ulvat {

namespace {

namespace gw = plugins::gateway;
namespace sc = plugins::secure;

// These two matter for the row count only under view 2; the sixteen-row one also turns byte
// swapping off under every view.
constexpr std::uint32_t kSixteenRowsApid = 0x80003660;
constexpr std::uint32_t kTwentyFourRowsApid = 0x80005217;

std::uint32_t Dotted(const std::string& text) {
  std::uint32_t address = 0;
  return platform::ParseIpv4(text.c_str(), &address) ? address : 0xffffffffu;
}

std::string DottedText(std::uint32_t value) { return platform::Ipv4Text(value); }

// False both for a row the text does not reach and for the exact word "NULL", so the caller's
// default stays in place.
bool Given(const std::vector<std::string>& fields, std::size_t n) { return n < fields.size() && fields[n] != "NULL"; }

// Result texts are built in an area of fixed size: cut below it.
void Cut(std::string& text) {
  // Leaves at most 511 characters, possibly ending inside a field. Legacy texts stay below that:
  // 24 rows of at most 16 characters make 384.
  if (text.size() >= kAccessResultArea) text.resize(kAccessResultArea - 1);
}

void Cut(AccessTexts& t) {
  Cut(t.states);
  Cut(t.addresses);
  Cut(t.netmasks);
}

template <std::size_t N>
void PutText(char (&field)[N], const std::string& text) {
  // Always terminates the field, so at most N - 1 characters are kept.
  std::snprintf(field, N, "%s", text.c_str());
}

}  // namespace

std::vector<std::string> SplitRowFields(const char* text) {
  std::vector<std::string> fields;
  if (text == nullptr) return fields;
  // A text longer than the limit can end in a partial field, which is still taken as a row.
  std::string_view rest(text, strnlen(text, kAccessTextLimit));
  while (!rest.empty()) {
    std::size_t comma = rest.find(',');
    std::string_view field = rest.substr(0, comma);
    // Skipping empty fields moves later ones up: "1,,0" gives rows 0 and 1, not 0 and 2. A caller
    // that wants to leave a row unset writes "NULL" there.
    if (!field.empty()) fields.emplace_back(field);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return fields;
}

LegacyAccessRows BuildLegacyRows(const char* enables, const char* addresses, const char* netmasks) {
  LegacyAccessRows rows{};
  auto on = SplitRowFields(enables), address = SplitRowFields(addresses), mask = SplitRowFields(netmasks);
  for (std::size_t n = 0; n < kLegacyAccessRows; ++n) {
    if (Given(on, n)) rows[n].enable = on[n] == "1" ? 1 : 0;
    if (Given(address, n)) rows[n].address = Dotted(address[n]);
    if (Given(mask, n)) rows[n].netmask = Dotted(mask[n]);
  }
  return rows;
}

void BuildSecureRecord(std::int32_t enable, const char* enables, const char* addresses, const char* netmasks,
                       sc::sdsc_accessible_ip_rows* record) {
  *record = sc::sdsc_accessible_ip_rows{};
  record->enabled = enable;
  auto on = SplitRowFields(enables), address = SplitRowFields(addresses), mask = SplitRowFields(netmasks);
  for (std::size_t n = 0; n < kSecureAccessWriteRows; ++n) {
    sc::sdsc_ipv4_rule& row = record->ipv4[n];
    // The id depends on the enable field alone: a row with only an address or netmask carries its
    // text with id 0.
    if (Given(on, n)) {
      row.id = static_cast<std::int32_t>(n + 1);
      row.enabled = on[n] == "1" ? 1 : 0;
    }
    if (Given(address, n)) PutText(row.address, address[n]);
    if (Given(mask, n)) PutText(row.netmask, mask[n]);
  }
}

// Compares the whole view, while AccessReadRows falls back on its low byte: 0x104 gives 24 here
// and 16 there.
std::size_t AccessWriteRows(std::uint32_t view) { return view == 1 || view == 4 ? 16 : 24; }

std::size_t AccessReadRows(std::uint32_t view, std::uint32_t apid) {
  if (view == 2 && apid == kSixteenRowsApid) return 16;
  if (view == 2 && apid == kTwentyFourRowsApid) return 24;
  return (view & 0xff) == 1 || (view & 0xff) == 4 ? 16 : 24;
}

// Writing and reading share this rule, so both must keep using it for a list to come back in the
// byte order it was sent.
bool AccessSwapped(std::uint32_t view, std::uint32_t apid) { return (view & 0xff) != 1 && apid != kSixteenRowsApid; }

AccessTexts LegacyAccessTexts(std::int32_t enable, std::uint32_t extended, std::span<const LegacyAccessRow> rows,
                              bool swapped) {
  static const char* const kExtended[] = {"Ignore", "Disable", "Enable", "Ignore"};
  AccessTexts t;
  t.list = enable > 0 ? "Enable" : "Disable";
  // The mask keeps the index inside the table: 5 reads as 1, "Disable".
  t.extended = kExtended[extended & 3];
  for (const LegacyAccessRow& row : rows) {
    const std::uint32_t address = swapped ? __builtin_bswap32(row.address) : row.address;
    const std::uint32_t netmask = swapped ? __builtin_bswap32(row.netmask) : row.netmask;
    t.states += row.enable == 1 ? "Enable," : "Disable,";
    if (address != 0 && address != 0xffffffffu) t.addresses += DottedText(address);
    t.addresses += ',';
    if (netmask != 0) t.netmasks += DottedText(netmask);
    t.netmasks += ',';
  }
  Cut(t);
  return t;
}

AccessTexts SecureAccessTexts(const sc::sdsc_accessible_ip& record) {
  AccessTexts t;
  t.list = record.enabled > 0 ? "Enable" : "Disable";
  t.extended = "Ignore";
  for (const sc::sdsc_ipv4_rule& row : record.ipv4) {
    t.states += row.enabled == 1 ? "Enable," : "Disable,";
    // strnlen stops at the end of the array when a field fills it without a terminator.
    t.addresses.append(row.address, strnlen(row.address, sizeof row.address)) += ',';
    t.netmasks.append(row.netmask, strnlen(row.netmask, sizeof row.netmask)) += ',';
  }
  Cut(t);
  return t;
}

// The legacy table is searched first, and the secure one only when it has no such MAC; -1 when
// neither knows it.
int SetAccessibleIp(const char* mac, const char* user, const char* password, std::int32_t enable,
                    std::int32_t extended, const char* enables, const char* addresses, const char* netmasks) {
  if (LegacyDeviceEntry* e = find_device_by_mac(mac)) {
    LegacyAccessRows rows = BuildLegacyRows(enables, addresses, netmasks);
    return LegacyFrame(*e, user, password, true, [&](int session) {
      const std::size_t count = AccessWriteRows(e->security_view);
      if (AccessSwapped(e->security_view, e->device.apid)) {
        // Swaps in place, so this body may run only once for each set of built rows. Rows past the
        // count are left as built.
        for (std::size_t i = 0; i < count; ++i) {
          rows[i].address = __builtin_bswap32(rows[i].address);
          rows[i].netmask = __builtin_bswap32(rows[i].netmask);
        }
      }
      std::uint8_t bytes[sizeof rows];
      std::memcpy(bytes, rows.data(), sizeof rows);
      // Only 0 and 1 can go with the call that carries `extended` and a row count; any other value
      // selects the plain call, which receives neither.
      int result = extended == 0 || extended == 1
                       ? gw::dsc_SetIPFilterWithPlus(session, enable, extended, bytes, static_cast<std::int32_t>(count))
                       : gw::dsc_SetAccessibleIP(session, enable, bytes);
      return check_result(result);
    });
  }
  SecureDeviceEntry* se = find_secure_device_by_mac(mac);
  if (se == nullptr) return -1;
  return SecureFrame(*se, user, password, [&](int session) {
    auto record = std::make_unique<sc::sdsc_accessible_ip_rows>();
    auto reply = std::make_unique<sc::sdsc_accessible_ip>();
    BuildSecureRecord(enable, enables, addresses, netmasks, record.get());
    // The call needs a reply record, but only its result code is used.
    return check_result(sc::sdsc_SetAccessibleIP(session, record.get(), reply.get()));
  });
}

// `deliver` runs only after the whole list was read and the session body has finished; every
// failure returns -1 without calling it.
int GetAccessibleIp(const char* mac, const char* user, const char* password, const DeliverAccess& deliver) {
  if (LegacyDeviceEntry* e = find_device_by_mac(mac)) {
    const std::size_t count = AccessReadRows(e->security_view, e->device.apid);
    LegacyAccessRows rows{};
    std::uint32_t enable = 0, extended = 0;
    if (LegacyFrame(*e, user, password, false, [&](int session) {
          // The device counts rows from 1, the array from 0. One failed row abandons the list, so
          // no partial result is passed on.
          for (std::uint32_t n = 1; n <= count; ++n) {
            std::uint8_t row[sizeof(LegacyAccessRow)] = {};
            if (check_result(gw::dsc_GetAccessibleIP(session, n, &enable, &extended, row)) != 0) return -1;
            std::memcpy(&rows[n - 1], row, sizeof row);
          }
          return 0;
        }) != 0) {
      return -1;
    }
    // The span ends at the device's own row count, so a 16-row device yields 16 cells rather than
    // 24.
    deliver(LegacyAccessTexts(static_cast<std::int32_t>(enable), extended, std::span(rows.data(), count),
                              AccessSwapped(e->security_view, e->device.apid)));
    return 0;
  }
  SecureDeviceEntry* se = find_secure_device_by_mac(mac);
  if (se == nullptr) return -1;
  auto record = std::make_unique<sc::sdsc_accessible_ip>();
  if (SecureFrame(*se, user, password, [&](int session) {
        return check_result(sc::sdsc_GetAccessibleIP(session, record.get()));
      }) != 0) {
    return -1;
  }
  deliver(SecureAccessTexts(*record));
  return 0;
}

}  // namespace plugins::ulvat
