/*
 * Reads and switches a device's services, and sends the locate and factory-reset requests. For the
 * versioned form the service list is the one endpoint the service calls use; the empty-path form
 * keeps two switches there and the rest on endpoints of their own. The two public service calls
 * therefore run the list step first and then, for the empty-path form only, the further steps in
 * order, stopping at the first failure. The steps fill one record owned by the caller, cleared
 * once at the start, so what an earlier step read survives the later ones. Endpoints that carry a
 * single number share GetNumber and SetNumber, driven by constant descriptions.
 */
#include "plugins/secure-client/services.hpp"

#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "plugins/secure-client/codes.hpp"
#include "plugins/secure-client/endpoint.hpp"
#include "plugins/secure-client/json.hpp"

namespace plugins::secure {
namespace {

using Field = std::int32_t sdsc_system_service::*;

// Limits on the positions looked at in the device's arrays, not on matches: an entry whose name
// the tables lack still uses up one of the places.
constexpr int kSoftwareKept = 6;
constexpr int kHardwareKept = 2;

// Ties a service name to the record member that holds its switch. As a pointer to member it
// belongs to no particular record, so the same table serves reading into `service` and writing
// from `desired`.
struct Named {
  const char* name;
  Field field;
};
// Versioned-form service names; "lldp" is only ever read by the list getter.
constexpr Named kSoftware[] = {{"webHTTPs", &sdsc_system_service::https},
                               {"serialConsole", &sdsc_system_service::serial_console},
                               {"snmpAgent", &sdsc_system_service::snmp_agent},
                               {"zorvUtility", &sdsc_system_service::zorv_command},
                               {"WINS", &sdsc_system_service::wins},
                               {"gratuitousARP", &sdsc_system_service::gratuitous_arp}};
constexpr Named kHardware[] = {{"beeper", &sdsc_system_service::beeper},
                               {"resetBtn", &sdsc_system_service::reset_button}};

// Exact, case-sensitive match. nullptr means the table lacks the name, and a caller must test for
// it before applying the pointer to a record.
Field Lookup(const char* name, std::span<const Named> table) {
  for (const auto& n : table) {
    if (std::strcmp(n.name, name) == 0) return n.field;
  }
  return nullptr;
}

// One service endpoint of the empty-path form that carries a number.
struct NumberService {
  const char* path;
  int set_method;
  const char* body_path;  // dotted member of the write body
  const char* get_read;
  const char* set_read;
  Field field;
};
constexpr NumberService kSdCard{"/chkmmc/service", kPatch,
                                "sd_card_enable",  "data.sd_card_enable",
                                "sd_card_enable",  &sdsc_system_service::sd_card_enable};
constexpr NumberService kZorv{"/utility/service",  kPatch,
                              "zorv_command",      "data.zorv_command",
                              "data.zorv_command", &sdsc_system_service::zorv_command};
constexpr NumberService kSnmp{"/snmp/config/agent-enable",     kPut, "enable", "data.enable", "data.enable",
                              &sdsc_system_service::snmp_agent};
// The dotted body path makes a nested object: lldp 1 is sent as {"lldp":{"enable":1}}, where
// kSnmp's plain "enable" gives {"enable":1}.
constexpr NumberService kLldp{"/lldp/service-enable", kPut,          "lldp.enable",
                              "lldp.enable",          "lldp.enable", &sdsc_system_service::lldp};

// Common way of the steps to the endpoint: looks the session up from its slot number and has
// errors written straight into the service record. The record is not cleared here, because it may
// already hold what earlier steps read.
int Run(int session, const Endpoint& endpoint, sdsc_system_service* service, EndpointReply& reply) {
  sdsc_session* s = sdsc_Session(session);
  if (service == nullptr || s == nullptr) return kBadArgument;
  return sdsc_RunEndpoint(*s, endpoint, reply, 4096, &service->error_code, service->error_message);
}

// The number lands in the member named by n.field, and only after kOk; on a failure that member
// keeps its value and the code goes back to the caller.
int GetNumber(int session, const NumberService& n, sdsc_system_service* service) {
  Endpoint endpoint;
  endpoint.path = n.path;
  EndpointReply reply;
  int code = Run(session, endpoint, service, reply);
  if (code == kOk) sdsc_JsonGetInt(reply.text.c_str(), n.get_read, &(service->*n.field));
  return code;
}

// Sends one member of `desired` and stores the device's answer in the same member of `service`.
// With kSnmp and snmp_agent 1 the body is {"enable":1}, and data.enable of the reply goes into
// service->snmp_agent. The result is thus what the device reports, not a copy of the wish.
int SetNumber(int session, const NumberService& n, const sdsc_system_service& desired,
              sdsc_system_service* service) {
  char body[256] = {};
  sdsc_JsonDotSetNumber(body, sizeof body, n.body_path, desired.*n.field);
  Endpoint endpoint;
  endpoint.method = n.set_method;
  endpoint.path = n.path;
  endpoint.body = body;
  endpoint.token = true;
  EndpointReply reply;
  int code = Run(session, endpoint, service, reply);
  if (code == kOk) sdsc_JsonGetInt(reply.text.c_str(), n.set_read, &(service->*n.field));
  return code;
}

// Reads the service list of either form; `with_lldp` recognises "lldp".
void ReadList(const char* text, bool versioned, bool with_lldp, sdsc_system_service* service) {
  // The empty-path list is two plain numbers, not arrays of named entries, so the tables play no
  // part.
  if (!versioned) {
    sdsc_JsonGetInt(text, "data.reset_button", &service->reset_button);
    sdsc_JsonGetInt(text, "data.ping", &service->ping);
    return;
  }
  char name[64];
  std::uint8_t enable = 0;
  for (int i = 0; i < kSoftwareKept; ++i) {
    // An entry without a readable name is passed over and not taken for the end of the list, so
    // the entries after it are still read.
    if (sdsc_JsonGetArrayItemString(text, "data.software", "service", i, sizeof name, name) != 1) continue;
    Field field = Lookup(name, kSoftware);
    // Kept out of kSoftware because Entries uses that table too and would then send "lldp" in a
    // set. When `with_lldp` is false the name is skipped and the record's member stays as it was.
    if (field == nullptr && with_lldp && std::strcmp(name, "lldp") == 0) field = &sdsc_system_service::lldp;
    if (field == nullptr) continue;
    // Cleared for each entry, so that one whose "enable" cannot be read counts as off and does not
    // take over the value of the entry before.
    enable = 0;
    sdsc_JsonGetArrayItemBool(text, "data.software", "enable", i, &enable);
    service->*field = enable != 0 ? 1 : 0;
  }
  for (int i = 0; i < kHardwareKept; ++i) {
    if (sdsc_JsonGetArrayItemString(text, "data.hardware", "service", i, sizeof name, name) != 1) continue;
    Field field = Lookup(name, kHardware);
    if (field == nullptr) continue;
    enable = 0;
    sdsc_JsonGetArrayItemBool(text, "data.hardware", "enable", i, &enable);
    service->*field = enable != 0 ? 1 : 0;
  }
}

// The names the device lists, in its order, as far as they are kept.
std::vector<std::string> Names(const char* text, const char* path, int kept) {
  std::vector<std::string> names;
  char name[64];
  for (int i = 0; i < kept; ++i) {
    // A name that cannot be read leaves no gap, so a position here may differ from the one in the
    // device's array; Entries goes by name and does not depend on it.
    if (sdsc_JsonGetArrayItemString(text, path, "service", i, sizeof name, name) == 1)
      names.emplace_back(name);
  }
  return names;
}

// Makes one JSON object per known name, in the order given, and drops names the table lacks. For
// example "WINS" and "foo" with desired.wins 1 give a single entry that holds the service "WINS"
// with enable true.
std::vector<std::string> Entries(const std::vector<std::string>& names, std::span<const Named> table,
                                 const sdsc_system_service& desired) {
  std::vector<std::string> entries;
  for (const auto& name : names) {
    Field field = Lookup(name.c_str(), table);
    if (field == nullptr) continue;
    char entry[256] = {};
    sdsc_JsonSetString(entry, sizeof entry, "service", 64, name.c_str());
    sdsc_JsonSetBool(entry, sizeof entry, "enable", desired.*field);
    entries.emplace_back(entry);
  }
  return entries;
}

}  // namespace

int GetServiceList(int session, sdsc_system_service* service) {
  Endpoint endpoint;
  endpoint.path = "/system/service";
  EndpointReply reply;
  int code = Run(session, endpoint, service, reply);
  // kOk means that Run found the session, which is what this second, unchecked lookup rests on.
  if (code == kOk) ReadList(reply.text.c_str(), IsVersioned(*sdsc_Session(session)->device), true, service);
  return code;
}

// Writes the list and reads the reply into the record. The versioned form takes two round trips: a
// get for the names the device has now, then a PATCH with entries for those names. If the get
// fails, its code is returned and no PATCH is sent.
int SetServiceList(int session, const sdsc_system_service& desired, sdsc_system_service* service) {
  sdsc_session* s = sdsc_Session(session);
  if (service == nullptr || s == nullptr) return kBadArgument;
  // Needed before IsVersioned, since the form decides both the shape of the body and whether the
  // list is fetched first.
  sdsc_ResolveApiPath(s->device.get());
  bool versioned = IsVersioned(*s->device);
  char body[4096] = {};
  if (!versioned) {
    sdsc_JsonSetNumber(body, sizeof body, "reset_button", desired.reset_button);
    sdsc_JsonSetNumber(body, sizeof body, "ping", desired.ping);
  } else {
    // The lists are built only from what the device has just listed.
    Endpoint list;
    list.path = "/system/service";
    EndpointReply current;
    int code = Run(session, list, service, current);
    if (code != kOk) return code;
    auto software = Entries(Names(current.text.c_str(), "data.software", kSoftwareKept), kSoftware, desired);
    auto hardware = Entries(Names(current.text.c_str(), "data.hardware", kHardwareKept), kHardware, desired);
    // Holds pointers into the strings of `software` and `hardware`, so those vectors must not
    // change or go away before the arrays are written into the body. After that the vector can be
    // cleared and used for the second list.
    std::vector<const char*> texts;
    for (const auto& e : software) texts.push_back(e.c_str());
    sdsc_JsonDotSetObjectArray(body, sizeof body, "software", static_cast<int>(texts.size()), texts.data());
    texts.clear();
    for (const auto& e : hardware) texts.push_back(e.c_str());
    sdsc_JsonDotSetObjectArray(body, sizeof body, "hardware", static_cast<int>(texts.size()), texts.data());
  }
  Endpoint endpoint;
  endpoint.method = kPatch;
  endpoint.path = "/system/service";
  endpoint.body = body;
  endpoint.token = true;
  EndpointReply reply;
  int code = Run(session, endpoint, service, reply);
  if (code == kOk) ReadList(reply.text.c_str(), versioned, false, service);
  return code;
}

// The console members of an answer, where the device names them.
void ReadConsoleFlags(const char* text, sdsc_system_service* service) {
  std::uint8_t flag = 0;
  // The result is tested because both reads share `flag`: without the test a reply lacking
  // data.https would copy the http value into https.
  if (sdsc_JsonGetBool(text, "data.http", &flag) == 1) service->http = flag;
  if (sdsc_JsonGetBool(text, "data.https", &flag) == 1) service->https = flag;
}

int GetConsoleService(int session, sdsc_system_service* service) {
  Endpoint endpoint;
  endpoint.path = "/rest-server/service";
  EndpointReply reply;
  int code = Run(session, endpoint, service, reply);
  if (code == kOk) ReadConsoleFlags(reply.text.c_str(), service);
  return code;
}

// Both flags go out together, so a caller who wants to change one must fill in the present value
// of the other; a member left at 0 is sent as off.
int SetConsoleService(int session, const sdsc_system_service& desired, sdsc_system_service* service) {
  char body[256] = {};
  sdsc_JsonSetBool(body, sizeof body, "http", desired.http);
  sdsc_JsonSetBool(body, sizeof body, "https", desired.https);
  Endpoint endpoint;
  endpoint.method = kPatch;
  endpoint.path = "/rest-server/service";
  endpoint.body = body;
  endpoint.token = true;
  EndpointReply reply;
  int code = Run(session, endpoint, service, reply);
  if (code == kOk) ReadConsoleFlags(reply.text.c_str(), service);
  return code;
}

int GetSDcardService(int session, sdsc_system_service* service) {
  return GetNumber(session, kSdCard, service);
}
int SetSDcardService(int session, const sdsc_system_service& desired, sdsc_system_service* service) {
  return SetNumber(session, kSdCard, desired, service);
}
int GetZorvCommandService(int session, sdsc_system_service* service) {
  return GetNumber(session, kZorv, service);
}
int SetZorvCommandService(int session, const sdsc_system_service& desired, sdsc_system_service* service) {
  return SetNumber(session, kZorv, desired, service);
}
int GetSNMPService(int session, sdsc_system_service* service) { return GetNumber(session, kSnmp, service); }
int SetSNMPService(int session, const sdsc_system_service& desired, sdsc_system_service* service) {
  return SetNumber(session, kSnmp, desired, service);
}
int GetLLDPService(int session, sdsc_system_service* service) { return GetNumber(session, kLldp, service); }
int SetLLDPService(int session, const sdsc_system_service& desired, sdsc_system_service* service) {
  return SetNumber(session, kLldp, desired, service);
}

// After a failure the record is not cleared again: it keeps what the earlier steps read, next to
// the error of the step that failed.
int sdsc_GetSystemService(int session, sdsc_system_service* service) {
  sdsc_session* s = sdsc_Session(session);
  if (service == nullptr || s == nullptr) return kBadArgument;
  std::memset(service, 0, sizeof *service);
  int code = GetServiceList(session, service);
  if (code != kOk || IsVersioned(*s->device)) return code;
  for (auto step :
       {GetConsoleService, GetSDcardService, GetZorvCommandService, GetSNMPService, GetLLDPService}) {
    code = step(session, service);
    if (code != kOk) return code;
  }
  return kOk;
}

// `desired` is taken by value, so a caller may pass *service for it; with a reference the memset
// would wipe the values to be sent. Nothing is rolled back when a step fails: services that
// earlier steps have switched stay switched.
int sdsc_SetSystemService(int session, sdsc_system_service desired, sdsc_system_service* service) {
  sdsc_session* s = sdsc_Session(session);
  if (service == nullptr || s == nullptr) return kBadArgument;
  std::memset(service, 0, sizeof *service);
  int code = SetServiceList(session, desired, service);
  // Asked only after SetServiceList, which resolves the API path; before that the path may still
  // be the placeholder and say nothing about the form.
  if (code != kOk || IsVersioned(*s->device)) return code;
  struct Step {
    int (*run)(int, const sdsc_system_service&, sdsc_system_service*);
    const char* failure;
    bool with_code;
  };
  // `with_code` decides whether the printed line ends with the code: a code of -3 would give
  // "SetZorvCommandService fail = -3", but just "SetSNMPService fail" for the SNMP step.
  static constexpr Step kSteps[] = {{SetSDcardService, "SetSDcardService fail", false},
                                    {SetZorvCommandService, "SetZorvCommandService fail", true},
                                    {SetSNMPService, "SetSNMPService fail", false},
                                    {SetLLDPService, "SetLLDPService fail", false},
                                    {SetConsoleService, "SetConsoleService fail", false}};
  for (const auto& step : kSteps) {
    code = step.run(session, desired, service);
    if (code == kOk) continue;
    if (step.with_code)
      std::printf("%s = %d\n", step.failure, code);
    else
      std::printf("%s\n", step.failure);
    // Standard output is buffered in blocks when it goes to a file or pipe; without the flush the
    // line could turn up long after the failure.
    std::fflush(stdout);
    return code;
  }
  return kOk;
}

// Both numbers of `param` are sent as given, with no range check. The result is cleared first, so
// `response` is an empty string unless the request succeeds and the reply has the text.
int sdsc_SetLocate(int session, sdsc_locate_param param, sdsc_action_result* result) {
  sdsc_session* s = sdsc_Session(session);
  if (result == nullptr || s == nullptr) return kBadArgument;
  std::memset(result, 0, sizeof *result);
  char body[256] = {};
  sdsc_JsonSetNumber(body, sizeof body, "locate_option", param.locate_option);
  sdsc_JsonSetNumber(body, sizeof body, "duration", param.duration);
  Endpoint endpoint;
  endpoint.method = kPost;
  endpoint.path = "/utility/locate";
  endpoint.body = body;
  endpoint.token = true;
  // The status that counts as success for this request, set here because it is 201 and not a plain
  // 200.
  endpoint.success = 201;
  EndpointReply reply;
  int code = sdsc_RunEndpoint(*s, endpoint, reply, 4096, &result->error_code, result->error_message);
  if (code == kOk)
    sdsc_JsonGetString(reply.text.c_str(), "data.response", sizeof result->response, result->response);
  return code;
}

// Prepares only the cleared result and the body; the request and the filling of the result are
// left to RunRestarting. `keep_ip_setting` goes out as the number given, without a check that it
// is 0 or 1.
int sdsc_LoadFactoryDefault(int session, std::int32_t keep_ip_setting, sdsc_factory_default_result* result) {
  sdsc_session* s = sdsc_Session(session);
  if (result == nullptr || s == nullptr) return kBadArgument;
  std::memset(result, 0, sizeof *result);
  char body[256] = {};
  sdsc_JsonSetNumber(body, sizeof body, "keep_ip_setting", keep_ip_setting);
  return RunRestarting(*s, "/system/factory-default", body, *result);
}

}  // namespace plugins::secure
