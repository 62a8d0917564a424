// The legacy half of the device lists: the model table, the broadcast and
// list searches, the refresh of a summary from its device, removal and
// clearing of both halves.
#include "plugins/tessvo/lists.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "plugins/legacy-protocol/codes.hpp"
#include "plugins/legacy-protocol/operations.hpp"
#include "plugins/legacy-protocol/search.hpp"
#include "plugins/legacy-protocol/session.hpp"
#include "plugins/platform/sinks.hpp"
#include "plugins/secure-client/discovery.hpp"

namespace plugins::tessvo {

namespace {

// The table is built by including models.def with TESSVO_MODEL defined as one initializer, so each
// entry there must supply the six values in the order of model_info.
constexpr model_info kModels[] = {
#define TESSVO_MODEL(apid, hwid, caps, ports, name, cls) {apid, hwid, caps, ports, name, cls},
#include "plugins/tessvo/models.def"
#undef TESSVO_MODEL
};

// The SNMP record of dsc_GetSNMP: enable word, then community, contact,
// location and trap texts of 40 characters each.
constexpr std::size_t kSnmpRecordSize = 164;
// The location follows the 4-byte enable word and two texts: 4 + 40 + 40 = 84.
constexpr std::size_t kSnmpLocationOffset = 84;
constexpr std::size_t kSnmpTextSize = 40;

// Reads a byte as two decimal digits: 0x20 gives 10 * 2 + 0 = 20, not 32.
int Bcd(std::uint32_t byte) { return static_cast<int>(10 * ((byte >> 4) & 0x0f) + (byte & 0x0f)); }

// Steps after the search itself: refresh every summary, link the chain.
device_list_node* RefreshLegacy() {
  DeviceLists& l = Lists();
  if (l.dsc_device_list.empty()) {
    l.legacy_head = nullptr;
    return nullptr;
  }
  // A device that fails to answer is only logged. Its summary stays in the list, and in the chain,
  // with the fields filled so far.
  for (std::size_t i = 0; i < l.dsc_device_list.size(); ++i) {
    if (update_zorv_device(i) == -1) Log("Something wrong with update_zorv_device\n");
  }
  // Linked only now that the list has stopped growing: push_back may move the nodes and would
  // leave earlier next pointers dangling.
  l.legacy_head = LinkChain(l.zorv_device_list);
  return l.legacy_head;
}

}  // namespace

void SetSearchTimings(int wait_ms, int passes) {
  legacy::dsc_SetSearchTimeout(wait_ms, passes);
  secure::sdsc_SetSearchTimeout(wait_ms, passes);
}

std::span<const model_info> Models() { return kModels; }

// Both numbers must match. The first match wins, so a pair must be unique in the table to be
// reachable. The pointer goes into the constant table and stays valid.
const model_info* FindModel(std::uint32_t apid, std::uint16_t hwid) {
  for (const auto& m : kModels) {
    if (m.apid == apid && m.hwid == hwid) return &m;
  }
  return nullptr;
}

// Created on first use and shared by all searches and operations. Entry i of a record list belongs
// to entry i of its summary list, so both must always be grown and shrunk together.
DeviceLists& Lists() {
  static DeviceLists lists;
  return lists;
}

void Log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  // Flushed each time so that the lines appear at once even when standard output is a pipe or a
  // file.
  std::fflush(stdout);
}

void debug_print(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  platform::DebugOutput(text);
}

int SearchPasses(int timeout_ms) { return timeout_ms < 1000 ? 1 : timeout_ms / 1000; }

// Prints each byte as a decimal number, not as BCD: 0x14070B0C gives \" Build 20071112\". A zero
// word gives an empty text, which callers can append unchanged.
std::string BuildText(std::uint32_t build) {
  if (build == 0) return {};
  char text[40];
  std::snprintf(text, sizeof text, " Build %02d%02d%02d%02d", static_cast<int>(build >> 24),
                static_cast<int>((build >> 16) & 0xff), static_cast<int>((build >> 8) & 0xff),
                static_cast<int>(build & 0xff));
  return text;
}

