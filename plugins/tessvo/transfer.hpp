#pragma once
// Configuration export, import and copy, and the firmware upgrade: the
// legacy device's security level picks the method (text file for level 2,
// the device's image otherwise; raw firmware for levels 0 and 3, framed for
// 1 and 2); secure devices use their file endpoints. Results are 0 or -1.
#include <cstddef>
#include <functional>

#include "plugins/tessvo/frame.hpp"

namespace plugins::tessvo {

// A progress report to the host: MAC text, percentage, phase code, phase text.
using FirmwareProgress = std::function<void(const char* mac, int percent, int phase, const char* text)>;

// "Connect", "Sent data", "Update", "Write Finish" for phases 10 to 49;
// empty for the others (the client's waits report phase 0).
const char* PhaseText(int phase);

// The legacy configuration image is received into a buffer of this size.
inline constexpr std::size_t kConfigImageSize = 153600;

// A secure device states how long its upgrade takes; the wait after it is
// bounded by TESSVO_UPGRADE_WAIT_LIMIT seconds (300 when unset).
int UpgradeWaitLimitSeconds();

int config_export(const DeviceKey& key, const char* user, const char* password, const char* path,
                  int timeout_ms);
int config_import(const DeviceKey& key, const char* user, const char* password, const char* path, int update,
                  int timeout_ms);
int copy_config(const DeviceKey& key, const char* user, const char* password, const char* path,
                int timeout_ms, const char* new_ip);
int firmware_upgrade(const DeviceKey& key, const char* user, const char* password, const char* path,
                     const FirmwareProgress& progress, int timeout_ms);

}  // namespace plugins::tessvo
