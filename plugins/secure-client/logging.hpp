#pragma once
// Remote syslog servers and the event policy of a secure device.
#include <cstdint>
#include <string>

namespace plugins::secure {

struct sdsc_syslog_server {
  std::int32_t id;
  std::uint8_t enable;
  std::uint8_t tls_enable;
  char ip_address[41];
  std::int32_t port;
};

struct sdsc_remote_log {
  sdsc_syslog_server servers[2];
  std::uint8_t syslog_enable;
  std::int32_t error_code;
  char error_message[257];
};

struct sdsc_event_job {
  char name[65];
  std::uint8_t support;
  std::uint8_t enable;
};

struct sdsc_event {
  char name[65];
  std::int32_t severity;
  std::uint8_t enable;
  std::int32_t job_count;
  sdsc_event_job* jobs;
};

struct sdsc_event_group {
  char name[65];
  std::int32_t event_count;
  sdsc_event* events;
};

// The arrays belong to the caller, who releases them with
// sdsc_FreeEventPolicy (also after a failed read).
struct sdsc_event_policy {
  std::int32_t group_count;
  sdsc_event_group* groups;
  std::int32_t error_code;
  char error_message[257];
};

inline constexpr int kEventPolicyBuffer = 31152;

int sdsc_GetRemoteLogSetting(int session, sdsc_remote_log* out);
int sdsc_SetRemoteLogSetting(int session, sdsc_remote_log settings, sdsc_remote_log* out);
int ResetRemoteLogDefault(int session, sdsc_remote_log* out);
int sdsc_GetEventPolicy(int session, sdsc_event_policy* out);
int sdsc_SetEventPolicy(int session, std::int32_t group_count, const sdsc_event_group* groups,
                        sdsc_event_policy* out);
void sdsc_FreeEventPolicy(sdsc_event_policy* policy);

// Reads an event-policy reply into the record; 1, or -1 when its structure
// cannot be read (what was read stays for sdsc_FreeEventPolicy).
int sdsc_ReadEventPolicy(const char* reply, bool versioned, sdsc_event_policy* out);
// The body of the policy write; false when it would not fit.
bool sdsc_EventPolicyBody(std::int32_t group_count, const sdsc_event_group* groups, bool versioned,
                          std::string* body);

}  // namespace plugins::secure
