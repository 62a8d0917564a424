// Capability queries, information texts, network settings and locate.
#include <cstdio>
#include <cstring>

#include "plugins/gateway-protocol/codes.hpp"
#include "plugins/gateway-protocol/operations.hpp"
#include "plugins/gateway-protocol/search.hpp"
#include "plugins/gateway-protocol/session.hpp"
#include "plugins/gateway-protocol/writes.hpp"
#include "plugins/platform/sockets.hpp"
#include "plugins/secure-client/account.hpp"
#include "plugins/secure-client/codes.hpp"
#include "plugins/secure-client/network.hpp"
#include "plugins/secure-client/services.hpp"
#include "plugins/secure-client/snmp.hpp"
#include "plugins/secure-client/system.hpp"
#include "plugins/ulvat/frame.hpp"
#include "plugins/ulvat/legacy_reads.hpp"
#include "plugins/ulvat/models.hpp"
#include "plugins/ulvat/operations.hpp"
#include "plugins/ulvat/record.hpp"
#include "plugins/ulvat/state.hpp"

namespace plugins::ulvat {

namespace {

namespace gw = plugins::gateway;
namespace sc = plugins::secure;

// Only together with a security view of 2 do these two values change the wizard level, to 4 and 5.
constexpr std::uint32_t kWizardApidA = 0x80003660;
constexpr std::uint32_t kWizardApidB = 0x80005217;

// The eight values are passed in a fixed order and a format takes them from the front. The short
// format ends at the mode, so the MAC address and firmware are ignored; a new format must keep the
// order. The text is cut at 2047 characters.
std::string Format(const char* format, const Summary& s, int mode, const std::string& mac) {
  char text[2048];
  std::snprintf(text, sizeof text, format, s.ip.c_str(), s.netmask.c_str(), s.gateway.c_str(), s.dns1.c_str(),
                s.dns2.c_str(), mode, mac.c_str(), s.firmware.c_str());
  return text;
}

// The two forms differ in a single space, after "Serial No." in the C form, so a caller that
// splits at the label sees different text.
std::string NineLines(const Summary& s, bool c_form) {
  char text[2048];
  std::snprintf(text, sizeof text,
                c_form ? "Model\t%s\nIP\t%s\nNetmask\t%s\nGateway\t%s\nDns1\t%s\nDns2\t%s\nMAC Address\t%s\n"
                         "Serial No. \t%s\nFirmware Ver.\t%s\n"
                       : "Model\t%s\nIP\t%s\nNetmask\t%s\nGateway\t%s\nDns1\t%s\nDns2\t%s\nMAC Address\t%s\n"
                         "Serial No.\t%s\nFirmware Ver.\t%s\n",
                s.model.c_str(), s.ip.c_str(), s.netmask.c_str(), s.gateway.c_str(), s.dns1.c_str(), s.dns2.c_str(),
                s.mac.c_str(), s.serial.c_str(), s.firmware.c_str());
  return text;
}

// Reads of a legacy device without login; the entry keeps what was read.
int ReadLegacyInfo(LegacyDeviceEntry& e, bool full, std::uint32_t* mode) {
  int session = -1;
  if (check_result(AttachLegacy(e, &session)) != 0) return -1;
  std::int32_t port = lan_index_of(e);
  // The results are ignored here: a value that cannot be read keeps what the entry held before,
  // and the remaining reads still run.
  read_gateway(session, port, e);
  read_netmask(session, port, e);
  read_dns(session, e);
  read_kernel_info(session, e);
  if (full) {
    read_serial_number(session, e);
    read_build_date(session, e);
  }
  std::uint32_t m = 0;
  // The caller's mode is written only after a successful read, so its starting value stands
  // otherwise.
  if (check_result(gw::dsc_GetIPConfig(session, port, &m)) == 0) *mode = m;
  check_result(gw::dsc_Detach(session));
  return 0;
}

// Gateway first: a device that does not give it ends the read (released).
bool ReadAddressing(int session, std::int32_t port, LegacyDeviceEntry& e) {
  // On failure the session is already detached here, so the caller must return without using or
  // detaching it again.
  if (read_gateway(session, port, e) != 0) {
    check_result(gw::dsc_Detach(session));
    return false;
  }
  read_netmask(session, port, e);
  read_dns(session, e);
  return true;
}

// The flags tell a failed read from a device that really holds zeros; only a structure whose flag
// is set is passed to the summary.
struct SecureReads {
  sc::sdsc_network_setting network{};
  sc::sdsc_system_info info{};
  bool have_network = false, have_info = false;
};

// Builds the one-line text for both GetDeviceInfo and SetArpTable. A listed device gets a text and
// a result of 0 even when no session could be opened, because the stored record fills the gaps.
// Only an unlisted MAC address gives -1.
int OneLineInfo(char* ip_out, const char* mac, const char* user, const char* password, bool arp,
                const DeliverText& deliver) {
  if (LegacyDeviceEntry* e = find_device_by_mac(mac)) {
    if (ip_out != nullptr) std::snprintf(ip_out, 16, "%s", address_text(e->device.address).c_str());
    std::uint32_t mode = 0;
    // The short text has no firmware field, so the serial number and build date are read only for
    // the long one.
    ReadLegacyInfo(*e, !arp, &mode);
    Summary s = fill_legacy_summary(*e, "", "");
    deliver(arp ? Format("IP:%s:Netmask:%s:Gateway:%s:Dns1:%s:Dns2:%s:flag:%d::", s, static_cast<int>(mode), "")
                : Format("IP:%s:Netmask:%s:Gateway:%s:Dns1:%s:Dns2:%s:ifconf:%d:mac:%s:FirmVer:%s::", s,
                         static_cast<int>(mode), mac));
    return 0;
  }
  SecureDeviceEntry* se = find_secure_device_by_mac(mac);
  if (se == nullptr) return -1;
  SecureReads r;
  // The frame's result is not looked at. After a failed attach or login the function does not run,
  // both flags stay false and the summary comes from the record alone.
  SecureFrame(*se, user, password, [&](int session) {
    r.have_network = check_result(sc::sdsc_GetNetworkSetting(session, &r.network)) == 0;
    r.have_info = check_result(sc::sdsc_GetSystemInformation(session, &r.info)) == 0;
    return 0;
  });
  Summary s = fill_secure_summary(se->record, r.have_network ? &r.network : nullptr, r.have_info ? &r.info : nullptr);
  // The secure device's configuration option of LAN 1 stands for the mode.
  int mode = r.have_network ? r.network.ipv4[0].option : 0;
  // The short text of a secure device carries a constant 0 as its flag; only the long one shows
  // the option that was read.
  deliver(arp ? Format("IP:%s:Netmask:%s:Gateway:%s:Dns1:%s:Dns2:%s:flag:%d::", s, 0, "")
              : Format("IP:%s:Netmask:%s:Gateway:%s:Dns1:%s:Dns2:%s:ifconf:%d:mac:%s:FirmVer:%s::", s, mode, s.mac));
  return 0;
}

// A dotted address; all-ones for anything else.
std::uint32_t Dotted(const char* text) {
  std::uint32_t address = 0;
  return platform::ParseIpv4(text, &address) ? address : 0xffffffffu;
}

bool DnsGiven(const NetworkChange& c) {
  return std::strncmp(c.dns1, "0.0.0.0", 7) != 0 || std::strncmp(c.dns2, "0.0.0.0", 7) != 0;
}

// The size comes from the array type, so this works on fields of a structure but not on a plain
// pointer. Text is cut to N - 1 characters and null empties the field.
template <std::size_t N>
void Put(char (&field)[N], const char* text) {
  std::snprintf(field, N, "%s", text ? text : "");
}

}  // namespace

// A legacy device answers with its security view, apart from the two apid values above. A secure
// device gives 7 when its model is in the wizard list, otherwise 8, or 9 for a name containing
// "RK" in the C form. The list is searched first, so a listed "RK" model still gives 7.
int WizardLevel(const char* mac, bool c_form) {
  if (const LegacyDeviceEntry* e = find_device_by_mac(mac)) {
    if (e->security_view == 2 && e->device.apid == kWizardApidA) return 4;
    if (e->security_view == 2 && e->device.apid == kWizardApidB) return 5;
    return static_cast<int>(e->security_view);
  }
  const SecureDeviceEntry* se = find_secure_device_by_mac(mac);
  if (se == nullptr) return -1;
  // The length is bounded by the field, as a name that fills it need not end in a terminator.
  std::string model(se->record.model, strnlen(se->record.model, sizeof se->record.model));
  for (const char* name : SecureWizardModels()) {
    if (model == name) return 7;
  }
  return c_form && model.find("RK") != std::string::npos ? 9 : 8;
}

int HttpsCapable(const char* mac) {
  if (LegacyDeviceEntry* e = find_device_by_mac(mac)) {
    int session = -1;
    if (check_result(AttachLegacy(*e, &session)) != 0) return -1;
    std::uint32_t flags = 0;
    // Bit 4 of the console flags is the answer: 0x10 gives 1 and 0x0f gives 0. If the flags cannot
    // be read, the value stored in the entry is used, but a failed attach above gives -1 instead.
    int result = check_result(gw::dsc_GetConsole(session, &flags)) == 0 ? static_cast<int>((flags >> 4) & 1)
                                                                          : static_cast<int>(e->https_capable);
    check_result(gw::dsc_Detach(session));
    return result;
  }
  return find_secure_device_by_mac(mac) != nullptr ? 1 : -1;
}

int GetDeviceInfo(char* ip_out, const char* mac, const char* user, const char* password, const DeliverText& deliver) {
  return OneLineInfo(ip_out, mac, user, password, false, deliver);
}

int SetArpTable(char* ip_out, const char* mac, const char* user, const char* password, const DeliverText& deliver) {
  return OneLineInfo(ip_out, mac, user, password, true, deliver);
}

// A legacy device that cannot be attached is still reported from its stored entry with a result of
// 0, while one that attaches but does not give its gateway delivers nothing and returns -1.
int DeviceGetInfo(const char* mac, const char* user, const char* password, bool c_form, const DeliverText& deliver) {
  if (LegacyDeviceEntry* e = find_device_by_mac(mac)) {
    int session = -1;
    if (check_result(AttachLegacy(*e, &session)) == 0) {
      if (!ReadAddressing(session, lan_index_of(*e), *e)) return -1;
      read_kernel_info(session, *e);
      read_serial_number(session, *e);
      read_build_date(session, *e);
      check_result(gw::dsc_Detach(session));
    }
    deliver(NineLines(fill_legacy_summary(*e, "", ""), c_form));
    return 0;
  }
  SecureDeviceEntry* se = find_secure_device_by_mac(mac);
  if (se == nullptr) return -1;
  SecureReads r;
  sc::sdsc_general_setting general{};
  sc::sdsc_snmp_agent agent{};
  // No secure session is tried without both a user and a password. The text is then built from the
  // record, with empty name and location parts.
  if (user != nullptr && password != nullptr && user[0] != '\0' && password[0] != '\0') {
    SecureFrame(*se, user, password, [&](int session) {
      r.have_network = check_result(sc::sdsc_GetNetworkSetting(session, &r.network)) == 0;
      r.have_info = check_result(sc::sdsc_GetSystemInformation(session, &r.info)) == 0;
      // The first character is cleared so that a failed call contributes an empty part, whatever
      // it may have left in the structure.
      if (check_result(sc::sdsc_GetGeneralSetting(session, &general)) != 0) general.name[0] = '\0';
      if (check_result(sc::sdsc_GetSNMPAgent(session, &agent)) != 0) agent.location[0] = '\0';
      return 0;
    });
  }
  Summary s = fill_secure_summary(se->record, r.have_network ? &r.network : nullptr, r.have_info ? &r.info : nullptr);
  char text[4096];
  // The nine lines come first, then name, location, serial number and firmware, separated by
  // colons. The last two therefore appear twice in the text.
  std::snprintf(text, sizeof text, "%s:%s:%s:%s:%s", NineLines(s, c_form).c_str(), general.name, agent.location,
                s.serial.c_str(), s.firmware.c_str());
  deliver(text);
  return 0;
}

// Writes the new addresses and then brings the list entry in line with them. The entry is touched
// only after the frame has returned 0, so a failed write leaves the list as it was.
int ModifyNetwork(const char* mac, const char* user, const char* password, const NetworkChange& c) {
  const std::uint32_t address = Dotted(c.ip);
  if (LegacyDeviceEntry* e = find_device_by_mac(mac)) {
    // The address is checked before anything is written, so that a refused
    // address leaves the device as it was.
    if (c.mode == 0) {
      std::uint32_t host = platform::NetworkToHost(address);
      std::uint8_t last = static_cast<std::uint8_t>(host);
      if (address == 0xffffffffu || address == 0 || last == 0 || last == 255) {
        SetLastError("Input invalid");
        return -1;
      }
    }
    int result = LegacyFrame(*e, user, password, true, [&](int session) {
      // Each failed step returns at once, so the save and restart is requested only after all the
      // writes have succeeded. In modes other than 0 the address, netmask and gateway are not
      // sent.
      if (check_result(gw::dsc_SetDNS(session, gw::kDefaultPort, Dotted(c.dns1), Dotted(c.dns2))) != 0) return -1;
      if (check_result(gw::dsc_SetIPConfig(session, gw::kDefaultPort, c.mode)) != 0) return -1;
      if (c.mode == 0) {
        if (check_result(gw::dsc_SetNetmask(session, gw::kDefaultPort, Dotted(c.netmask))) != 0) return -1;
        if (check_result(gw::dsc_SetIP(session, gw::kDefaultPort, address)) != 0) return -1;
        if (check_result(gw::dsc_SetGateway(session, gw::kDefaultPort, Dotted(c.gateway))) != 0) return -1;
      }
      return check_result(gw::dsc_SaveAndRestart(session));
    });
    if (result != 0) return -1;
    e->device.lan1_address = e->device.address = address;
    gw::dsc_device copy = e->device;
    add_legacy_device(&copy);
    return 0;
  }
  SecureDeviceEntry* se = find_secure_device_by_mac(mac);
  if (se == nullptr) return -1;
  int result = SecureFrame(*se, user, password, [&](int session) {
    // Everything but what changes is kept as the device holds it.
    sc::sdsc_network_setting setting{};
    if (check_result(sc::sdsc_GetNetworkSetting(session, &setting)) != 0) return -1;
    // LAN 2 is chosen only when the change is marked whole and its lan is not 1; otherwise index
    // 0, LAN 1, is changed.
    int lan = c.whole && c.lan != 1 ? 1 : 0;
    setting.ipv4[lan].option = static_cast<std::int32_t>(c.mode);
    Put(setting.ipv4[lan].address, c.ip);
    Put(setting.ipv4[lan].netmask, c.netmask);
    Put(setting.ipv4[lan].gateway, c.gateway);
    if (DnsGiven(c)) {
      Put(setting.dns[0], c.dns1);
      Put(setting.dns[1], c.dns2);
    }
    if (c.whole && c.ipv6 != nullptr) {
      if (lan == 0) {
        setting.ip_version = 1;
      } else {
        setting.lan_mode = 1;
        setting.ip_version_lan2 = 1;
      }
      setting.ipv6[lan].option = c.ipv6_mode;
      Put(setting.ipv6[lan].address, c.ipv6);
      setting.ipv6[lan].prefix = c.ipv6_prefix;
      Put(setting.ipv6[lan].gateway, c.ipv6_gateway);
    }
    sc::sdsc_network_setting reply{};
    return check_result(sc::sdsc_SetNetworkSetting(session, &setting, &reply));
  });
  if (result != 0) return -1;
  se->record.lan1_reported = se->record.lan1 = address;
  if (c.whole && c.ipv6 != nullptr) {
    // The record's own selector decides which pair of IPv6 texts is updated, not the lan of the
    // change. Each pair is a text and its copy, and both are kept equal.
    char* first = se->record.lan_selector == 2 ? se->record.lan2_ipv6 : se->record.lan1_ipv6;
    char* second = se->record.lan_selector == 2 ? se->record.lan2_ipv6_copy : se->record.lan1_ipv6_copy;
    // 40 bytes hold the longest all-hexadecimal form: eight groups of four digits, seven colons
    // and a terminator.
    std::snprintf(first, 40, "%s", c.ipv6);
    std::snprintf(second, 40, "%s", c.ipv6);
  }
  sc::sdsc_device copy = se->record;
  add_secure_device(&copy);
  return 0;
}

int GetNetwork(const char* mac, const char* user, const char* password,
               const std::function<void(const NetworkValues&)>& deliver) {
  NetworkValues v;
  if (LegacyDeviceEntry* e = find_device_by_mac(mac)) {
    // The address is taken before the reads, with the LAN 1 address standing in when the first one
    // is 0.
    std::uint32_t shown = e->device.address != 0 ? e->device.address : e->device.lan1_address;
    int session = -1;
    if (check_result(AttachLegacy(*e, &session)) != 0) {
      // Without a session only the first address is delivered, the other values keep their
      // defaults and the result is still 0.
      v.address[0] = address_text(shown);
      deliver(v);
      std::fflush(stdout);
      return 0;
    }
    std::int32_t port = lan_index_of(*e);
    if (!ReadAddressing(session, port, *e)) return -1;
    std::uint32_t mode = 0;
    if (check_result(gw::dsc_GetIPConfig(session, port, &mode)) == 0) e->ip_config = mode;
    check_result(gw::dsc_Detach(session));
    v.address[0] = address_text(shown);
    v.netmask[0] = address_text(e->netmask);
    v.gateway[0] = address_text(e->gateway);
    v.dns1 = address_text(e->dns1);
    v.dns2 = address_text(e->dns2);
    // The single mode read from a legacy device fills all six places, so a mode of 1 shows as 1 in
    // each. If that read failed they are 0, while the entry keeps its earlier mode.
    for (int i = 0; i < 2; ++i) v.ipv4_option[i] = v.ipv6_option[i] = v.ipv6_prefix[i] = static_cast<std::int32_t>(mode);
    deliver(v);
    std::fflush(stdout);
    return 0;
  }
  SecureDeviceEntry* se = find_secure_device_by_mac(mac);
  if (se == nullptr) return -1;
  sc::sdsc_network_setting n{};
  bool read = false;
  int result = SecureFrame(*se, user, password, [&](int session) {
    if (sc::sdsc_GetNetworkSetting(session, &n) != sc::kOk) {
      console_print("sdsc_GetNetworkSetting fail = %d\n", -1);
      return check_result(-1);
    }
    read = true;
    console_print("V4IpAddress = %s\n", n.ipv4[0].address);
    return 0;
  });
  // A failed detach also ends here, so values that were read correctly are then not delivered.
  if (result != 0 || !read) return -1;
  // Index 0 is LAN 1 and index 1 is LAN 2; the DNS servers below are shared by both.
  for (int i = 0; i < 2; ++i) {
    v.ipv4_option[i] = n.ipv4[i].option;
    v.address[i] = n.ipv4[i].address;
    v.netmask[i] = n.ipv4[i].netmask;
    v.gateway[i] = n.ipv4[i].gateway;
    v.ipv6_option[i] = n.ipv6[i].option;
    v.ipv6[i] = n.ipv6[i].address;
    v.ipv6_prefix[i] = n.ipv6[i].prefix;
    v.ipv6_gateway[i] = n.ipv6[i].gateway;
  }
  v.dns1 = n.dns[0];
  v.dns2 = n.dns[1];
  deliver(v);
  std::fflush(stdout);
  return 0;
}

// The duration reaches only a secure device; the legacy call takes just the option. When the
// locate call itself fails, both branches write the same fixed text instead of the client's
// reason.
int DeviceLocate(const char* mac, const char* user, const char* password, std::int32_t option,
                 std::int32_t duration) {
  if (LegacyDeviceEntry* e = find_device_by_mac(mac)) {
    return LegacyFrame(*e, user, password, true, [&](int session) {
      if (gw::dsc_Locate(session, static_cast<std::uint32_t>(option)) == gw::kOk) return 0;
      SetLastError("export error");
      return -1;
    });
  }
  SecureDeviceEntry* se = find_secure_device_by_mac(mac);
  if (se == nullptr) return -1;
  return SecureFrame(*se, user, password, [&](int session) {
    sc::sdsc_action_result reply{};
    if (sc::sdsc_SetLocate(session, sc::sdsc_locate_param{option, duration}, &reply) == sc::kOk) return 0;
    SetLastError("export error");
    return -1;
  });
}

}  // namespace plugins::ulvat
