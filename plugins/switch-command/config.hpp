#pragma once
// Configuration export (0x20), import (0x1F) and partial import (0x3D).
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "plugins/platform/sockets.hpp"
#include "plugins/switch-command/device.hpp"

namespace plugins::zorv {

// The network values of an import header, read from a text configuration
// whose model matches the switch.
struct ImportHeader {
  std::uint8_t bytes[29] = {};
};
enum class ConfigClass { kOk, kNoModel, kIllegal, kMissingNetwork };
// Classifies a configuration file and fills bytes 5..28 of the header.
ConfigClass ClassifyConfig(std::span<const std::uint8_t> file, const char* model, ImportHeader* header);

// The exchanges on a logged-in connection (exposed for the fuzz target):
// the export into `data`, and the import of `length` bytes after `header`.
int ReceiveExport(platform::Socket s, std::vector<std::uint8_t>* data);
int ImportExchange(platform::Socket s, const ImportHeader& header, const std::uint8_t* data, std::size_t length,
                   std::uint8_t code);

int cmd_config_export(const char* address, const char* user, const char* password, const char* path);
// `file` holds the file's bytes; null or empty fails.
int cmd_config_import(const std::uint8_t* file, std::size_t length, const char* address, const char* model,
                      const char* user, const char* password);
int cmd_partial_config_import(const std::uint8_t* text, std::size_t length, const char* address,
                              const char* user, const char* password);
// Whole file plus a zero byte; empty when it cannot be read.
std::vector<std::uint8_t> read_config_file(const char* path);

int device_config_export(const zorv_odsk_dev* dev, const char* user, const char* password, const char* path);
int device_config_import(const zorv_odsk_dev* dev, const char* user, const char* password, const char* path);
int device_partial_config_import(const zorv_odsk_dev* dev, const char* user, const char* password,
                                 const char* path);

}  // namespace plugins::zorv
