#pragma once
// Finding secure devices by mDNS: a PTR question for the service type on
// every local IPv4 address and every IPv6 address with no scope (ff02::fb),
// then the answers read record by record into device records.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "plugins/secure-client/device.hpp"
#include "plugins/secure-client/discovery.hpp"

namespace plugins::secure {

// -6 without a callback; 1 when the search ended normally (devices found or
// not), -13 when the callback stopped it, -1 when it failed.
int sdsc_EnumSearch(const char* service_type, sdsc_callback callback);

// What the records of the device being read gave so far.
struct MdnsCollector {
  std::string ipv4;  // from the A record
  std::string ipv6;  // from the AAAA record
  std::string prefix;
  std::string mac, product_type, config_protocol, ip1, mac1, ip2, mac2, ipv6_1, ipv6_2;
  bool started = false;
  bool complete = false;
};

// Reads one datagram into the collector; each device completed by an A
// record goes to `done` (before the next record is read). The question name
// is the dotted service name with ".local".
void sdsc_ReadMdnsDatagram(std::span<const std::uint8_t> datagram, const std::string& question,
                           MdnsCollector& collector, const std::function<bool(const MdnsCollector&)>& done);

}  // namespace plugins::secure
