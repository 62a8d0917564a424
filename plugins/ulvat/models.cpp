/*
 * Builds two constant tables at compile time from one definition file and answers look-ups by apid
 * and hwid. The flag and name queries both go through FindModel, so they agree on which row a
 * device belongs to.
 */
#include "plugins/ulvat/models.hpp"

#include <array>

namespace plugins::ulvat {

namespace {

constexpr ModelInfo Row(std::uint32_t apid, std::uint16_t hwid, std::uint32_t flags, const char* name,
                        const char (&tag)[9]) {
  ModelInfo m;
  m.apid = apid;
  m.hwid = hwid;
  m.flags = flags;
  // Stops one short of the array, so a longer name is cut to 43 characters and the zero already in
  // the last place ends it.
  for (std::size_t i = 0; i < sizeof m.name - 1 && name[i] != '\0'; ++i) m.name[i] = name[i];
  for (std::size_t i = 0; i < sizeof m.firmware_tag; ++i) m.firmware_tag[i] = tag[i];
  return m;
}

// The definition file is included twice; each time one macro yields an element and the other
// expands to nothing.
#define ULVAT_MODEL(apid, hwid, flags, name, tag) Row(apid, hwid, flags, name, tag),
#define ULVAT_SECURE_MODEL(name)
constexpr ModelInfo kModels[] = {
#include "plugins/ulvat/model_table.def"
};
#undef ULVAT_MODEL
#undef ULVAT_SECURE_MODEL

#define ULVAT_MODEL(apid, hwid, flags, name, tag)
#define ULVAT_SECURE_MODEL(name) name,
constexpr const char* kSecureModels[] = {
#include "plugins/ulvat/model_table.def"
};
#undef ULVAT_MODEL
#undef ULVAT_SECURE_MODEL

// A row added or dropped stops the build here until the count is changed, in the table test as
// well.
static_assert(std::size(kModels) == 53);
static_assert(std::size(kSecureModels) == 3);

}  // namespace

std::span<const ModelInfo> ModelTable() { return kModels; }
std::span<const char* const> SecureWizardModels() { return kSecureModels; }

const ModelInfo* FindModel(std::span<const ModelInfo> table, std::uint32_t apid, std::uint16_t hwid) {
  for (const ModelInfo& m : table) {
    // The first hit wins, so a row with apid 0 hides later rows of the same hwid.
    if (m.hwid == hwid && (m.apid == apid || m.apid == 0)) return &m;
  }
  return nullptr;
}

const ModelInfo* FindModel(std::uint32_t apid, std::uint16_t hwid) { return FindModel(ModelTable(), apid, hwid); }

std::int64_t find_model_flags(std::uint32_t apid, std::uint16_t hwid) {
  const ModelInfo* m = FindModel(apid, hwid);
  return m ? static_cast<std::int64_t>(m->flags) : -1;
}

std::string model_name(std::uint32_t apid, std::uint16_t hwid) {
  const ModelInfo* m = FindModel(apid, hwid);
  return m ? std::string(m->name) : std::string("Unknown model");
}

}  // namespace plugins::ulvat
