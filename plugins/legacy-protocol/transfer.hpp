#pragma once
// Bulk transfers over a session's TCP connection: firmware images, console
// files and the configuration image in both directions. Results are API
// codes (codes.hpp).
#include <cstddef>
#include <cstdint>
#include <span>

namespace plugins::legacy {

// What the device reports of its file system (optional input of the
// upgrade).
struct dsc_filesystem {
  std::uint8_t filled = 0;
  std::uint8_t reserved[3] = {};
  char name[32] = {};
  std::uint8_t version[8] = {};
  std::uint32_t length = 0;
};
static_assert(sizeof(dsc_filesystem) == 48);

inline constexpr const char* kFactoryFileSystem = "Zorv File System for Tessvo";

struct FirmwarePart {
  std::uint16_t type = 0;
  std::uint8_t command = 0;  // the TCP file command of the type
  std::uint32_t offset = 0;
  std::uint32_t length = 0;
};
// Checks the image head (its first 96 bytes or fewer) against the file's
// size: the "*FRM" magic, part types with a command, and parts that lie
// inside the file. 1, or -9.
int ParseFirmwareHead(std::span<const std::uint8_t> head, std::uint64_t file_size, FirmwarePart parts[2]);
// A part's share of the flash wait.
std::int32_t FlashShare(std::int32_t wait, std::uint32_t length, std::uint32_t first, std::uint32_t second);

int dsc_UpgradeFirmware(int handle, const char* path, const dsc_filesystem* filesystem);
int dsc_ConsoleDownload(int handle, const char* path);
int dsc_GetConfigLength(int handle, std::uint32_t* length);
int dsc_receive_data(int handle, std::uint8_t* buffer, std::int32_t length);
int dsc_UpdateConfig(int handle, const char* path);

}  // namespace plugins::legacy
