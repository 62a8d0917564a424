/*
 * Reads and writes a device's IP configuration at /system/network, in two JSON dialects:
 * snake_case members for the empty-path form, camelCase ones with nested ipv4, ipv6 and dns
 * objects for the versioned form. A get hands the reply to Read; a set first turns the caller's
 * record into a body with sdsc_NetworkBody and then passes the reply to the same Read. Both clear
 * the output record before the request, so after a failed request it holds no settings, only what
 * the endpoint run wrote as error code and message.
 */
#include "plugins/secure-client/network.hpp"

#include <cstring>
#include <string>

#include "plugins/secure-client/codes.hpp"
#include "plugins/secure-client/endpoint.hpp"
#include "plugins/secure-client/json.hpp"

namespace plugins::secure {
namespace {

// Reads the reply of a get (`get` true) or of a set into the record.
void Read(const char* text, bool versioned, bool get, sdsc_network_setting* s) {
  auto blank = [&](char* field, const char* zero) {
    if (versioned && get && std::strcmp(field, zero) == 0) field[0] = '\0';
  };
  // The empty-path reply is read for no IPv6 members and no IP versions, so those stay zero from
  // the caller's memset.
  if (!versioned) {
    sdsc_JsonGetInt(text, "data.lan_mode", &s->lan_mode);
    for (int i = 0; i < 2; ++i) {
      sdsc_ipv4_entry& e = s->ipv4[i];
      sdsc_JsonGetArrayItemInt(text, "data.network_setting", "ip_config_option", i, &e.option);
      sdsc_JsonGetArrayItemString(text, "data.network_setting", "ip_address", i, sizeof e.address, e.address);
      sdsc_JsonGetArrayItemString(text, "data.network_setting", "netmask", i, sizeof e.netmask, e.netmask);
      sdsc_JsonGetArrayItemString(text, "data.network_setting", "gateway", i, sizeof e.gateway, e.gateway);
      sdsc_JsonGetArrayString(text, "data.dns", i, sizeof s->dns[i], s->dns[i]);
    }
    return;
  }
  sdsc_JsonGetInt(text, "data.lanMode", &s->lan_mode);
  // After a set these two are not read back: the returned record has 0 in both, whatever was sent.
  if (get) {
    sdsc_JsonGetInt(text, "data.ipVersion", &s->ip_version);
    sdsc_JsonGetInt(text, "data.ipVersionLan2", &s->ip_version_lan2);
  }
  for (int i = 0; i < 2; ++i) {
    sdsc_ipv4_entry& e = s->ipv4[i];
    sdsc_JsonGetArrayItemInt(text, "data.ipv4.networkSetting", "ipConfigOption", i, &e.option);
    sdsc_JsonGetArrayItemString(text, "data.ipv4.networkSetting", "ipAddress", i, sizeof e.address, e.address);
    sdsc_JsonGetArrayItemString(text, "data.ipv4.networkSetting", "netmask", i, sizeof e.netmask, e.netmask);
    sdsc_JsonGetArrayItemString(text, "data.ipv4.networkSetting", "gateway", i, sizeof e.gateway, e.gateway);
    blank(e.netmask, "0.0.0.0");
    blank(e.gateway, "0.0.0.0");
    sdsc_ipv6_entry& v6 = s->ipv6[i];
    sdsc_JsonGetArrayItemInt(text, "data.ipv6.networkSetting", "ipConfigOption", i, &v6.option);
    sdsc_JsonGetArrayItemString(text, "data.ipv6.networkSetting", "ipAddress", i, sizeof v6.address, v6.address);
    sdsc_JsonGetArrayItemString(text, "data.ipv6.networkSetting", "gateway", i, sizeof v6.gateway, v6.gateway);
    sdsc_JsonGetArrayItemInt(text, "data.ipv6.networkSetting", "prefix", i, &v6.prefix);
    blank(v6.gateway, "::");
    sdsc_JsonGetArrayString(text, "data.dns.list", i, sizeof s->dns[i], s->dns[i]);
  }
}

// Bounded copy: strnlen stops at n, so a field with no terminator in its first n bytes is cut
// there instead of being read further.
std::string Cut(const char* text, std::size_t n) { return std::string(text, strnlen(text, n)); }

}  // namespace

// Builds the body member by member in the caller's buffer and returns true only if each setter
// answered 1. A failed setter does not stop the others, so after false the body may lack a part.
// `size` must be at least 1, because the first byte is written at once.
bool sdsc_NetworkBody(const sdsc_network_setting& in, bool versioned, char* body, std::size_t size) {
  body[0] = '\0';
  bool ok = true;
  auto check = [&](int result) { ok = ok && result == 1; };
  std::string dns1 = Cut(in.dns[0], 254), dns2 = Cut(in.dns[1], 254);
  // These point into dns1 and dns2, so both strings must stay alive and unchanged until the DNS
  // list has been written.
  const char* dns[2] = {dns1.c_str(), dns2.c_str()};
  char entries[2][256];
  if (!versioned) {
    check(sdsc_JsonSetNumber(body, size, "lan_mode", in.lan_mode));
    for (int i = 0; i < 2; ++i) {
      char* e = entries[i];
      e[0] = '\0';
      check(sdsc_JsonSetNumber(e, 256, "ip_config_option", in.ipv4[i].option));
      check(sdsc_JsonSetString(e, 256, "ip_address", 40, in.ipv4[i].address));
      check(sdsc_JsonSetString(e, 256, "netmask", 40, in.ipv4[i].netmask));
      check(sdsc_JsonSetString(e, 256, "gateway", 40, in.ipv4[i].gateway));
    }
    const char* list[2] = {entries[0], entries[1]};
    check(sdsc_JsonDotSetObjectArray(body, size, "network_setting", 2, list));
    check(sdsc_JsonSetStringArray(body, size, "dns", 2, dns));
    return ok;
  }
  check(sdsc_JsonSetNumber(body, size, "lanMode", in.lan_mode));
  check(sdsc_JsonSetNumber(body, size, "primaryLanPreference", 0));
  check(sdsc_JsonSetNumber(body, size, "ipVersion", in.ip_version));
  check(sdsc_JsonSetNumber(body, size, "ipVersionLan2", in.ip_version_lan2));
  const char* ports[2] = {R"({"enable":true})", R"({"enable":true})"};
  check(sdsc_JsonDotSetObjectArray(body, size, "portSettings", 2, ports));
  // The second LAN goes out only if it has an address: an empty ipv4[1].address gives one array
  // entry, any text gives two. The empty-path branch above sends two in either case.
  int count = in.ipv4[1].address[0] != '\0' ? 2 : 1;
  for (int i = 0; i < count; ++i) {
    char* e = entries[i];
    e[0] = '\0';
    check(sdsc_JsonSetNumber(e, 256, "ipConfigOption", in.ipv4[i].option));
    check(sdsc_JsonSetString(e, 256, "ipAddress", 40, in.ipv4[i].address));
    check(sdsc_JsonSetString(e, 256, "netmask", 40, in.ipv4[i].netmask));
    check(sdsc_JsonSetString(e, 256, "gateway", 40, in.ipv4[i].gateway));
  }
  // With a count of 1 the second buffer was never written; passing `count` is what keeps it out of
  // the array.
  const char* v4[2] = {entries[0], entries[1]};
  check(sdsc_JsonDotSetObjectArray(body, size, "ipv4.networkSetting", count, v4));
  // `ip_version` alone decides here: with 0 the body has no ipv6 member at all.
  if (in.ip_version != 0) {
    for (int i = 0; i < 2; ++i) {
      char* e = entries[i];
      // The IPv4 entries are already in the body, so their buffers are used again. Without this
      // reset the IPv6 members would be added to the IPv4 object.
      e[0] = '\0';
      // An entry without an address is sent with option 1, whatever the record says; one with an
      // address keeps its own option.
      check(sdsc_JsonSetNumber(e, 256, "ipConfigOption", in.ipv6[i].address[0] == '\0' ? 1 : in.ipv6[i].option));
      check(sdsc_JsonSetString(e, 256, "ipAddress", 40, in.ipv6[i].address));
      check(sdsc_JsonSetNumber(e, 256, "prefix", in.ipv6[i].prefix));
      check(sdsc_JsonSetString(e, 256, "gateway", 40, in.ipv6[i].gateway));
    }
    const char* v6[2] = {entries[0], entries[1]};
    check(sdsc_JsonDotSetObjectArray(body, size, "ipv6.networkSetting", 2, v6));
  }
  char object[1024] = {};
  // The list member is written even when both servers are empty, but connectionPriority and enable
  // join it only if at least one server is given.
  if (dns1[0] != '\0' || dns2[0] != '\0') {
    check(sdsc_JsonSetNumber(object, sizeof object, "connectionPriority", 0));
    check(sdsc_JsonSetBool(object, sizeof object, "enable", 1));
  }
  check(sdsc_JsonSetStringArray(object, sizeof object, "list", 2, dns));
  check(sdsc_JsonSetObject(body, size, "dns", object));
  return ok;
}

int sdsc_GetNetworkSetting(int session, sdsc_network_setting* setting) {
  sdsc_session* s = sdsc_Session(session);
  if (setting == nullptr || s == nullptr) return kBadArgument;
  std::memset(setting, 0, sizeof *setting);
  Endpoint endpoint;
  endpoint.path = "/system/network";
  EndpointReply reply;
  int code = sdsc_RunEndpoint(*s, endpoint, reply, 4096, &setting->error_code, setting->error_message);
  if (code == kOk) Read(reply.text.c_str(), IsVersioned(*s->device), true, setting);
  return code;
}

int sdsc_SetNetworkSetting(int session, const sdsc_network_setting* input, sdsc_network_setting* setting) {
  sdsc_session* s = sdsc_Session(session);
  if (setting == nullptr || s == nullptr || input == nullptr) return kBadArgument;
  // `input` and `setting` may be the same record, so the wish is copied before the memset;
  // otherwise zeros would be sent.
  sdsc_network_setting copy = *input;
  std::memset(setting, 0, sizeof *setting);
  // The method and the body both depend on the API form, so the path has to be settled before
  // IsVersioned is asked.
  sdsc_ResolveApiPath(s->device.get());
  bool versioned = IsVersioned(*s->device);
  char body[4096];
  sdsc_NetworkBody(copy, versioned, body, sizeof body);
  Endpoint endpoint;
  endpoint.method = versioned ? kPut : kPatch;
  endpoint.path = "/system/network";
  endpoint.body = body;
  endpoint.token = true;
  EndpointReply reply;
  int code = sdsc_RunEndpoint(*s, endpoint, reply, 4096, &setting->error_code, setting->error_message);
  if (code == kOk) Read(reply.text.c_str(), versioned, false, setting);
  return code;
}

}  // namespace plugins::secure
