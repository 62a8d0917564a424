#include "plugins/ulvat/legacy_reads.hpp"

#include <cstring>
#include <string>

#include "plugins/gateway-protocol/codes.hpp"
#include "plugins/gateway-protocol/operations.hpp"
#include "plugins/ulvat/models.hpp"
#include "plugins/ulvat/state.hpp"

namespace plugins::ulvat {

std::int32_t lan_index_of(const LegacyDeviceEntry& e) {
  std::int64_t flags = find_model_flags(e.device.apid, e.device.hwid);
  if (flags != -1 && (flags & kFlagTwoLan) == 0) return gateway::kDefaultPort;
  return std::memcmp(e.device.mac, e.device.lan1_mac, 6) == 0 ? 0 : 1;
}

SecurityInfo ParseSecurityInfo(std::span<const std::uint8_t> binary, std::string_view text,
                               std::string* unknown_view) {
  SecurityInfo info;
  info.view = 1;
  while (!text.empty()) {
    std::size_t end = text.find_first_of("\r\n");
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    std::string_view key = line.substr(0, tab), value = line.substr(tab + 1);
    if (key == "SecurityView") {
      // The series name ends at its first "V" (leading ones skipped).
      std::size_t first = value.find_first_not_of('V');
      std::string_view token = first == std::string_view::npos ? std::string_view() : value.substr(first);
      token = token.substr(0, token.find('V'));
      if (token == "RK4000") {
        info.view = 2;
      } else if (token == "RK4180") {
        info.view = 3;
      } else {
        info.view = 1;
        if (unknown_view) *unknown_view = std::string(token);
      }
    } else if (key == "EncryptionVer") {
      info.encryption_version = value == "V1" ? 2 : 0;
    }
  }
  if (binary.size() >= 3) {
    std::uint32_t word = 0;
    for (std::size_t i = 0; i < 4 && i < binary.size(); ++i) word |= static_cast<std::uint32_t>(binary[i]) << (8 * i);
    info.https_capable = (word >> 16) & 1;
  }
  return info;
}

void read_security_info(int session, LegacyDeviceEntry& e) {
  std::uint8_t binary[255] = {};
  std::uint8_t length = 0;
  char text[1024] = {};
  if (dsc_GetSecurityInfo(session, binary, &length, text, sizeof text) != gateway::kOk) return;
  std::string unknown;
  SecurityInfo info = ParseSecurityInfo(std::span(binary, length), std::string_view(text, strnlen(text, sizeof text)),
                                        &unknown);
  if (info.view == 1) console_print("pch=%s\n", unknown.c_str());
  e.security_view = info.view;
  e.encryption_version = info.encryption_version;
  e.https_capable = info.https_capable;
}

void read_serial_number(int session, LegacyDeviceEntry& e) {
  gateway::dsc_serial_number serial;
  if (gateway::dsc_GetSerialNumber(session, &serial) == gateway::kOk) {
    std::memcpy(e.serial, serial.text, sizeof e.serial);
    e.serial_kind = 12;
  } else {
    std::memset(e.serial, 0, sizeof e.serial);
    e.serial_kind = 5;
  }
}

void read_build_date(int session, LegacyDeviceEntry& e) {
  std::int64_t flags = find_model_flags(e.device.apid, e.device.hwid);
  std::uint8_t date[4] = {};
  int result = gateway::kOk;
  if (flags != -1 && (flags & kFlagBuild91) != 0) {
    result = dsc_GetFirmwareBuild91(session, date);
  } else if (flags != -1 && (flags & kFlagBuild90) != 0) {
    result = dsc_GetFirmwareBuild90(session, date);
  } else if (flags != -1 && (flags & kFlagRawFirmware) != 0) {
    result = dsc_GetFirmwareBuild92(session, date);
  }
  if (check_result(result) == 0) std::memcpy(e.build_date, date, 4);
}

int read_gateway(int session, std::int32_t port, LegacyDeviceEntry& e) {
  std::uint32_t value = 0;
  int result = check_result(gateway::dsc_GetGateway(session, port, &value));
  if (result == 0) e.gateway = value;
  return result;
}

int read_netmask(int session, std::int32_t port, LegacyDeviceEntry& e) {
  std::uint32_t value = 0;
  int result = check_result(gateway::dsc_GetNetmask(session, port, &value));
  if (result == 0) e.netmask = value;
  return result;
}

int read_dns(int session, LegacyDeviceEntry& e) {
  std::uint32_t first = 0, second = 0;
  int result = check_result(gateway::dsc_GetDNS(session, gateway::kDefaultPort, &first, &second));
  if (result == 0) {
    e.dns1 = first;
    e.dns2 = second;
  }
  return result;
}

int read_kernel_info(int session, LegacyDeviceEntry& e) {
  gateway::dsc_kernel_info info;
  int result = check_result(gateway::dsc_GetKernelInfo(session, &info));
  if (result == 0) {
    e.firmware_version = info.firmware_version;
    e.kernel_value = info.value;
    e.kernel_serial = info.serial_number;
    e.kernel_flags = info.flags;
    e.kernel_extra = info.extra;
  }
  return result;
}

int read_ip_config(int session, std::int32_t port, LegacyDeviceEntry& e) {
  std::uint32_t mode = 0;
  int result = check_result(gateway::dsc_GetIPConfig(session, port, &mode));
  if (result == 0) e.ip_config = mode;
  return result;
}

int dsc_GetSecurityInfo(int, std::uint8_t*, std::uint8_t*, char*, std::size_t) { return gateway::kFailed; }
int dsc_GetFirmwareBuild90(int, std::uint8_t*) { return gateway::kFailed; }
int dsc_GetFirmwareBuild91(int, std::uint8_t*) { return gateway::kFailed; }
int dsc_GetFirmwareBuild92(int, std::uint8_t*) { return gateway::kFailed; }

}  // namespace plugins::ulvat
