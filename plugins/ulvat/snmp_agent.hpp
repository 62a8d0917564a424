#pragma once
// The SNMP agent of a gateway: whether it runs, the SNMP versions it
// answers, its communities, contact and location and its v3 users. The
// communities, user names and passwords are secrets of the device: they are
// handed to the clients and the host, never to an output.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace plugins::ulvat {

struct SnmpAgentUser {
  const char* name = "";
  const char* auth_password = "";
  const char* priv_password = "";
  std::int32_t auth_mode = 0;
  std::int32_t priv_mode = 0;
  std::int32_t authority = 0;  // secure devices
  bool skip = false;           // secure devices: not added
};

// The arguments of an agent write. Version selector: 0 v1, v2c and v3; 1 v1
// and v2c; any other v3 only.
struct SnmpAgentWrite {
  std::int32_t enable = 0;
  std::int32_t version = 0;
  const char* read_community = "";
  const char* write_community = "";
  std::int32_t min_password_length = 0;  // secure devices
  const char* contact = "";
  const char* location = "";
  SnmpAgentUser users[2];
};
int SetSnmpAgent(const char* mac, const char* user, const char* password, const SnmpAgentWrite& w);
// Fifteen texts. The C form shows a legacy device's community, contact or
// user name holding bytes outside the printable range as "**********".
int GetSnmpAgent(const char* mac, const char* user, const char* password, bool c_form,
                 const std::function<void(const std::vector<std::string>&)>& deliver);

// The command-40 SNMP record of a legacy gateway: its agent flag bits,
// community, contact and location.
int SetSnmpRk4000(const char* mac, const char* user, const char* password, std::int32_t flag,
                  const char* community, const char* contact, const char* location);

// The secure-only form: the agent settings and one v3 user.
struct SnmpAgentG2 {
  std::int32_t version = 0;
  std::string contact, location, read_community, write_community;
  std::string user_name;
  std::int32_t authority = 0;
  std::int32_t auth_on = 0;
  std::int32_t auth_type = 0;
  std::string auth_password;
  std::int32_t priv_on = 0;
  std::int32_t priv_type = 0;
  std::string priv_password;
  std::int32_t min_password_length = 0;  // reads only
  ~SnmpAgentG2();
};
int SetSnmpAgentG2(const char* mac, const char* user, const char* password, const SnmpAgentG2& w);
int GetSnmpAgentG2(const char* mac, const char* user, const char* password,
                   const std::function<void(const SnmpAgentG2&)>& deliver);

}  // namespace plugins::ulvat