std::string FirmwareText(std::uint32_t version, std::uint16_t flags, std::uint32_t build) {
  char text[64];
  // The top three bytes are major, minor and patch in BCD; the lowest is ignored. 0x01120300 gives
  // Ver1.12.3, and 0x01200000 gives Ver1.20.
  int major = Bcd(version >> 24), minor = Bcd((version >> 16) & 0xff), patch = Bcd((version >> 8) & 0xff);
  if (patch != 0) {
    std::snprintf(text, sizeof text, "Ver%d.%d.%d", major, minor, patch);
  } else {
    std::snprintf(text, sizeof text, "Ver%d.%d", major, minor);
  }
  std::string out = text;
  if (flags & 0x10) out += BuildText(build);
  return out;
}

// Returns the model's class, except that class 0 rises to 3 when the firmware's major is at least
// 1 and its minor at least 20: version 0x01200000 gives 3, 0x01190000 stays 0.
int LegacySecurityLevel(std::uint32_t security_class, std::uint32_t version) {
  int major = Bcd(version >> 24), minor = Bcd((version >> 16) & 0xff);
  // Both parts are tested apart: 2.5 is not newer than 1.20 here.
  if (security_class == 0 && major >= 1 && minor >= 20) return 3;
  return static_cast<int>(security_class);
}

std::string MacText(const std::uint8_t mac[6]) {
  char text[13];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X%02X%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return text;
}

// Takes the bytes in memory order, so an address in network byte order prints correctly on any
// host.
std::string DottedText(std::uint32_t address) {
  const auto* b = reinterpret_cast<const std::uint8_t*>(&address);
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return text;
}

void CopyText(char* field, std::size_t size, const char* text) {
  // strnlen stops at size - 1, so a longer text is cut and the terminator always fits. The size
  // must be at least 1.
  std::size_t n = text ? strnlen(text, size - 1) : 0;
  if (n) std::memcpy(field, text, n);
  field[n] = '\0';
}

// Turns the timeout into passes with a wait of 1000 ms: 3500 gives 3 passes. Earlier finds are not
// cleared, so the new ones are appended and the refresh covers the whole list.
device_list_node* search_legacy_devices(int timeout_ms) {
  int passes = SearchPasses(timeout_ms);
  SetSearchTimings(1000, passes);
  int rc = legacy::dsc_EnumSearch(2, "255.255.255.255", on_legacy_device_found);
  if (rc != 1) Log("dsc_EnumSearch fail = %d\n", rc);
  return RefreshLegacy();
}

device_list_node* search_legacy_devices_by_list(std::int32_t* addresses, int count, int passes, int wait_ms) {
  // Zero or a negative number of passes selects the default of 3.
  if (passes <= 0) passes = 3;
  SetSearchTimings(wait_ms, passes);
  int rc = legacy::dsc_EnumSearch_list(addresses, on_legacy_device_found, count);
  if (rc != 1) Log("dsc_EnumSearch_list fail = %d\n", rc);
  return RefreshLegacy();
}

// The search's callback. It only stores the record beside an empty summary; the device is queried
// later by RefreshLegacy. The result is 1 even for a null or unlisted device, and a device
// reported twice is stored twice.
int on_legacy_device_found(const legacy::dsc_device* device) {
  if (!device) return 1;
  if (!FindModel(device->apid, device->hwid)) {
    Log("apid = %02x hwid = %02x not in device list\n", static_cast<unsigned>(device->apid),
        static_cast<unsigned>(device->hwid));
    return 1;
  }
  DeviceLists& l = Lists();
  l.dsc_device_list.push_back(*device);
  l.zorv_device_list.push_back(device_list_node{});
  return 1;
}

