#pragma once
// The SNMP agent of a secure device: general settings and SNMP v3 users.
// Community names and user passwords pass through; they are never printed.
#include <cstdint>

namespace plugins::secure {

struct sdsc_snmp_agent {
  std::int32_t version;
  char contact[256];
  char location[256];
  char read_community[33];
  char write_community[33];
  std::int32_t min_pwd_length;
  std::uint8_t enable;
  std::uint8_t has_community;
  std::int32_t error_code;
  char error_message[257];
};

struct sdsc_agent_user {
  char username[33];
  std::int32_t authority;
  std::int32_t active;
  std::int32_t auth_type;
  char auth_pwd[17];
  std::int32_t priv_type;
  char priv_pwd[17];
  std::int32_t id;
};

struct sdsc_agent_users {
  std::int32_t max_user_number;
  std::int32_t count;
  sdsc_agent_user* users;  // released by the caller with sdsc_Free
  std::int32_t min_pwd_length;
  std::uint8_t show_pwd_warning;
  std::int32_t error_code;
  char error_message[257];
};

int sdsc_GetSNMPAgent(int session, sdsc_snmp_agent* agent);
int sdsc_SetSNMPAgent(int session, sdsc_snmp_agent settings, sdsc_snmp_agent* agent);
int SetSNMPAgentProfile(int session, const sdsc_snmp_agent& settings, sdsc_snmp_agent* agent);
int SetSNMPAgentCommunity(int session, const sdsc_snmp_agent& settings, sdsc_snmp_agent* agent);
int sdsc_GetAgentUser(int session, sdsc_agent_users* users);
int sdsc_AddAgentUser(int session, sdsc_agent_user user, sdsc_agent_users* users);
int sdsc_UpdateAgentUser(int session, int index, sdsc_agent_user user, sdsc_agent_users* users);
// The error members of a refused agent-user deletion.
struct sdsc_error_record {
  std::int32_t code;
  char message[257];
};

// Removes the user at list position `index` (numbered from 1 on the
// versioned form). -6 without an error record, else as every operation.
int sdsc_DeleteAgentUser(int session, int index, sdsc_error_record* error);
void sdsc_Free(void* memory);

}  // namespace plugins::secure
