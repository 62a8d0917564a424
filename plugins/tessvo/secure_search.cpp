// The secure half of the device lists: mDNS and address-list searches, the
// summary of a found device and its refresh over the REST API with the
// host's credentials.
#include <cstring>
#include <memory>

#include "plugins/secure-client/account.hpp"
#include "plugins/secure-client/discovery.hpp"
#include "plugins/secure-client/mdns_search.hpp"
#include "plugins/secure-client/network.hpp"
#include "plugins/secure-client/session.hpp"
#include "plugins/secure-client/snmp.hpp"
#include "plugins/tessvo/lists.hpp"

namespace plugins::tessvo {

namespace {

// Written to firmware and serial when a node is filled without credentials.
constexpr char kHidden[] = "**********";

// Fills every node from its search record and links the nodes into the chain the host walks. An
// empty list resets the head, so that no earlier chain is returned.
sds_device_list_node* RefreshSecure() {
  DeviceLists& l = Lists();
  if (l.sds_info_list.empty()) {
    l.secure_head = nullptr;
    return nullptr;
  }
  // Empty credentials make each update stop before it attaches, so this loop opens no session.
  for (std::size_t i = 0; i < l.sds_info_list.size(); ++i) update_zorv_sds_device(i, "", "");
  l.secure_head = LinkChain(l.sds_device_list);
  return l.secure_head;
}

bool Empty(const char* text) { return !text || !*text; }

}  // namespace

// Gives the library's code, where 1 is success. A refused text gives 0, which the callers' test
// for anything but 1 treats as a failed login. Lengths equal to the field size are refused too,
// because the terminator needs the last byte.
int sds_login(int session, const char* user, const char* password) {
  secure::sdsc_credentials credentials{};
  std::size_t user_length = user ? std::strlen(user) : 0;
  std::size_t password_length = password ? std::strlen(password) : 0;
  // A cut password would be another password: refuse what does not fit.
  if (user_length >= sizeof credentials.account_name || password_length >= sizeof credentials.account_password)
    return 0;
  CopyText(credentials.account_name, user);
  CopyText(credentials.account_password, password);
  secure::sdsc_login_result result{};
  return secure::sdsc_login(session, &credentials, &result);
}

sds_device_list_node* search_sds_devices(int timeout_ms) {
  int passes = SearchPasses(timeout_ms);
  // The timeout is turned into a number of passes, which has to be set before the search starts.
  SetSearchTimings(1000, passes);
  int rc = secure::sdsc_EnumSearch("_zorv._tcp", on_sds_device_found);
  // A failed search is only logged; the devices in the list are still refreshed and returned.
  if (rc != 1) Log("sdsc_EnumSearch fail = %d\n", rc);
  debug_print("sds_info_list.size() = %d", static_cast<int>(Lists().sds_info_list.size()));
  return RefreshSecure();
}

sds_device_list_node* search_sds_devices_by_list(std::uint32_t* addresses, int count, int passes, int wait_ms) {
  // Zero or a negative count falls back to three passes.
  if (passes <= 0) passes = 3;
  SetSearchTimings(wait_ms, passes);
  int rc = secure::sdsc_EnumSearch_list(addresses, on_sds_device_found, count);
  if (rc != 1) Log("sdsc_EnumSearch_list fail = %d\n", rc);
  debug_print("sds_info_list.size() = %d", static_cast<int>(Lists().sds_info_list.size()));
  return RefreshSecure();
}

int on_sds_device_found(secure::sdsc_device* device) {
  if (!device) return 1;
  // The match may be anywhere in the model text. Rejected and null devices return 1 just like
  // accepted ones.
  if (!std::strstr(device->model, "Tessvo")) {
    Log("sdsinfo->model %s not in device list\n", device->model);
    return 1;
  }
  DeviceLists& l = Lists();
  // Both lists grow together, so index i means the same device in each. update_zorv_sds_device
  // checks i against the first list only and relies on this.
  l.sds_info_list.push_back(*device);
  l.sds_device_list.push_back(sds_device_list_node{});
  return 1;
}

// Works in two stages: the search record alone gives model, addresses and level, then a login with
// credentials reads the rest from the device. A failure in the second stage keeps what the first
// has written.
int update_zorv_sds_device(std::size_t i, const char* user, const char* password) {
  DeviceLists& l = Lists();
  if (i >= l.sds_info_list.size()) return -1;
  const secure::sdsc_device& record = l.sds_info_list[i];
  sds_device_list_node& node = l.sds_device_list[i];
  CopyText(node.model, record.model);
  Log("update_zorv_sds_device modelname = %s\n", node.model);
  // MAC and IP come from the same port: selector 2 takes LAN2, and any other value takes LAN1.
  bool lan2 = record.lan_selector == 2;
  CopyText(node.mac, MacText(lan2 ? record.lan2_mac : record.lan1_mac).c_str());
  CopyText(node.ip, DottedText(lan2 ? record.lan2_reported : record.lan1_reported).c_str());
  Log("model name=%s\n", node.model);
  // Compares the first ten characters, so "Tessvo KM5150" gets the KM5 level.
  node.security_level = std::strncmp(node.model, "Tessvo KM5", 10) == 0 ? kLevelSecureKm5 : kLevelSecure;
  CopyText(node.svrflag, "1");
  // Both must be empty to stop here; a user name without a password still goes on to the login.
  if (Empty(user) && Empty(password)) {
    CopyText(node.firmware, kHidden);
    CopyText(node.serial, kHidden);
    return 0;
  }

  int session = -1;
  int rc = secure::sdsc_Attach(&record, &session);
  if (rc != 1) {
    Log("sdsc_Attach fail = %d\n", rc);
    return -1;
  }
  // Stays -1 until all four reads have succeeded.
  int result = -1;
  bool logged_in = false;
  rc = sds_login(session, user, password);
  if (rc != 1) {
    Log("sdsc_login fail = %d\n", rc);
  } else {
    logged_in = true;
    // The records are large; they live on the heap for the time of the read.
    auto network = std::make_unique<secure::sdsc_network_setting>();
    auto system = std::make_unique<secure::sdsc_system_info>();
    auto page = std::make_unique<secure::sdsc_login_page>();
    auto agent = std::make_unique<secure::sdsc_snmp_agent>();
    // The first failing read ends the chain. The node is written only after the last one, so it
    // never mixes new details with old ones.
    if ((rc = secure::sdsc_GetNetworkSetting(session, network.get())) != 1) {
      Log("sdsc_GetNetworkSetting fail = %d\n", rc);
    } else if ((rc = secure::sdsc_GetSystemInformation(session, system.get())) != 1) {
      Log("sdsc_GetSystemInformation fail = %d\n", rc);
    } else if ((rc = secure::sdsc_GetLoginInfo(session, page.get())) != 1) {
      Log("sdsc_GetLoginInfo fail = %d\n", rc);
    } else if ((rc = secure::sdsc_GetSNMPAgent(session, agent.get())) != 1) {
      Log("sdsc_GetSNMPAgent fail = %d\n", rc);
    } else {
      CopyText(node.firmware, system->firmware_version);
      CopyText(node.serial, system->serial_number);
      CopyText(node.netmask, network->ipv4[0].netmask);
      CopyText(node.gateway, network->ipv4[0].gateway);
      CopyText(node.dns1, network->dns[0]);
      CopyText(node.dns2, network->dns[1]);
      node.address_mode = network->ipv4[0].option;
      CopyText(node.name, page->server_name);
      CopyText(node.location, agent->location);
      // An empty API path in the search record marks the first generation.
      CopyText(node.api_generation, record.api_path[0] ? "sdsciV2" : "sdsciV1");
      result = 0;
    }
  }
  // Logout needs a login that succeeded, while the detach below is due after every successful
  // attach.
  if (logged_in) {
    secure::sdsc_logout_result out{};
    secure::sdsc_logout(session, &out);
  }
  secure::sdsc_Detach(session);
  return result;
}

// The key is both question and answer: its IP and MAC select the node, and the whole node then
// overwrites it.
int get_sds_device_info(sds_device_list_node* key, int, const char* user, const char* password) {
  DeviceLists& l = Lists();
  for (std::size_t i = 0; i < l.sds_device_list.size(); ++i) {
    const sds_device_list_node& node = l.sds_device_list[i];
    // IP and the twelve MAC characters must both match, so a device whose address has changed
    // since the search is not found.
    if (std::strcmp(node.ip, key->ip) != 0 || std::strncmp(node.mac, key->mac, 12) != 0) continue;
    // A failed refresh is logged and the node is handed out as it stands, so 0 means the device
    // was found, not that its details are fresh.
    if (update_zorv_sds_device(i, user, password) == -1) Log("Something wrong with update_zorv_sds_device\n");
    *key = l.sds_device_list[i];
    return 0;
  }
  return -1;
}

}  // namespace plugins::tessvo