// Fills summary i from its stored record, then from the device itself over one attached session.
// It returns -1 at the first step that fails, and the fields written before that keep their new
// values. Both references point into the lists, so nothing may be added or removed meanwhile.
int update_zorv_device(std::size_t i) {
  DeviceLists& l = Lists();
  if (i >= l.dsc_device_list.size()) return -1;
  const legacy::dsc_device& record = l.dsc_device_list[i];
  device_list_node& node = l.zorv_device_list[i];
  const model_info* model = FindModel(record.apid, record.hwid);
  if (!model) return -1;
  CopyText(node.model, model->name);
  Log("update_zorv_device modelname = %s\n", node.model);
  CopyText(node.mac, MacText(record.mac1).c_str());
  CopyText(node.ip, DottedText(record.lan1_reported).c_str());
  // The port chosen here is the one asked for netmask and gateway. With lan_bits 2 it is 1, and
  // MAC and address are replaced by those of the second LAN; 1 or 3 selects port 0, and other
  // values leave 255.
  int port = 255;
  if (record.lan_bits == 2) {
    port = 1;
    CopyText(node.mac, MacText(record.mac2).c_str());
    CopyText(node.ip, DottedText(record.lan2_reported).c_str());
  } else if (record.lan_bits == 1 || record.lan_bits == 3) {
    port = 0;
  }

  int handle = -1;
  int rc = legacy::dsc_Attach(&record, &handle);
  if (rc != legacy::kOk) {
    Log("dsc_Attach fail = %d\n", rc);
    return -1;
  }
  // From here on every exit has to detach the handle, so each failing step returns through this
  // helper.
  auto fail = [&] {
    legacy::dsc_Detach(handle);
    return -1;
  };
  legacy::dsc_SetTimeout(handle, 300, 2);

  Log("dsc_GetKernelInfo start\n");
  std::uint8_t kernel[16] = {};
  rc = legacy::dsc_GetKernelInfo(handle, kernel);
  if (rc != legacy::kOk) {
    Log("dsc_GetKernelInfo fail = %d\n", rc);
    return fail();
  }
  std::uint32_t version = 0, serial = 0;
  std::uint16_t flags = 0;
  // The words are copied out because the byte buffer need not be aligned for them: version at
  // offset 0, serial at 8, flags at 12.
  std::memcpy(&version, kernel, 4);
  std::memcpy(&serial, kernel + 8, 4);
  std::memcpy(&flags, kernel + 12, 2);
  node.security_level = LegacySecurityLevel(model->security_class, version);
  std::uint32_t build = 0;
  // The build word is requested only when the flag says there is one. Otherwise build stays 0 and
  // the firmware text carries no build part.
  if (flags & 0x10) {
    rc = legacy::dsc_GetBuildDate(handle, &build);
    if (rc != legacy::kOk) {
      Log("dsc_GetBuildDate fail = %d\n", rc);
      return fail();
    }
    Log("buildDate_string = %s\n", BuildText(build).c_str());
  }
  CopyText(node.firmware, FirmwareText(version, flags, build).c_str());
  node.svrflag = flags & 1;
  node.serial = serial;

  std::uint32_t value = 0;
  rc = legacy::dsc_GetNetmask(handle, port, &value);
  if (rc != legacy::kOk) {
    Log("dsc_GetNetmask fail = %d\n", rc);
    return fail();
  }
  // Zero and all ones count as no address, and the field then keeps its former text. The DNS
  // fields below are emptied instead.
  if (value != 0 && value != 0xffffffffu) CopyText(node.netmask, DottedText(value).c_str());
  rc = legacy::dsc_GetGateway(handle, port, &value);
  if (rc != legacy::kOk) {
    Log("dsc_GetGateway fail = %d\n", rc);
    return fail();
  }
  if (value != 0 && value != 0xffffffffu) CopyText(node.gateway, DottedText(value).c_str());
  std::uint32_t dns[2] = {};
  rc = legacy::dsc_GetDNS(handle, 255, &dns[0], &dns[1]);
  if (rc != legacy::kOk) {
    Log("dsc_GetDNS fail = %d\n", rc);
    return fail();
  }
  char* dns_fields[2] = {node.dns1, node.dns2};
  for (int k = 0; k < 2; ++k) {
    bool none = dns[k] == 0 || dns[k] == 0xffffffffu;
    CopyText(dns_fields[k], 16, none ? "" : DottedText(dns[k]).c_str());
  }

  char name[41] = {};
  if (legacy::dsc_GetName(handle, name) != legacy::kOk) {
    Log("Get server name failed\n");
    return fail();
  }
  Log("Server name = %s\n", name);
  CopyText(node.name, name);
  std::uint8_t snmp[kSnmpRecordSize] = {};
  if (legacy::dsc_GetSNMP(handle, snmp) != legacy::kOk) {
    Log("Get snmp location name failed\n");
    return fail();
  }
  // The record's text may fill all 40 bytes without a terminator, so it is copied into a zeroed
  // buffer one byte longer.
  char location[kSnmpTextSize + 1] = {};
  std::memcpy(location, snmp + kSnmpLocationOffset, kSnmpTextSize);
  Log("snmp location = %s\n", location);
  CopyText(node.location, location);
  legacy::dsc_Detach(handle);
  return 0;
}

