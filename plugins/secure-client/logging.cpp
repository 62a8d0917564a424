/*
 * Reads and writes a device's remote syslog servers and its event policy, a tree of groups, events
 * and jobs. The get and set calls find the session, clear the caller's record, run an Endpoint
 * and, on kOk, parse the reply into that record. IsVersioned picks between two JSON shapes and,
 * for syslog writes, between two HTTP methods. The policy tree lives on the heap:
 * sdsc_ReadEventPolicy allocates it and sdsc_FreeEventPolicy must release it, while the syslog
 * record holds no pointers.
 */
#include "plugins/secure-client/logging.hpp"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "plugins/secure-client/codes.hpp"
#include "plugins/secure-client/endpoint.hpp"
#include "plugins/secure-client/json.hpp"

namespace plugins::secure {
namespace {

// For versioned devices the position here is the slot number in event.jobs, both in reading and in
// writing, so slot 2 is email. The loops and the allocation below repeat the length 4.
constexpr const char* kJobNames[4] = {"remoteLog", "snmpTrap", "email", "relay"};
constexpr std::size_t kJobLimit = 512;
constexpr std::size_t kEventLimit = 2048;
constexpr std::size_t kGroupLimit = 8192;

// Slot i is filled from array element i, so the order in the reply decides, not the id. Getter
// results are ignored, so both callers zero the record first.
void ReadRemoteLog(const char* text, bool with_enable, sdsc_remote_log* out) {
  if (with_enable) sdsc_JsonGetBool(text, "data.syslog.syslog_enable", &out->syslog_enable);
  for (int i = 0; i < 2; ++i) {
    sdsc_syslog_server& s = out->servers[i];
    sdsc_JsonGetArrayItemInt(text, "data.syslog.servers", "id", i, &s.id);
    sdsc_JsonGetArrayItemBool(text, "data.syslog.servers", "enable", i, &s.enable);
    sdsc_JsonGetArrayItemBool(text, "data.syslog.servers", "tls_enable", i, &s.tls_enable);
    sdsc_JsonGetArrayItemString(text, "data.syslog.servers", "ip_address", i, sizeof s.ip_address, s.ip_address);
    sdsc_JsonGetArrayItemInt(text, "data.syslog.servers", "port", i, &s.port);
  }
}

// The serialised value at `path` of `json`, or false.
bool ValueText(const char* json, const char* path, std::string* out) {
  std::size_t length = 0;
  char probe[1];
  // The one-byte buffer serves to learn the length, so 1 and -4 are both accepted here. The second
  // call must return 1: for 10 characters it gets 11 bytes, and the resize then drops the
  // terminator.
  int r = sdsc_JsonGetText(json, path, &length, sizeof probe, probe);
  if (r != 1 && r != -4) return false;
  out->assign(length + 1, '\0');
  if (sdsc_JsonGetText(json, path, &length, out->size(), out->data()) != 1) return false;
  out->resize(length);
  return true;
}

template <typename T>
T* Allocate(std::int32_t count) {
  // The extra element keeps the size above zero, so an empty array still gives a non-null pointer.
  // The zero fill leaves nested pointers null and counts 0 until they are read, which
  // sdsc_FreeEventPolicy relies on after a partial read.
  return static_cast<T*>(std::calloc(static_cast<std::size_t>(count) + 1, sizeof(T)));
}

}  // namespace

// Cuts out the text of an array, counts it, allocates, then descends into each element. The caller
// must zero *out, because an early failure leaves groups untouched. An unreadable name, severity
// or flag does not fail the call; an unreadable array does.
int sdsc_ReadEventPolicy(const char* reply, bool versioned, sdsc_event_policy* out) {
  std::string groups_text;
  if (!ValueText(reply, "data.groups", &groups_text)) return kUnexpectedStatus;
  std::int32_t group_count = 0;
  if (sdsc_JsonRootArrayCount(groups_text.c_str(), &group_count) != 1) return kUnexpectedStatus;
  out->groups = Allocate<sdsc_event_group>(group_count);
  if (out->groups == nullptr) return kUnexpectedStatus;
  // Set as soon as the array exists, so that a failure further down leaves a tree that can be
  // walked and freed.
  out->group_count = group_count;
  std::size_t length = 0;
  for (int g = 0; g < group_count; ++g) {
    sdsc_event_group& group = out->groups[g];
    sdsc_JsonRootArrayGetString(groups_text.c_str(), g, "name", &length, sizeof group.name, group.name);
    std::string events_text(groups_text.size() + 1, '\0');
    if (sdsc_JsonRootArrayGetText(groups_text.c_str(), g, "events", &length, events_text.size(),
                                  events_text.data()) != 1) {
      return kUnexpectedStatus;
    }
    events_text.resize(length);
    std::int32_t event_count = 0;
    if (sdsc_JsonRootArrayCount(events_text.c_str(), &event_count) != 1) return kUnexpectedStatus;
    group.events = Allocate<sdsc_event>(event_count);
    if (group.events == nullptr) return kUnexpectedStatus;
    group.event_count = event_count;
    for (int e = 0; e < event_count; ++e) {
      sdsc_event& event = group.events[e];
      sdsc_JsonRootArrayGetString(events_text.c_str(), e, "name", &length, sizeof event.name, event.name);
      sdsc_JsonRootArrayGetInt(events_text.c_str(), e, "severity", &event.severity);
      sdsc_JsonRootArrayGetBool(events_text.c_str(), e, "enable", &event.enable);
      std::string jobs(events_text.size() + 1, '\0');
      if (sdsc_JsonRootArrayGetText(events_text.c_str(), e, "jobs", &length, jobs.size(), jobs.data()) != 1) {
        return kUnexpectedStatus;
      }
      jobs.resize(length);
      if (versioned) {
        // This shape is an object keyed by job name, so there is no array to count: the slots
        // follow kJobNames and their name stays empty.
        event.jobs = Allocate<sdsc_event_job>(4);
        if (event.jobs == nullptr) return kUnexpectedStatus;
        event.job_count = 4;
        // The wrapper gives the dotted paths a root. With jobs as
        // {"email":{"support":true,"enable":false}}, the path j.email.support fills slot 2, and a
        // slot that no getter writes keeps the zeros of its allocation.
        std::string wrapped = "{\"j\":" + jobs + "}";
        for (int j = 0; j < 4; ++j) {
          std::string support = std::string("j.") + kJobNames[j] + ".support";
          std::string enable = std::string("j.") + kJobNames[j] + ".enable";
          sdsc_JsonGetBool(wrapped.c_str(), support.c_str(), &event.jobs[j].support);
          sdsc_JsonGetBool(wrapped.c_str(), enable.c_str(), &event.jobs[j].enable);
        }
        continue;
      }
      std::int32_t job_count = 0;
      if (sdsc_JsonRootArrayCount(jobs.c_str(), &job_count) != 1) return kUnexpectedStatus;
      event.jobs = Allocate<sdsc_event_job>(job_count);
      if (event.jobs == nullptr) return kUnexpectedStatus;
      event.job_count = job_count;
      for (int j = 0; j < job_count; ++j) {
        sdsc_event_job& job = event.jobs[j];
        sdsc_JsonRootArrayGetString(jobs.c_str(), j, "name", &length, sizeof job.name, job.name);
        sdsc_JsonRootArrayGetBool(jobs.c_str(), j, "support", &job.support);
        sdsc_JsonRootArrayGetBool(jobs.c_str(), j, "enable", &job.enable);
      }
    }
  }
  return kOk;
}

// Builds from the inside out, placing finished text into the next level. Null events or jobs count
// as empty whatever their count says, and zero groups give [].
bool sdsc_EventPolicyBody(std::int32_t group_count, const sdsc_event_group* groups, bool versioned,
                          std::string* body) {
  std::vector<std::string> group_texts;
  for (int g = 0; g < group_count; ++g) {
    const sdsc_event_group& group = groups[g];
    std::vector<std::string> event_texts;
    for (int e = 0; e < group.event_count && group.events != nullptr; ++e) {
      const sdsc_event& event = group.events[e];
      std::vector<char> text(kEventLimit, '\0');
      sdsc_JsonSetString(text.data(), text.size(), "name", 64, event.name);
      sdsc_JsonSetNumber(text.data(), text.size(), "severity", event.severity);
      sdsc_JsonSetBool(text.data(), text.size(), "enable", event.enable);
      if (versioned) {
        std::vector<char> jobs(kEventLimit, '\0');
        std::strcpy(jobs.data(), "{}");
        for (int j = 0; j < 4 && j < event.job_count && event.jobs != nullptr; ++j) {
          // A job without support is left out even if its enable is set; support itself is not
          // sent in this shape.
          if (event.jobs[j].support == 0) continue;
          char job[kJobLimit] = {};
          sdsc_JsonSetBool(job, sizeof job, "enable", event.jobs[j].enable);
          sdsc_JsonSetObject(jobs.data(), jobs.size(), kJobNames[j], job);
        }
        sdsc_JsonSetObject(text.data(), text.size(), "jobs", jobs.data());
      } else {
        std::vector<std::string> jobs;
        for (int j = 0; j < event.job_count && event.jobs != nullptr; ++j) {
          char job[kJobLimit] = {};
          sdsc_JsonSetString(job, sizeof job, "name", 64, event.jobs[j].name);
          sdsc_JsonSetBool(job, sizeof job, "support", event.jobs[j].support);
          sdsc_JsonSetBool(job, sizeof job, "enable", event.jobs[j].enable);
          jobs.emplace_back(job);
        }
        // The pointers are taken once jobs has stopped growing, since a reallocation could leave
        // earlier c_str() results dangling.
        std::vector<const char*> p;
        for (const auto& j : jobs) p.push_back(j.c_str());
        sdsc_JsonDotSetObjectArray(text.data(), text.size(), "jobs", static_cast<int>(p.size()), p.data());
      }
      event_texts.emplace_back(text.data());
    }
    std::vector<char> text(kGroupLimit, '\0');
    sdsc_JsonSetString(text.data(), text.size(), "name", 64, group.name);
    std::vector<const char*> p;
    for (const auto& e : event_texts) p.push_back(e.c_str());
    sdsc_JsonDotSetObjectArray(text.data(), text.size(), "events", static_cast<int>(p.size()), p.data());
    group_texts.emplace_back(text.data());
  }
  body->assign("[");
  for (std::size_t i = 0; i < group_texts.size(); ++i) {
    if (i != 0) *body += ',';
    *body += group_texts[i];
  }
  *body += ']';
  // The strict comparison leaves a byte for a terminator: 31151 characters pass, 31152 do not.
  return body->size() < static_cast<std::size_t>(kEventPolicyBuffer);
}

int sdsc_GetRemoteLogSetting(int session, sdsc_remote_log* out) {
  sdsc_session* s = sdsc_Session(session);
  if (out == nullptr || s == nullptr) return kBadArgument;
  std::memset(out, 0, sizeof *out);
  Endpoint endpoint;
  endpoint.path = "/syslog/general-setting";
  EndpointReply reply;
  int code = sdsc_RunEndpoint(*s, endpoint, reply, 4096, &out->error_code, out->error_message);
  // For a device that is not versioned, syslog_enable is not looked up and stays 0.
  if (code == kOk) ReadRemoteLog(reply.text.c_str(), IsVersioned(*s->device), out);
  return code;
}

// Does not clear *out: only the error fields are handed to the request, so the settings in the
// record stay as they were. Success here is status 204.
int ResetRemoteLogDefault(int session, sdsc_remote_log* out) {
  sdsc_session* s = sdsc_Session(session);
  if (out == nullptr || s == nullptr) return kBadArgument;
  Endpoint endpoint;
  endpoint.method = kPut;
  endpoint.path = "/syslog/reset-default";
  endpoint.token = true;
  endpoint.success = 204;
  EndpointReply reply;
  return sdsc_RunEndpoint(*s, endpoint, reply, 4096, &out->error_code, out->error_message);
}

int sdsc_SetRemoteLogSetting(int session, sdsc_remote_log settings, sdsc_remote_log* out) {
  sdsc_session* s = sdsc_Session(session);
  if (out == nullptr || s == nullptr) return kBadArgument;
  std::memset(out, 0, sizeof *out);
  // The path is resolved before IsVersioned is asked, because the answer decides the reset, the
  // body and the method.
  sdsc_ResolveApiPath(s->device.get());
  bool versioned = IsVersioned(*s->device);
  if (versioned) {
    // A failed reset ends the call before any server is posted.
    int code = ResetRemoteLogDefault(session, out);
    if (code != kOk) return code;
  }
  std::vector<std::string> servers;
  for (const auto& server : settings.servers) {
    // With servers[0] off and servers[1] on, a versioned body holds one element without an id; the
    // other shape holds both, with their ids.
    if (versioned && server.enable == 0) continue;
    char text[256] = {};
    if (!versioned) sdsc_JsonSetNumber(text, sizeof text, "id", server.id);
    sdsc_JsonSetBool(text, sizeof text, "enable", server.enable);
    sdsc_JsonSetBool(text, sizeof text, "tls_enable", server.tls_enable);
    sdsc_JsonSetString(text, sizeof text, "ip_address", 40, server.ip_address);
    sdsc_JsonSetNumber(text, sizeof text, "port", server.port);
    servers.emplace_back(text);
  }
  char body[4096] = {};
  if (versioned) sdsc_JsonDotSetBool(body, sizeof body, "syslog.syslog_enable", settings.syslog_enable);
  std::vector<const char*> p;
  for (const auto& t : servers) p.push_back(t.c_str());
  sdsc_JsonDotSetObjectArray(body, sizeof body, "syslog.servers", static_cast<int>(p.size()), p.data());
  Endpoint endpoint;
  endpoint.method = versioned ? kPost : kPatch;
  endpoint.path = "/syslog/servers-setting";
  endpoint.body = body;
  endpoint.token = true;
  EndpointReply reply;
  int code = sdsc_RunEndpoint(*s, endpoint, reply, 4096, &out->error_code, out->error_message);
  if (code == kOk) ReadRemoteLog(reply.text.c_str(), true, out);
  return code;
}

int sdsc_GetEventPolicy(int session, sdsc_event_policy* out) {
  sdsc_session* s = sdsc_Session(session);
  if (out == nullptr || s == nullptr) return kBadArgument;
  // This drops any arrays *out already points to, so a record in use must go through
  // sdsc_FreeEventPolicy before it is passed again.
  std::memset(out, 0, sizeof *out);
  Endpoint endpoint;
  endpoint.path = "/action/event-policy";
  EndpointReply reply;
  int code = sdsc_RunEndpoint(*s, endpoint, reply, kEventPolicyBuffer, &out->error_code, out->error_message);
  if (code == kOk) code = sdsc_ReadEventPolicy(reply.text.c_str(), IsVersioned(*s->device), out);
  return code;
}

int sdsc_SetEventPolicy(int session, std::int32_t group_count, const sdsc_event_group* groups,
                        sdsc_event_policy* out) {
  sdsc_session* s = sdsc_Session(session);
  if (out == nullptr || s == nullptr) return kBadArgument;
  std::memset(out, 0, sizeof *out);
  sdsc_ResolveApiPath(s->device.get());
  bool versioned = IsVersioned(*s->device);
  std::string body;
  // Bad counts and bodies that are too long end here, before the policy is sent and with the error
  // fields still zero.
  if (group_count < 0 || (group_count > 0 && groups == nullptr) ||
      !sdsc_EventPolicyBody(group_count, groups, versioned, &body)) {
    return kUnexpectedStatus;
  }
  Endpoint endpoint;
  endpoint.method = kPatch;
  endpoint.path = "/action/event-policy";
  endpoint.body = body.c_str();
  endpoint.token = true;
  EndpointReply reply;
  int code = sdsc_RunEndpoint(*s, endpoint, reply, kEventPolicyBuffer, &out->error_code, out->error_message);
  if (code == kOk) code = sdsc_ReadEventPolicy(reply.text.c_str(), versioned, out);
  return code;
}

// Frees from the jobs upwards, because each pointer is reached through the array above it. The
// record itself is not freed and its pointers are not cleared, so call this once per read.
void sdsc_FreeEventPolicy(sdsc_event_policy* policy) {
  if (policy == nullptr || policy->groups == nullptr) return;
  for (int g = 0; g < policy->group_count; ++g) {
    sdsc_event_group& group = policy->groups[g];
    for (int e = 0; e < group.event_count && group.events != nullptr; ++e) std::free(group.events[e].jobs);
    std::free(group.events);
  }
  std::free(policy->groups);
}

}  // namespace plugins::secure
