/*
 * Fills a LegacyDeviceEntry from an attached session, one gateway request per read. Each function
 * collects the reply in locals and touches the entry once the result is known, so a failed request
 * leaves no half-read values behind. The per-port reads take the port from their caller, and
 * lan_index_of derives one from the entry's model and MACs. Security replies are cut into a binary
 * and a text part here, then decoded by ParseSecurityInfo, which needs no session.
 */
#include "plugins/ulvat/legacy_reads.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "plugins/gateway-protocol/codes.hpp"
#include "plugins/gateway-protocol/operations.hpp"
#include "plugins/gateway-protocol/udp_rows.hpp"
#include "plugins/ulvat/models.hpp"
#include "plugins/ulvat/state.hpp"

namespace plugins::ulvat {

std::int32_t lan_index_of(const LegacyDeviceEntry& e) {
  std::int64_t flags = find_model_flags(e.device.apid, e.device.hwid);
  if (flags != -1 && (flags & kFlagTwoLan) == 0) return gateway::kDefaultPort;
  // A MAC that differs from the LAN 1 address counts as the second port; the LAN 2 address itself
  // is not compared.
  return std::memcmp(e.device.mac, e.device.lan1_mac, 6) == 0 ? 0 : 1;
}

SecurityInfo ParseSecurityInfo(std::span<const std::uint8_t> binary, std::string_view text,
                               std::string* unknown_view) {
  SecurityInfo info;
  // View 1 is the fallback, and it stays when the text has no SecurityView line.
  info.view = 1;
  while (!text.empty()) {
    std::size_t end = text.find_first_of("\r\n");
    std::string_view line = text.substr(0, end);
    // A CR LF pair yields an extra empty line between the two characters; it has no tab, so it is
    // skipped below. Without a line end the rest of the text is the last line.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    std::string_view key = line.substr(0, tab), value = line.substr(tab + 1);
    if (key == "SecurityView") {
      // The series name ends at its first "V" (leading ones skipped).
      std::size_t first = value.find_first_not_of('V');
      // "VRK4000V2" becomes "RK4000V2" here and "RK4000" after the next cut. A value that is empty
      // or all "V" gives an empty token, which ends as view 1.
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
      // The match is exact, so a value such as "V1 " with a trailing space gives 0.
      info.encryption_version = value == "V1" ? 2 : 0;
    }
  }
  // The flag is bit 0 of the third byte, hence the minimum of three. Bytes 00 00 01 build the
  // little-endian word 0x00010000, and shifting by 16 leaves 1. A shorter part keeps the flag at
  // 0.
  if (binary.size() >= 3) {
    std::uint32_t word = 0;
    for (std::size_t i = 0; i < 4 && i < binary.size(); ++i) word |= static_cast<std::uint32_t>(binary[i]) << (8 * i);
    info.https_capable = (word >> 16) & 1;
  }
  return info;
}

void read_security_info(int session, LegacyDeviceEntry& e) {
  std::uint8_t binary[gateway::kSecurityFirstRoom] = {};
  char text[gateway::kSecuritySecondRoom] = {};
  gateway::dsc_security_info reply;
  reply.first = binary;
  reply.second = reinterpret_cast<std::uint8_t*>(text);
  // Returning here keeps all three security fields of the entry as they were.
  if (gateway::dsc_GetSecurityInfo(session, &reply) != gateway::kOk) return;
  // The client keeps both lengths within its rooms; the text part carries
  // no terminator of its own.
  std::size_t text_length = reply.length >= reply.first_length + 6u ? reply.length - reply.first_length - 6u : 0;
  // The total length counts 6 bytes besides the two parts: a length of 50 with a first part of 12
  // leaves 32 for the text. strnlen below then ends the text at an earlier zero byte, if there is
  // one.
  text_length = std::min(text_length, sizeof text);
  std::size_t binary_length = std::min<std::size_t>(reply.first_length, sizeof binary);
  std::string unknown;
  SecurityInfo info = ParseSecurityInfo(std::span(binary, binary_length),
                                        std::string_view(text, strnlen(text, text_length)), &unknown);
  if (info.view == 1) console_print("pch=%s\n", unknown.c_str());
  e.security_view = info.view;
  e.encryption_version = info.encryption_version;
  e.https_capable = info.https_capable;
}

// Unlike the other reads, a failure overwrites the entry: the serial is zeroed and serial_kind
// becomes 5, so an older serial does not survive.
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
  // The -1 test matters in each branch, because -1 has every bit set and an unknown model would
  // otherwise pass for one with the flag. When several flags are set, the first branch that
  // matches wins.
  if (flags != -1 && (flags & kFlagBuild91) != 0) {
    result = gateway::dsc_GetFirmwareBuild91(session, date);
  } else if (flags != -1 && (flags & kFlagBuild90) != 0) {
    result = gateway::dsc_GetFirmwareBuild90(session, date);
  } else if (flags != -1 && (flags & kFlagRawFirmware) != 0) {
    // The date is the record's last 32-bit word.
    std::uint8_t record[16] = {};
    result = gateway::dsc_GetFirmwareBuild92(session, record);
    std::memcpy(date, record + 12, 4);
  }
  // A model with none of the three flags sends no request; result is still kOk and date still zero
  // at this point.
  if (check_result(result) == 0) std::memcpy(e.build_date, date, 4);
}

int read_gateway(int session, std::int32_t port, LegacyDeviceEntry& e) {
  std::uint32_t value = 0;
  int result = check_result(gateway::dsc_GetGateway(session, port, &value));
  // The value is stored on success alone, and the checked result goes back so the caller can
  // decide whether to continue.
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

}  // namespace plugins::ulvat
