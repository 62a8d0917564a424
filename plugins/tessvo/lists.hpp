#pragma once
// The device lists of the serial plug-in: what every search found, legacy
// and secure, each as the client's record and the summary shown to the host,
// the model table, and the searches that fill them. Used on the host's
// calling thread only, one export at a time.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "plugins/legacy-protocol/device.hpp"
#include "plugins/secure-client/device.hpp"

namespace plugins::tessvo {

struct model_info {
  std::uint32_t apid;
  std::uint16_t hwid;
  std::uint32_t capabilities;
  std::uint32_t ports;
  char name[48];
  std::uint32_t security_class;
};
std::span<const model_info> Models();
const model_info* FindModel(std::uint32_t apid, std::uint16_t hwid);

// Security levels as the host sees them.
inline constexpr int kLevelSecure = 4;
inline constexpr int kLevelSecureKm5 = 5;

// Name and location hold one byte more than the device's texts, so that a
// full-length text stays terminated.
struct device_list_node {
  char ip[16];
  char model[40];
  char mac[13];
  char netmask[16];
  char gateway[16];
  char dns1[16];
  char dns2[16];
  std::uint32_t serial;
  char name[41];
  char location[41];
  std::int32_t svrflag;
  std::int32_t security_level;
  char firmware[324];
  device_list_node* next;
};

struct sds_device_list_node {
  char ip[16];
  char model[40];
  char mac[13];
  char netmask[16];
  char gateway[16];
  char dns1[16];
  char dns2[16];
  char serial[16];
  char firmware[40];
  char svrflag[18];
  std::int32_t security_level;
  char name[256];
  char location[256];
  std::int32_t address_mode;
  char api_generation[260];
  sds_device_list_node* next;
};

struct DeviceLists {
  std::vector<legacy::dsc_device> dsc_device_list;
  std::vector<device_list_node> zorv_device_list;
  std::vector<secure::sdsc_device> sds_info_list;
  std::vector<sds_device_list_node> sds_device_list;
  device_list_node* legacy_head = nullptr;
  sds_device_list_node* secure_head = nullptr;
};
DeviceLists& Lists();

// Diagnostics of the plug-in: standard output, flushed.
void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
// At most 511 characters to the debugger output.
void debug_print(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Sets the legacy and the secure search timing alike.
void SetSearchTimings(int wait_ms, int passes);
// Links the summaries of a list in list order; the head, or null.
template <typename Node>
Node* LinkChain(std::vector<Node>& nodes) {
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    nodes[i].next = nullptr;
    if (i > 0) nodes[i - 1].next = &nodes[i];
  }
  return nodes.empty() ? nullptr : &nodes[0];
}

// Passes of a broadcast search: 1 below 1000 ms, else whole seconds.
int SearchPasses(int timeout_ms);
// "Ver%d.%d.%d" (or "Ver%d.%d" without a patch) from the BCD version word,
// then, when bit 4 of the kernel flags is set and the build word is not 0,
// " Build " and the build word's four bytes as decimal pairs. At most 323
// characters.
std::string FirmwareText(std::uint32_t version, std::uint16_t flags, std::uint32_t build);
std::string BuildText(std::uint32_t build);
int LegacySecurityLevel(std::uint32_t security_class, std::uint32_t version);
// 12 upper-case hexadecimal digits.
std::string MacText(const std::uint8_t mac[6]);
std::string DottedText(std::uint32_t address);
// Copies at most `size - 1` bytes of a text and terminates it; null copies
// an empty text.
void CopyText(char* field, std::size_t size, const char* text);
template <std::size_t N>
void CopyText(char (&field)[N], const char* text) {
  CopyText(field, N, text);
}

// Legacy side.
device_list_node* search_legacy_devices(int timeout_ms);
device_list_node* search_legacy_devices_by_list(std::int32_t* addresses, int count, int passes, int wait_ms);
int on_legacy_device_found(const legacy::dsc_device* device);
int update_zorv_device(std::size_t i);
int get_legacy_device_info(device_list_node* key, int timeout_ms);
int remove_device_by_mac(const char* mac);
void ClearAll();

// Secure side.
sds_device_list_node* search_sds_devices(int timeout_ms);
sds_device_list_node* search_sds_devices_by_list(std::uint32_t* addresses, int count, int passes, int wait_ms);
int on_sds_device_found(secure::sdsc_device* device);
int update_zorv_sds_device(std::size_t i, const char* user, const char* password);
int get_sds_device_info(sds_device_list_node* key, int timeout_ms, const char* user, const char* password);

// Secure login with the host's credentials (1 = logged in); credentials
// longer than the login request holds are refused, not cut.
int sds_login(int session, const char* user, const char* password);

}  // namespace plugins::tessvo
