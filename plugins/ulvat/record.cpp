/*
 * Turns a device entry into text for the host in two stages. First a legacy or secure entry is
 * reduced to a Summary of plain strings, with placeholders or empty text for what is not known.
 * That Summary then becomes either the tagged record text or a fixed-layout node for a C chain.
 * The functions share no state, and the nodes belong to whoever holds the chain until it is freed
 * here.
 */
#include "plugins/ulvat/record.hpp"

#include <cstdio>
#include <cstring>
#include <new>

#include "plugins/platform/cdata.hpp"
#include "plugins/platform/sockets.hpp"
#include "plugins/secure-client/account.hpp"
#include "plugins/secure-client/network.hpp"
#include "plugins/ulvat/models.hpp"

namespace plugins::ulvat {

namespace {

// The size is deduced from the array, so each text is cut to its own field and still ends in a
// zero.
template <std::size_t N>
void Put(char (&field)[N], const std::string& text) {
  std::snprintf(field, N, "%s", text.c_str());
}

std::string Stars(const char* text) { return text[0] != '\0' ? std::string(text) : std::string("**********"); }

}  // namespace

std::string address_text(std::uint32_t address) {
  if (address == 0 || address == 0xffffffffu) return {};
  return platform::Ipv4Text(address);
}

// Version parts print in hex, date bytes in decimal from last to first, and the lowest version
// byte is not shown. Version 0x01020300 with date bytes 15, 12, 19, 20 gives V1.2.3build20191215.
std::string firmware_text(std::uint32_t version, const std::uint8_t build_date[4]) {
  char text[64];
  unsigned major = version >> 24, minor = (version >> 16) & 0xff, patch = (version >> 8) & 0xff;
  int n = patch != 0 ? std::snprintf(text, sizeof text, "V%x.%x.%x", major, minor, patch)
                     : std::snprintf(text, sizeof text, "V%x.%x", major, minor);
  // Appends at the end of the version text; the longest result, with three-digit date bytes, is 26
  // characters, well inside the buffer.
  std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), "build%02d%02d%02d%02d", build_date[3],
                build_date[2], build_date[1], build_date[0]);
  return text;
}

Summary fill_legacy_summary(const LegacyDeviceEntry& e, const std::string& name, const std::string& location) {
  Summary s;
  const gateway::dsc_device& d = e.device;
  s.ip = address_text(d.address != 0 ? d.address : d.lan1_address);
  s.model = model_name(d.apid, d.hwid);
  char mac[13];
  FormatMac(d.mac, mac);
  s.mac = mac;
  s.netmask = address_text(e.netmask);
  s.gateway = address_text(e.gateway);
  s.dns1 = address_text(e.dns1);
  s.dns2 = address_text(e.dns2);
  // A serial of kind 12 fills its array without a terminator, so it is copied by size. Otherwise
  // the number is shown as signed: 0xfffffffe becomes -2.
  s.serial = e.serial_kind == 12 ? std::string(e.serial, sizeof e.serial)
                                 : std::to_string(static_cast<std::int32_t>(e.kernel_serial));
  s.firmware = firmware_text(e.firmware_version, e.build_date);
  s.svrflag = std::to_string(e.kernel_flags & 1);
  s.name = name;
  s.location = location;
  s.from_lib = "dsci";
  return s;
}

// Every selector other than 2 means the first port. Within the chosen port the reported address is
// only a fallback, and the other port is never tried.
std::uint32_t secure_address(const secure::sdsc_device& r) {
  if (r.lan_selector == 2) return r.lan2 != 0 ? r.lan2 : r.lan2_reported;
  return r.lan1 != 0 ? r.lan1 : r.lan1_reported;
}

Summary fill_secure_summary(const secure::sdsc_device& r, const secure::sdsc_network_setting* network,
                            const secure::sdsc_system_info* info) {
  Summary s;
  s.ip = address_text(secure_address(r));
  // The length is bounded because the model may fill its array without a terminator.
  s.model = std::string(r.model, strnlen(r.model, sizeof r.model));
  char mac[13];
  FormatMac(r.lan1_mac, mac);
  s.mac = mac;
  FormatMac(r.lan2_mac, mac);
  s.mac2 = mac;
  // Without the network record these four texts stay empty, while a missing serial number or
  // firmware version below is shown as asterisks.
  if (network != nullptr) {
    s.netmask = network->ipv4[0].netmask;
    s.gateway = network->ipv4[0].gateway;
    s.dns1 = network->dns[0];
    s.dns2 = network->dns[1];
  }
  s.serial = Stars(info ? info->serial_number : "");
  s.firmware = Stars(info ? info->firmware_version : "");
  s.svrflag = "1";
  s.from_lib = r.api_path[0] == '\0' ? "sdsciV1" : "sdsciV2";
  return s;
}

// The arguments must follow the order of the tags, where serial stands between dns1 and dns2.
// Texts that can come from the device pass through CdataText; ip, mac, svrflag and from_lib are
// built by this code and go in as they are.
std::string FormatUlvatDev(const Summary& s) {
  using platform::CdataText;
  char text[2048];
  std::snprintf(text, sizeof text,
                "<Ulvat_DEV><ip><![CDATA[%s]]></ip><model><![CDATA[%s]]></model><mac><![CDATA[%s]]></mac>"
                "<netmask><![CDATA[%s]]></netmask><gateway><![CDATA[%s]]></gateway><dns1><![CDATA[%s]]></dns1>"
                "<serial><![CDATA[%s]]></serial><dns2><![CDATA[%s]]></dns2><svrflag><![CDATA[%s]]></svrflag>"
                "<firmware><![CDATA[%s]]></firmware><name><![CDATA[%s]]></name>"
                "<location><![CDATA[%s]]></location><fromLib><![CDATA[%s]]></fromLib></Ulvat_DEV>",
                s.ip.c_str(), CdataText(s.model).c_str(), s.mac.c_str(), CdataText(s.netmask).c_str(),
                CdataText(s.gateway).c_str(), CdataText(s.dns1).c_str(), CdataText(s.serial).c_str(),
                CdataText(s.dns2).c_str(), s.svrflag.c_str(), CdataText(s.firmware).c_str(),
                CdataText(s.name).c_str(), CdataText(s.location).c_str(), s.from_lib.c_str());
  return text;
}

DeviceSummary* NewDeviceSummary(const Summary& s) {
  auto* node = new (std::nothrow) DeviceSummary;
  if (node == nullptr) return nullptr;
  // Zeroing also clears next, so a new node is a complete chain of one. FreeChain must release it,
  // as it was made with new.
  std::memset(node, 0, sizeof *node);
  Put(node->ip, s.ip);
  Put(node->model, s.model);
  Put(node->mac, s.mac);
  Put(node->netmask, s.netmask);
  Put(node->gateway, s.gateway);
  Put(node->dns1, s.dns1);
  Put(node->dns2, s.dns2);
  Put(node->serial, s.serial);
  Put(node->firmware, s.firmware);
  Put(node->svrflag, s.svrflag);
  Put(node->name, s.name);
  Put(node->location, s.location);
  Put(node->from_lib, s.from_lib);
  return node;
}

// The next pointer is read before its node is deleted. The caller's head ends as null, so a second
// call does nothing.
void FreeChain(DeviceSummary*& head) {
  while (head != nullptr) {
    DeviceSummary* next = head->next;
    delete head;
    head = next;
  }
}

}  // namespace plugins::ulvat
