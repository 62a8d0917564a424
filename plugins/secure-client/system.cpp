/*
 * Reads and changes a device's clock, its name and description and its list of allowed IP
 * addresses, and restarts it. A call checks its arguments, copies the input before clearing the
 * result struct, runs the endpoint and, when that succeeds, reads the reply into the result.
 * Members the reply does not fill therefore stay zero. The versioned form of a device differs in
 * paths, member names and flag types, so the name and address calls resolve the API path before
 * they build a request. Changing the addresses takes one request on one form and a delete followed
 * by a post on the other.
 */
#include "plugins/secure-client/system.hpp"

#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "plugins/secure-client/codes.hpp"
#include "plugins/secure-client/endpoint.hpp"
#include "plugins/secure-client/json.hpp"

namespace plugins::secure {
namespace {

// Rows read for each address list. ReadLists indexes the ipv4 and ipv6 arrays of
// sdsc_accessible_ip up to this bound, so neither may be shorter.
constexpr int kRules = 16;

// Used for both the read and the write, whose replies have the same shape. It only adds to the
// struct, which the callers have zeroed.
void ReadTime(const char* text, sdsc_time_setting* t) {
  sdsc_JsonGetString(text, "data.datetime", sizeof t->datetime, t->datetime);
  std::int32_t count = 0;
  sdsc_JsonGetArrayCount(text, "data.zoneList", &count);
  // The second bound guards the zone table, whatever count the device reports: of 70 zones the
  // first 64 are kept, and a negative count reads none.
  for (int i = 0; i < count && i < 64; ++i) {
    sdsc_JsonGetArrayItemString(text, "data.zoneList", "timeZoneName", i, 33, t->zones[i].name);
    sdsc_JsonGetArrayItemString(text, "data.zoneList", "timeZoneId", i, 33, t->zones[i].id);
    sdsc_JsonGetArrayItemString(text, "data.zoneList", "offset", i, 33, t->zones[i].offset);
  }
  sdsc_JsonGetInt(text, "data.timezone.zoneIndex", &t->zone_index);
  sdsc_JsonGetString(text, "data.timezone.zoneId", sizeof t->zone_id, t->zone_id);
  sdsc_JsonGetBool(text, "data.timezone.dstEnable", &t->dst_enable);
  sdsc_JsonGetString(text, "data.remoteServer.server", sizeof t->server, t->server);
  sdsc_JsonGetInt(text, "data.remoteServer.interval", &t->interval);
  sdsc_JsonGetBool(text, "data.remoteServer.active", &t->server_active);
  sdsc_JsonGetString(text, "data.remoteServerStatus", sizeof t->server_status, t->server_status);
}

// A flag the versioned form sends as a boolean: stored 1 or 0.
void ReadFlag(const char* text, const char* path, const char* member, int index, bool versioned,
              std::int32_t* out) {
  if (!versioned) {
    sdsc_JsonGetArrayItemInt(text, path, member, index, out);
    return;
  }
  // The caller's value changes only when the reader answers 1; otherwise it stays as it was.
  std::uint8_t flag = 0;
  if (sdsc_JsonGetArrayItemBool(text, path, member, index, &flag) == 1) *out = flag;
}

// `enabled` tells whether the reply is read for the list's on/off switch. Without it list->enabled
// keeps its value, which is 0 after the callers' clearing.
void ReadLists(const char* text, bool versioned, bool enabled, sdsc_accessible_ip* list) {
  if (enabled) {
    if (versioned) {
      std::uint8_t flag = 0;
      if (sdsc_JsonGetBool(text, "data.ip_list_enable", &flag) == 1) list->enabled = flag;
    } else {
      sdsc_JsonGetInt(text, "data.ip_list_enable", &list->enabled);
    }
  }
  const char* v4 = versioned ? "data.ipv4_list" : "data.ip_list";
  // Tries a fixed number of rows and does not ask the reply for its count.
  for (int i = 0; i < kRules; ++i) {
    sdsc_ipv4_rule& r = list->ipv4[i];
    sdsc_JsonGetArrayItemInt(text, v4, "id", i, &r.id);
    ReadFlag(text, v4, "accessible_ip_enable", i, versioned, &r.enabled);
    sdsc_JsonGetArrayItemString(text, v4, "accessible_ip", i, sizeof r.address, r.address);
    sdsc_JsonGetArrayItemString(text, v4, "accessible_netmask", i, sizeof r.netmask, r.netmask);
    // The other form has no IPv6 list, so its ipv6 rows stay untouched.
    if (!versioned) continue;
    sdsc_ipv6_rule& r6 = list->ipv6[i];
    sdsc_JsonGetArrayItemInt(text, "data.ipv6_list", "id", i, &r6.id);
    ReadFlag(text, "data.ipv6_list", "accessible_ip_enable", i, true, &r6.enabled);
    sdsc_JsonGetArrayItemString(text, "data.ipv6_list", "accessible_ip", i, sizeof r6.address, r6.address);
    sdsc_JsonGetArrayItemInt(text, "data.ipv6_list", "prefix_length", i, &r6.prefix_length);
  }
}

// The pointers borrow from `texts`. Take them once the vector is complete: adding a string may
// move the others and leave the pointers dangling.
std::vector<const char*> Pointers(const std::vector<std::string>& texts) {
  std::vector<const char*> out;
  for (const auto& t : texts) out.push_back(t.c_str());
  return out;
}

}  // namespace

int sdsc_GetTimeSetting(int session, sdsc_time_setting* setting) {
  sdsc_session* s = sdsc_Session(session);
  if (setting == nullptr || s == nullptr) return kBadArgument;
  std::memset(setting, 0, sizeof *setting);
  Endpoint endpoint;
  endpoint.path = "/timed/config";
  EndpointReply reply;
  int code = sdsc_RunEndpoint(*s, endpoint, reply, 8192, &setting->error_code, setting->error_message);
  if (code == kOk) ReadTime(reply.text.c_str(), setting);
  return code;
}

int sdsc_SetTimeSetting(int session, const sdsc_time_setting_param* param, sdsc_time_setting* setting) {
  sdsc_session* s = sdsc_Session(session);
  if (setting == nullptr || s == nullptr || param == nullptr) return kBadArgument;
  // Taken before the result is cleared, so the input may share memory with it.
  sdsc_time_setting_param copy = *param;
  std::memset(setting, 0, sizeof *setting);
  char body[4096] = {};
  sdsc_JsonSetString(body, sizeof body, "datetime", 40, copy.datetime);
  char zone_id[34] = {};
  // Copies at most 33 characters into 34 zeroed bytes, so the text ends in a null even if the
  // field was filled to the brim. sdsc_JsonDotSetString takes no length and relies on that; the
  // server name below gets the same treatment with 256 of 257.
  std::memcpy(zone_id, copy.zone_id, strnlen(copy.zone_id, 33));
  char server[257] = {};
  std::memcpy(server, copy.server, strnlen(copy.server, 256));
  sdsc_JsonDotSetNumber(body, sizeof body, "timezone.zoneIndex", copy.zone_index);
  sdsc_JsonDotSetString(body, sizeof body, "timezone.zoneId", zone_id);
  sdsc_JsonDotSetString(body, sizeof body, "remoteServer.server", server);
  sdsc_JsonDotSetNumber(body, sizeof body, "remoteServer.interval", copy.interval);
  sdsc_JsonDotSetBool(body, sizeof body, "remoteServer.active", copy.active);
  Endpoint endpoint;
  endpoint.method = kPatch;
  endpoint.path = "/timed/config";
  endpoint.body = body;
  endpoint.token = true;
  EndpointReply reply;
  int code = sdsc_RunEndpoint(*s, endpoint, reply, 8192, &setting->error_code, setting->error_message);
  if (code == kOk) ReadTime(reply.text.c_str(), setting);
  return code;
}

namespace {

// Serves both directions: a null `input` leaves the endpoint without method, body and token of its
// own and only reads, while any other input is sent as a PATCH. Both replies are read alike.
int General(int session, const sdsc_general_setting* input, sdsc_general_setting* setting) {
  sdsc_session* s = sdsc_Session(session);
  if (setting == nullptr || s == nullptr) return kBadArgument;
  sdsc_general_setting copy{};
  // `input` and `setting` have the same type and may be one object, so the values are saved before
  // the clearing below.
  if (input != nullptr) copy = *input;
  std::memset(setting, 0, sizeof *setting);
  sdsc_ResolveApiPath(s->device.get());
  bool versioned = IsVersioned(*s->device);
  const char* member = versioned ? "devicename" : "hostname";
  // The limit counts characters and applies to sending and reading. The read adds one for the
  // null: 129 bytes on the versioned form, 41 on the other, so setting->name must hold at least
  // 129.
  std::size_t name_length = versioned ? 128 : 40;
  char body[4096] = {};
  Endpoint endpoint;
  endpoint.path = "/system/general";
  if (input != nullptr) {
    sdsc_JsonSetString(body, sizeof body, member, name_length, copy.name);
    sdsc_JsonSetString(body, sizeof body, "description", 128, copy.description);
    endpoint.method = kPatch;
    endpoint.body = body;
    endpoint.token = true;
  }
  EndpointReply reply;
  int code = sdsc_RunEndpoint(*s, endpoint, reply, 4096, &setting->error_code, setting->error_message);
  if (code != kOk) return code;
  std::string path = std::string("data.") + member;
  sdsc_JsonGetString(reply.text.c_str(), path.c_str(), name_length + 1, setting->name);
  sdsc_JsonGetString(reply.text.c_str(), "data.description", sizeof setting->description,
                     setting->description);
  return kOk;
}

}  // namespace

int sdsc_GetGeneralSetting(int session, sdsc_general_setting* setting) {
  return General(session, nullptr, setting);
}

int sdsc_SetGeneralSetting(int session, const sdsc_general_setting* input, sdsc_general_setting* setting) {
  // General takes a null input as a request to read, so without this check a set with no input
  // would quietly become a get.
  if (input == nullptr) return kBadArgument;
  return General(session, input, setting);
}

int sdsc_GetAccessibleIP(int session, sdsc_accessible_ip* list) {
  sdsc_session* s = sdsc_Session(session);
  if (list == nullptr || s == nullptr) return kBadArgument;
  std::memset(list, 0, sizeof *list);
  sdsc_ResolveApiPath(s->device.get());
  bool versioned = IsVersioned(*s->device);
  Endpoint endpoint;
  endpoint.path = versioned ? "/system/allow-list" : "/system/accessible-ip-list";
  EndpointReply reply;
  int code = sdsc_RunEndpoint(*s, endpoint, reply, 4096, &list->error_code, list->error_message);
  if (code != kOk) return code;
  // Only this read fills max_rule_count, and only on the versioned form; after a write it is 0.
  if (versioned) sdsc_JsonGetInt(reply.text.c_str(), "data.max_rule_count", &list->max_rule_count);
  ReadLists(reply.text.c_str(), versioned, true, list);
  return kOk;
}

namespace {

// Writes the rows whose id is not 0. `ipv4` and `ipv6` are the caller's
// copies, so that a reply read into `list` cannot change them midway.
int WriteAccessibleIP(sdsc_session* s, std::int32_t enabled, std::span<const sdsc_ipv4_rule> ipv4,
                      std::span<const sdsc_ipv6_rule> ipv6, sdsc_accessible_ip* list) {
  std::memset(list, 0, sizeof *list);
  sdsc_ResolveApiPath(s->device.get());
  bool versioned = IsVersioned(*s->device);
  // Every row's text fits its 256 bytes; two more for the members around them.
  std::vector<char> body(256 * (ipv4.size() + ipv6.size() + 2), '\0');
  std::vector<std::string> v4, v6;
  for (const auto& rule : ipv4) {
    if (rule.id == 0) continue;
    // On the versioned form a row also needs both an address and a netmask, or it is left out. The
    // other form gets such a row as it is, with its id.
    if (versioned && (rule.address[0] == '\0' || rule.netmask[0] == '\0')) continue;
    char entry[256] = {};
    if (!versioned) sdsc_JsonSetNumber(entry, sizeof entry, "id", rule.id);
    // The boolean is true for exactly 1, so an enabled value of 2 is sent as false here but as the
    // number 2 to the other form.
    if (versioned)
      sdsc_JsonSetBool(entry, sizeof entry, "accessible_ip_enable", rule.enabled == 1);
    else
      sdsc_JsonSetNumber(entry, sizeof entry, "accessible_ip_enable", rule.enabled);
    sdsc_JsonSetString(entry, sizeof entry, "accessible_ip", 40, rule.address);
    sdsc_JsonSetString(entry, sizeof entry, "accessible_netmask", 40, rule.netmask);
    v4.emplace_back(entry);
  }
  // This form is done with a single PATCH. `ipv6` is ignored, and the reply is not read for the
  // switch, so list->enabled comes back as 0.
  if (!versioned) {
    sdsc_JsonSetNumber(body.data(), body.size(), "ip_list_enable", enabled);
    auto p = Pointers(v4);
    sdsc_JsonDotSetObjectArray(body.data(), body.size(), "ip_list", static_cast<int>(p.size()), p.data());
    Endpoint endpoint;
    endpoint.method = kPatch;
    endpoint.path = "/system/accessible-ip-list";
    endpoint.body = body.data();
    endpoint.token = true;
    EndpointReply reply;
    int code = sdsc_RunEndpoint(*s, endpoint, reply, 4096, &list->error_code, list->error_message);
    if (code == kOk) ReadLists(reply.text.c_str(), false, false, list);
    return code;
  }
  for (const auto& rule : ipv6) {
    if (rule.id == 0) continue;
    char entry[256] = {};
    sdsc_JsonSetBool(entry, sizeof entry, "accessible_ip_enable", rule.enabled == 1);
    sdsc_JsonSetString(entry, sizeof entry, "accessible_ip", 40, rule.address);
    sdsc_JsonSetNumber(entry, sizeof entry, "prefix_length", rule.prefix_length);
    v6.emplace_back(entry);
  }
  // The versioned form has its table emptied first and then posted anew. The POST must therefore
  // carry the full set of rows, not just the changed ones, and the rows need no ids.
  Endpoint clear;
  clear.method = kDelete;
  clear.path = "/system/allow-list-table";
  clear.token = true;
  EndpointReply cleared;
  // No error members are passed, so those in `list` come from the POST alone.
  int code = sdsc_RunEndpoint(*s, clear, cleared, 4096, nullptr, nullptr);
  // Only a failed exchange stops here; the status of the DELETE is the device's.
  if (code == kTransferFailed || code == kRefused) return code;
  sdsc_JsonSetBool(body.data(), body.size(), "ip_list_enable", enabled == 1);
  // v4 and v6 are complete by now and must stay unchanged until the arrays are in the body.
  auto p4 = Pointers(v4);
  sdsc_JsonDotSetObjectArray(body.data(), body.size(), "ipv4_list", static_cast<int>(p4.size()), p4.data());
  auto p6 = Pointers(v6);
  sdsc_JsonDotSetObjectArray(body.data(), body.size(), "ipv6_list", static_cast<int>(p6.size()), p6.data());
  Endpoint post;
  post.method = kPost;
  post.path = "/system/allow-list-table";
  post.body = body.data();
  post.token = true;
  EndpointReply reply;
  code = sdsc_RunEndpoint(*s, post, reply, 4096, &list->error_code, list->error_message);
  if (code == kOk) ReadLists(reply.text.c_str(), true, true, list);
  return code;
}

}  // namespace

int sdsc_SetAccessibleIP(int session, const sdsc_accessible_ip* input, sdsc_accessible_ip* list) {
  sdsc_session* s = sdsc_Session(session);
  if (list == nullptr || s == nullptr || input == nullptr) return kBadArgument;
  // WriteAccessibleIP clears `list` before it reads the rows, and `input` may be that same struct.
  // The copy also backs the spans, so it has to live until the call returns.
  auto copy = std::make_unique<sdsc_accessible_ip>(*input);
  return WriteAccessibleIP(s, copy->enabled, copy->ipv4, copy->ipv6, list);
}

// The variant for callers with IPv4 rows only. On the versioned form the empty span sends an
// ipv6_list without entries after the table has been cleared, so no IPv6 rows are carried over.
int sdsc_SetAccessibleIP(int session, const sdsc_accessible_ip_rows* input, sdsc_accessible_ip* list) {
  sdsc_session* s = sdsc_Session(session);
  if (list == nullptr || s == nullptr || input == nullptr) return kBadArgument;
  auto copy = std::make_unique<sdsc_accessible_ip_rows>(*input);
  return WriteAccessibleIP(s, copy->enabled, copy->ipv4, {}, list);
}

// Hands the exchange to RunRestarting instead of running the endpoint here; the result is cleared
// first, so members it does not set read as zero.
int sdsc_RestartDevice(int session, sdsc_restart_result* result) {
  sdsc_session* s = sdsc_Session(session);
  if (result == nullptr || s == nullptr) return kBadArgument;
  std::memset(result, 0, sizeof *result);
  return RunRestarting(*s, "/system/restart", nullptr, *result);
}

}  // namespace plugins::secure
