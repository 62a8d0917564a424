#pragma once
// Firmware upgrade (0x0D) with progress reports, and the guard that lets only
// one of several switches sharing an IPv4 address transfer at a time.
#include <cstdint>

#include "plugins/switch-command/device.hpp"

namespace plugins::zorv {

using progress_fn = void (*)(const char* mac, int status, int progress, const char* description);

struct UpgradeGuardRecord {
  std::uint32_t ip;
  char mac[20];
  std::int32_t state;  // 0 registered, 1 writing, 2 written, 3 finished
};

void upgrade_guard_init();
int upgrade_guard_add(const UpgradeGuardRecord& record);
int upgrade_guard_try_start(const UpgradeGuardRecord& record);
void upgrade_guard_wait(const UpgradeGuardRecord& record);
int upgrade_guard_update(const UpgradeGuardRecord& record);
int upgrade_guard_remove(const UpgradeGuardRecord& record);

// The FW_XML text of one report (at most 255 characters).
int FormatFwXml(char* out, std::size_t capacity, const char* mac, int status, int progress, const char* description);

int fwUpgrade(const char* address, const char* mac, const char* user, const char* password, const char* path,
              progress_fn progress);
int device_firmware_upgrade(const zorv_odsk_dev* dev, const char* user, const char* password, const char* path,
                            progress_fn progress);

}  // namespace plugins::zorv
