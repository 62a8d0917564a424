// The firmware text, security level and PELQ_DEV record of a legacy device
// from what it reports: the kernel version word, the kernel flags, the build
// word and the security class, then name and location bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "plugins/tessvo/lists.hpp"
#include "plugins/tessvo/records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace plugins::tessvo;
  if (size < 11) return 0;
  std::uint32_t version = 0, build = 0;
  std::uint16_t flags = 0;
  std::memcpy(&version, data, 4);
  std::memcpy(&flags, data + 4, 2);
  std::memcpy(&build, data + 6, 4);
  std::uint32_t security_class = data[10] % 3;
  std::string text = FirmwareText(version, flags, build);
  if (text.size() > 323) __builtin_trap();
  int level = LegacySecurityLevel(security_class, version);
  if (level < 0 || level > 3) __builtin_trap();

  device_list_node node{};
  CopyText(node.firmware, text.c_str());
  node.security_level = level;
  std::size_t rest = size - 11;
  std::size_t half = rest / 2;
  std::memcpy(node.name, data + 11, std::min(half, sizeof node.name - 1));
  std::memcpy(node.location, data + 11 + half, std::min(rest - half, sizeof node.location - 1));
  std::string record = PelqDevRecord(node);
  // A device text can never close its section and open an element.
  if (record.find("<x>") != std::string::npos && std::string(node.name).find("<x>") == std::string::npos &&
      std::string(node.location).find("<x>") == std::string::npos)
    __builtin_trap();
  (void)DeviceInfoText(node);
  return 0;
}