// Finds the summary whose address equals the key's and whose MAC agrees in its 12 digits,
// refreshes it and copies it over the key. A failed refresh is only logged, and the result is
// still 0; -1 means that no entry matched.
int get_legacy_device_info(device_list_node* key, int) {
  DeviceLists& l = Lists();
  for (std::size_t i = 0; i < l.zorv_device_list.size(); ++i) {
    const device_list_node& node = l.zorv_device_list[i];
    if (std::strcmp(node.ip, key->ip) != 0 || std::strncmp(node.mac, key->mac, 12) != 0) continue;
    if (update_zorv_device(i) == -1) Log("Something wrong with update_zorv_device\n");
    *key = l.zorv_device_list[i];
    return 0;
  }
  return -1;
}

namespace {

// Picks the MAC of the LAN the record was found on, by the same rule as update_zorv_device, so a
// device can be named even while its summary is empty.
std::string LegacyRecordMac(const legacy::dsc_device& d) { return MacText(d.lan_bits == 2 ? d.mac2 : d.mac1); }
std::string SecureRecordMac(const secure::sdsc_device& d) {
  return MacText(d.lan_selector == 2 ? d.lan2_mac : d.lan1_mac);
}

// Removes the entries of a pair of lists that `drop` selects, keeping the
// order of the rest; every entry is examined once.
template <typename Record, typename Node, typename Drop>
void RemovePairs(std::vector<Record>& records, std::vector<Node>& nodes, Drop drop) {
  // Kept entries move down to position kept, which never passes i, so no entry is overwritten
  // before it is examined. Dropping 1 and 2 of 0..4 moves 3 and 4 to places 1 and 2.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (drop(records[i], nodes[i])) continue;
    if (kept != i) {
      records[kept] = records[i];
      nodes[kept] = nodes[i];
    }
    ++kept;
  }
  records.resize(kept);
  nodes.resize(kept);
}

}  // namespace

// Removes all entries, legacy and secure, whose summary or record carries this MAC. Digits are
// compared as text, so they must be upper case.
int remove_device_by_mac(const char* mac) {
  DeviceLists& l = Lists();
  // The result is the number of secure entries before the removal, not the number removed. A null
  // MAC removes nothing and returns the same count.
  int secure_before = static_cast<int>(l.sds_info_list.size());
  if (!mac) return secure_before;
  RemovePairs(l.dsc_device_list, l.zorv_device_list, [&](const legacy::dsc_device& r, const device_list_node& n) {
    return std::strncmp(n.mac, mac, 12) == 0 || LegacyRecordMac(r) == mac;
  });
  RemovePairs(l.sds_info_list, l.sds_device_list, [&](const secure::sdsc_device& r, const sds_device_list_node& n) {
    return std::strncmp(n.mac, mac, 12) == 0 || SecureRecordMac(r) == mac;
  });
  // The chains pointed into the lists; the next search links them anew.
  l.legacy_head = nullptr;
  l.secure_head = nullptr;
  return secure_before;
}

// The heads are reset along with the lists, since they point at nodes that no longer exist.
void ClearAll() {
  DeviceLists& l = Lists();
  l.dsc_device_list.clear();
  l.zorv_device_list.clear();
  l.sds_info_list.clear();
  l.sds_device_list.clear();
  l.legacy_head = nullptr;
  l.secure_head = nullptr;
}

}  // namespace plugins::tessvo
