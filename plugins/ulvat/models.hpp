#pragma once
// The gateway models the plug-in serves (model_table.def) and the look-ups
// by the apid and hwid a device reports.
#include <cstdint>
#include <span>
#include <string>

namespace plugins::ulvat {

inline constexpr std::uint32_t kFlagImport = 0x1;
inline constexpr std::uint32_t kFlagBuild90 = 0x20;
inline constexpr std::uint32_t kFlagBuild91 = 0x40;
inline constexpr std::uint32_t kFlagRawFirmware = 0x80;
inline constexpr std::uint32_t kFlagTwoLan = 0x100;

struct ModelInfo {
  std::uint32_t apid = 0;
  std::uint16_t hwid = 0;
  std::uint32_t flags = 0;
  char name[44] = {};
  char firmware_tag[8] = {};  // no terminator
};

std::span<const ModelInfo> ModelTable();
// Models of the secure gateways with the full wizard.
std::span<const char* const> SecureWizardModels();

// The first row whose apid and hwid both match, or whose apid is 0 and
// whose hwid matches; null when none does.
const ModelInfo* FindModel(std::span<const ModelInfo> table, std::uint32_t apid, std::uint16_t hwid);
const ModelInfo* FindModel(std::uint32_t apid, std::uint16_t hwid);
// The row's flags, or -1.
std::int64_t find_model_flags(std::uint32_t apid, std::uint16_t hwid);
// The row's name, or "Unknown model".
std::string model_name(std::uint32_t apid, std::uint16_t hwid);

}  // namespace plugins::ulvat
