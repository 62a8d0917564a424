#pragma once
// The file steps of a logged-in legacy session: 0 or -1.
#include <cstdint>

#include "plugins/ulvat/lists.hpp"
#include "plugins/ulvat/models.hpp"

namespace plugins::ulvat {

int export_config_file(int session, const char* path, const LegacyDeviceEntry& e);
int export_gsd_file(int session, const char* path, const LegacyDeviceEntry& e);
int import_config_file(int session, const char* path, const LegacyDeviceEntry& e);
// Whether the firmware file carries the model's tag where the model's
// image kind puts it.
bool FirmwareMatches(const char* path, const ModelInfo& m);

}  // namespace plugins::ulvat
