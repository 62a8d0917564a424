#pragma once
// The text configuration file of legacy devices that log in with a password
// alone: written and read setting by setting through the getters and setters
// of one attached, logged-in legacy session. The file carries passwords, so
// it is private to its owner and none of its values reaches the output.
#include <cstdint>
#include <memory>

#include "plugins/legacy-protocol/commands.hpp"
#include "plugins/legacy-protocol/device.hpp"

namespace plugins::tessvo {

// One row per model: which sections its file holds and which warning kinds
// it has (bit 0 mail, 1 trap, 2 alarm, 3 relay; bit 16 numbers the port
// warning lines from 1).
struct config_model {
  std::uint32_t hwid;
  const char* check_code;
  std::uint32_t sections;
  std::uint32_t warnings;
};
const config_model* FindConfigModel(std::uint16_t hwid);

// Serial ports of the device's model, 0 when the model is unknown.
std::uint32_t ConfigPortCount(const legacy::dsc_device& record);

// The device calls the file needs; each returns the legacy client's code
// (1 for success). Records have the legacy client's layouts.
class ConfigDevice {
 public:
  virtual ~ConfigDevice() = default;
  virtual int GetKernelInfo(void* info) = 0;  // 16 bytes
  virtual int GetName(char* name) = 0;        // 41 bytes
  virtual int GetTimeZone(std::uint32_t* value, std::uint32_t* index) = 0;
  virtual int GetTime(void* time) = 0;          // 8 words
  virtual int GetTimeServer(char* server) = 0;  // 40 bytes
  virtual int GetConsole(std::uint32_t* value) = 0;
  virtual int SetName(const char* name) = 0;
  virtual int SetTimeZone(std::uint32_t value, std::uint32_t index) = 0;
  virtual int SetTimeServer(const char* server) = 0;
  virtual int SetConsole(std::uint32_t value) = 0;

  // Addresses in network byte order, on the device's default LAN port.
  virtual int GetIP(std::uint32_t* address) = 0;
  virtual int GetNetmask(std::uint32_t* mask) = 0;
  virtual int GetGateway(std::uint32_t* address) = 0;
  virtual int GetIPConfig(std::uint32_t* mode) = 0;
  virtual int GetDNS(std::uint32_t* first, std::uint32_t* second) = 0;
  virtual int SetIP(std::uint32_t address) = 0;
  virtual int SetNetmask(std::uint32_t mask) = 0;
  virtual int SetGateway(std::uint32_t address) = 0;
  virtual int SetIPConfig(std::uint32_t mode) = 0;
  virtual int SetDNS(std::uint32_t first, std::uint32_t second) = 0;

  virtual int GetSNMP(void* record) = 0;  // 164 bytes
  virtual int SetSNMP(const void* record) = 0;
  virtual int GetLLDP(std::uint32_t* value) = 0;
  virtual int SetLLDP(const std::uint16_t values[2]) = 0;
  virtual int GetMailServer(void* record) = 0;               // 364 bytes
  virtual int GetMailLogin(char* user, char* password) = 0;  // 16 bytes each
  virtual int SetMailServer(const void* record) = 0;
  virtual int SetMailLogin(const char* user, const char* password) = 0;
  virtual int GetAccessibleIP(std::uint32_t* enable, legacy::dsc_ip_row* rows) = 0;  // 16 rows
  virtual int SetAccessibleIP(std::uint32_t enable, const legacy::dsc_ip_row* rows) = 0;

  // Per serial port (1 to the port count).
  virtual int GetSerialSetting(std::uint32_t port, void* out) = 0;  // u32 rate, line byte, flow byte
  virtual int GetSerialItem50(std::uint32_t port, std::uint8_t* value) = 0;
  virtual int GetSerialItem52(std::uint32_t port, std::uint8_t* value) = 0;
  virtual int GetSerialItem55(std::uint32_t port, char* text) = 0;  // 16 bytes
  virtual int SetSerialSetting(std::uint32_t port, std::uint8_t speed, std::uint8_t line,
                               std::uint8_t flow) = 0;
  virtual int SetSerialItem50(std::uint32_t port, std::uint32_t value) = 0;
  virtual int SetSerialItem52(std::uint32_t port, std::uint32_t value) = 0;
  virtual int SetSerialItem55(std::uint32_t port, const char* text) = 0;
  virtual int GetOPMode(std::uint32_t port, std::int32_t* mode) = 0;
  virtual int SetOPMode(std::uint32_t port, std::uint32_t mode) = 0;
  // Items 64, 68, 69, 73, 76, 77 (option 2), 78, 79; `out` holds 256 bytes.
  virtual int GetOPModeItem(int code, std::uint32_t port, void* out) = 0;
  virtual int SetOPModeItem(int code, std::uint32_t port, const void* record) = 0;
  virtual int SetOPModeValue(int code, std::uint32_t port, std::uint16_t value) = 0;  // 68, 69

  virtual int GetAutoWarning(void* record) = 0;  // 4 words
  virtual int SetAutoWarning(const void* record) = 0;
  virtual int GetPortAutoWarning(std::uint32_t port, void* record) = 0;  // 4 bytes
  virtual int SetPortAutoWarning(std::uint32_t port, const void* record) = 0;
  virtual int GetIPAddrReport(void* report) = 0;  // 44 bytes
  virtual int SetIPAddrReport(const void* report) = 0;
  virtual int GetResetProtect(std::uint8_t* flag) = 0;
  virtual int SetResetProtect(std::uint32_t flag) = 0;
  virtual int SetPassword(const char* password) = 0;
  virtual int GetPPPTable(std::uint32_t* count, std::uint8_t* rows) = 0;  // 16 rows of 32 bytes
  virtual int SetPPPTable(std::uint32_t count, const std::uint8_t* rows) = 0;
  virtual int SaveAndRestart() = 0;
};

// The calls on the legacy session `handle`.
std::unique_ptr<ConfigDevice> SessionConfigDevice(int handle);

// 1 written; -1 model not in the tables or a section cannot be formed; -6
// the file cannot be created; else the failing getter's code.
int Export_Config_File(ConfigDevice& device, const legacy::dsc_device& record, const char* path,
                       const char* password);
// 1 applied; -1 model unknown or the file does not match; -6 the file cannot
// be opened; else the failing setter's code. Nothing is applied unless the
// whole file was read and checked.
int Import_Config_File(ConfigDevice& device, const legacy::dsc_device& record, const char* path, int restart);

}  // namespace plugins::tessvo
