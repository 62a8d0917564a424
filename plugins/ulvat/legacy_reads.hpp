#pragma once
// Per-device reads of a legacy gateway that the searches and information
// operations share.
#include <cstdint>
#include <span>
#include <string_view>

#include "plugins/ulvat/lists.hpp"

namespace plugins::ulvat {

// The port of per-port reads: 0 or 1 by which LAN MAC answered for models
// with two LAN ports (and unknown models), else 255.
std::int32_t lan_index_of(const LegacyDeviceEntry& e);

struct SecurityInfo {
  std::uint32_t view = 0;
  std::uint32_t encryption_version = 0;
  std::uint32_t https_capable = 0;
};
// The capability part and the text of lines "key<TAB>value" of a security
// information reply. `unknown_view` receives the token of a view that is
// neither series.
SecurityInfo ParseSecurityInfo(std::span<const std::uint8_t> binary, std::string_view text,
                               std::string* unknown_view = nullptr);

// Reads of an attached session into the entry, each result through
// check_result; a failed read keeps the entry's value.
void read_security_info(int session, LegacyDeviceEntry& e);
void read_serial_number(int session, LegacyDeviceEntry& e);
void read_build_date(int session, LegacyDeviceEntry& e);
int read_gateway(int session, std::int32_t port, LegacyDeviceEntry& e);
int read_netmask(int session, std::int32_t port, LegacyDeviceEntry& e);
int read_dns(int session, LegacyDeviceEntry& e);
int read_kernel_info(int session, LegacyDeviceEntry& e);
int read_ip_config(int session, std::int32_t port, LegacyDeviceEntry& e);

}  // namespace plugins::ulvat
