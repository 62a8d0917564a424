#pragma once
// The accessible-IP list as the host passes and receives it: three texts of
// comma-separated row fields in, five result texts out, and the row forms
// of both gateway generations.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "plugins/secure-client/system.hpp"

namespace plugins::ulvat {

inline constexpr std::size_t kAccessTextLimit = 408;  // characters of a row text taken
inline constexpr std::size_t kLegacyAccessRows = 24;
inline constexpr std::size_t kSecureAccessRows = 16;       // rows a secure read gives
inline constexpr std::size_t kSecureAccessWriteRows = 32;  // rows a secure write carries
inline constexpr std::size_t kAccessResultArea = 512;  // a result text stays below this

// The fields of a row text: cut to its limit, split at commas; consecutive
// commas count as one separator, so an empty field takes no row.
std::vector<std::string> SplitRowFields(const char* text);

struct LegacyAccessRow {
  std::uint32_t enable = 0;
  std::uint32_t address = 0;  // network order as parsed; see AccessSwapped
  std::uint32_t netmask = 0;
};
static_assert(sizeof(LegacyAccessRow) == 12);
using LegacyAccessRows = std::array<LegacyAccessRow, kLegacyAccessRows>;

// Rows of a legacy device from the three texts: "1" turns a row on, "NULL"
// leaves its value 0, an address that is not dotted IPv4 is all ones.
LegacyAccessRows BuildLegacyRows(const char* enables, const char* addresses, const char* netmasks);
// The secure write record of 32 rows: row n gets id n + 1 when its enable
// field is given; texts are copied as written (at most 40 characters).
void BuildSecureRecord(std::int32_t enable, const char* enables, const char* addresses, const char* netmasks,
                       secure::sdsc_accessible_ip_rows* record);

// Row counts and byte order of a legacy device by its security view and
// apid.
std::size_t AccessWriteRows(std::uint32_t view);
std::size_t AccessReadRows(std::uint32_t view, std::uint32_t apid);
bool AccessSwapped(std::uint32_t view, std::uint32_t apid);

struct AccessTexts {
  std::string list, extended, states, addresses, netmasks;
};
// `rows` as the device keeps them: swapped back first when `swapped`.
AccessTexts LegacyAccessTexts(std::int32_t enable, std::uint32_t extended, std::span<const LegacyAccessRow> rows,
                              bool swapped);
AccessTexts SecureAccessTexts(const secure::sdsc_accessible_ip& record);

}  // namespace plugins::ulvat
