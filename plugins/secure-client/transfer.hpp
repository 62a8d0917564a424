#pragma once
// Firmware upload, configuration upload and configuration download.
#include <cstdint>

namespace plugins::secure {

struct sdsc_transfer_result {
  char response[257];
  std::int32_t total_time;
  std::int32_t error_code;
  char error_message[257];
  char redirect_address[41];
  std::int32_t estimated_restart_time;
};

int sdsc_FirmwareUpgrade(int session, const char* path, sdsc_transfer_result* result);
int sdsc_ImportConfig(int session, const char* path, std::int32_t update_network_setting,
                      sdsc_transfer_result* result);
// A failed or refused export leaves no local file behind.
int sdsc_ExportConfig(int session, const char* path);

}  // namespace plugins::secure
