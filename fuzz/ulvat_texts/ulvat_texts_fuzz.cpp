// What gateways and the host hand the gateway plug-in as bytes, without a
// connection: the first byte picks the parser, the rest is its input.
// 0 security information (a length byte, the capability part, the text),
// 1 a reply to the 29168 probe made into a record text, 2 an address range
// (start and end texts split at the first zero byte), 3 a list address text,
// 4 the accessible-IP row texts of the host (enables, addresses and netmasks
// split at zero bytes).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "plugins/secure-client/discovery.hpp"
#include "plugins/ulvat/access.hpp"
#include "plugins/ulvat/legacy_reads.hpp"
#include "plugins/ulvat/record.hpp"
#include "plugins/ulvat/search.hpp"
#include "plugins/ulvat/state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace plugins::ulvat;
  if (size < 1) return 0;
  std::span<const std::uint8_t> in(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0: {
      if (in.empty()) break;
      std::size_t binary = std::min<std::size_t>(in[0], in.size() - 1);
      std::string unknown;
      SecurityInfo info = ParseSecurityInfo(in.subspan(1, binary),
                                            std::string_view(reinterpret_cast<const char*>(in.data()) + 1 + binary,
                                                             in.size() - 1 - binary),
                                            &unknown);
      if (info.view > 3 || info.encryption_version > 2 || info.https_capable > 1) __builtin_trap();
      break;
    }
    case 1: {
      plugins::secure::sdsc_device d;
      bool has_mac2 = false;
      if (plugins::secure::sdsc_ParseProbeReply(in, 0x0100000a, &d, &has_mac2) == 1) {
        if (FormatUlvatDev(fill_secure_summary(d, nullptr, nullptr)).size() > 2047) __builtin_trap();
      }
      break;
    }
    case 2: {
      std::string text(in.begin(), in.end());
      std::size_t split = text.find('\0');
      std::string start = text.substr(0, split), end = split == std::string::npos ? "" : text.substr(split + 1);
      if (RangeAddresses(start.c_str(), end.c_str()).size() > kAddressListLimit) __builtin_trap();
      break;
    }
    case 3: {
      std::string text(in.begin(), in.end());
      ListAddress(text.c_str());
      break;
    }
    case 4: {
      std::string text(in.begin(), in.end());
      std::string parts[3];
      for (std::size_t i = 0, at = 0; i < 3 && at <= text.size(); ++i) {
        std::size_t end = std::min(text.find('\0', at), text.size());
        parts[i] = text.substr(at, end - at);
        at = end + 1;
      }
      for (const std::string& field : SplitRowFields(parts[0].c_str())) {
        if (field.empty() || field.find(',') != std::string::npos || field.size() > kAccessTextLimit) __builtin_trap();
      }
      LegacyAccessRows rows = BuildLegacyRows(parts[0].c_str(), parts[1].c_str(), parts[2].c_str());
      AccessTexts t = LegacyAccessTexts(static_cast<std::int32_t>(rows[0].enable), rows[0].address, rows, true);
      auto written = std::make_unique<plugins::secure::sdsc_accessible_ip_rows>();
      BuildSecureRecord(1, parts[0].c_str(), parts[1].c_str(), parts[2].c_str(), written.get());
      // The rows as a device would give them back: the first 16.
      auto record = std::make_unique<plugins::secure::sdsc_accessible_ip>();
      record->enabled = written->enabled;
      std::copy_n(written->ipv4, std::size(record->ipv4), record->ipv4);
      AccessTexts s = SecureAccessTexts(*record);
      for (const std::string* r : {&t.states, &t.addresses, &t.netmasks, &s.states, &s.addresses, &s.netmasks}) {
        if (r->size() >= kAccessResultArea) __builtin_trap();
      }
      break;
    }
  }
  return 0;
}
