/*
 * Reads and changes a device's SNMP agent settings and SNMP users over the device's web API. A
 * call looks up the session, builds a JSON body where one is sent, runs one or more endpoints and
 * copies the reply into the caller's struct, next to the device's error code and message. Devices
 * come in two forms, told apart by IsVersioned, which differ in members, in flag types and in user
 * numbering, so calls whose request depends on the form resolve the API path first. The user list
 * is the one heap block handed out, and sdsc_Free releases it.
 */
#include "plugins/secure-client/snmp.hpp"

#include <cstdlib>
#include <cstring>
#include <string>

#include "plugins/platform/crypto.hpp"
#include "plugins/secure-client/codes.hpp"
#include "plugins/secure-client/endpoint.hpp"
#include "plugins/secure-client/json.hpp"

namespace plugins::secure {
namespace {

// Users a reply may list at most; more would be a hostile reply.
constexpr std::int32_t kMaxUsers = 1024;

// A request body on the stack. It starts as an empty text that the JSON setters build on, and the
// destructor wipes the whole buffer because a body may carry community names or user passwords.
class Body {
 public:
  Body() { text_[0] = '\0'; }
  ~Body() { platform::Wipe(text_, sizeof text_); }
  char* data() { return text_; }
  std::size_t size() const { return sizeof text_; }

 private:
  char text_[4096];
};

// `all` marks the reply to a read. The reply to a write on the versioned form is not searched for
// min_pwd_length, enable or has_community, so those members keep what the caller's struct held.
void ReadGeneral(const char* text, bool versioned, bool all, sdsc_snmp_agent* agent) {
  sdsc_JsonGetInt(text, "data.version", &agent->version);
  sdsc_JsonGetString(text, "data.contact", sizeof agent->contact, agent->contact);
  sdsc_JsonGetString(text, "data.location", sizeof agent->location, agent->location);
  sdsc_JsonGetString(text, "data.read_community", sizeof agent->read_community, agent->read_community);
  sdsc_JsonGetString(text, "data.write_community", sizeof agent->write_community, agent->write_community);
  if (all || !versioned) sdsc_JsonGetInt(text, "data.min_pwd_length", &agent->min_pwd_length);
  if (all && versioned) {
    sdsc_JsonGetBool(text, "data.enable", &agent->enable);
    sdsc_JsonGetBool(text, "data.has_community", &agent->has_community);
  }
}

// Leaves the communities and min_pwd_length alone, so values already in `agent` survive a profile
// or community write.
void ReadProfile(const char* text, sdsc_snmp_agent* agent) {
  sdsc_JsonGetBool(text, "data.enable", &agent->enable);
  sdsc_JsonGetInt(text, "data.version", &agent->version);
  sdsc_JsonGetString(text, "data.contact", sizeof agent->contact, agent->contact);
  sdsc_JsonGetString(text, "data.location", sizeof agent->location, agent->location);
  sdsc_JsonGetBool(text, "data.has_community", &agent->has_community);
}

// Expects `users` to be zeroed: when the allocation fails, count is still 0 and the list pointer
// null. On success the caller owns the list, even an empty one.
int ReadUsers(const char* text, bool versioned, sdsc_agent_users* users) {
  sdsc_JsonGetInt(text, "data.max_user_number", &users->max_user_number);
  if (versioned) {
    sdsc_JsonGetBool(text, "data.show_pwd_warning", &users->show_pwd_warning);
    sdsc_JsonGetInt(text, "data.min_pwd_length", &users->min_pwd_length);
  }
  std::int32_t count = 0;
  sdsc_JsonGetArrayCount(text, "data.agent_users", &count);
  // A count out of range is not cut down but taken as no users: 1024 is read in full, 1025 gives
  // an empty list and still kOk.
  if (count < 0 || count > kMaxUsers) count = 0;
  // The spare entry keeps the size above zero. calloc may answer null for zero bytes, which would
  // turn an empty list into kNoMemory.
  users->users = static_cast<sdsc_agent_user*>(std::calloc(static_cast<std::size_t>(count) + 1, sizeof(sdsc_agent_user)));
  if (users->users == nullptr) return kNoMemory;
  users->count = count;
  const char* path = "data.agent_users";
  for (int i = 0; i < count; ++i) {
    sdsc_agent_user& u = users->users[i];
    sdsc_JsonGetArrayItemInt(text, path, "id", i, &u.id);
    sdsc_JsonGetArrayItemString(text, path, "username", i, sizeof u.username, u.username);
    sdsc_JsonGetArrayItemInt(text, path, "authority", i, &u.authority);
    if (versioned) {
      // The boolean reader fills one byte while the field has four, so the flag goes through a
      // local; it stays 0 if nothing is read.
      std::uint8_t active = 0;
      sdsc_JsonGetArrayItemBool(text, path, "active", i, &active);
      u.active = active;
    } else {
      sdsc_JsonGetArrayItemInt(text, path, "active", i, &u.active);
    }
    sdsc_JsonGetArrayItemInt(text, path, "auth_type", i, &u.auth_type);
    sdsc_JsonGetArrayItemString(text, path, "auth_pwd", i, sizeof u.auth_pwd, u.auth_pwd);
    sdsc_JsonGetArrayItemInt(text, path, "priv_type", i, &u.priv_type);
    sdsc_JsonGetArrayItemString(text, path, "priv_pwd", i, sizeof u.priv_pwd, u.priv_pwd);
  }
  return kOk;
}

// Shared by adding and updating, which differ only in method and path; both replies carry the user
// list. Clearing `users` drops its old pointer without freeing it, so a list from an earlier call
// must be released before the struct is used again.
int SendUser(int session, int method, const std::string& path, const sdsc_agent_user& user,
             sdsc_agent_users* users) {
  sdsc_session* s = sdsc_Session(session);
  if (users == nullptr || s == nullptr) return kBadArgument;
  std::memset(users, 0, sizeof *users);
  sdsc_ResolveApiPath(s->device.get());
  bool versioned = IsVersioned(*s->device);
  Body body;
  sdsc_JsonSetString(body.data(), body.size(), "username", 32, user.username);
  sdsc_JsonSetNumber(body.data(), body.size(), "authority", user.authority);
  // The versioned form is not sent the active state, though its replies report it as a boolean.
  if (!versioned) sdsc_JsonSetNumber(body.data(), body.size(), "active", user.active);
  sdsc_JsonSetNumber(body.data(), body.size(), "auth_type", user.auth_type);
  sdsc_JsonSetString(body.data(), body.size(), "auth_pwd", 16, user.auth_pwd);
  sdsc_JsonSetNumber(body.data(), body.size(), "priv_type", user.priv_type);
  sdsc_JsonSetString(body.data(), body.size(), "priv_pwd", 16, user.priv_pwd);
  Endpoint endpoint;
  endpoint.method = method;
  endpoint.path = path.c_str();
  endpoint.body = body.data();
  endpoint.token = true;
  EndpointReply reply;
  int code = sdsc_RunEndpoint(*s, endpoint, reply, 4096, &users->error_code, users->error_message);
  if (code == kOk) code = ReadUsers(reply.text.c_str(), versioned, users);
  return code;
}

// Does not clear `agent`: members the chosen reader skips keep their old values, which lets
// several writes fill one struct in turn. The callers finish the body first, so `settings` and
// `agent` may be the same object there.
int WriteAgent(int session, const char* path, const Body& body, sdsc_snmp_agent* agent, bool profile) {
  sdsc_session* s = sdsc_Session(session);
  if (agent == nullptr || s == nullptr) return kBadArgument;
  Endpoint endpoint;
  endpoint.method = kPut;
  endpoint.path = path;
  // data() has no const form, hence the cast. It is valid because the callers' bodies are not
  // const objects.
  endpoint.body = const_cast<Body&>(body).data();
  endpoint.token = true;
  EndpointReply reply;
  int code = sdsc_RunEndpoint(*s, endpoint, reply, 4096, &agent->error_code, agent->error_message);
  if (code == kOk) {
    if (profile) ReadProfile(reply.text.c_str(), agent);
    else ReadGeneral(reply.text.c_str(), IsVersioned(*s->device), false, agent);
  }
  return code;
}

}  // namespace

int sdsc_GetSNMPAgent(int session, sdsc_snmp_agent* agent) {
  sdsc_session* s = sdsc_Session(session);
  if (agent == nullptr || s == nullptr) return kBadArgument;
  std::memset(agent, 0, sizeof *agent);
  Endpoint endpoint;
  endpoint.path = "/snmp/config/agent-general";
  EndpointReply reply;
  int code = sdsc_RunEndpoint(*s, endpoint, reply, 4096, &agent->error_code, agent->error_message);
  if (code == kOk) ReadGeneral(reply.text.c_str(), IsVersioned(*s->device), true, agent);
  return code;
}

int SetSNMPAgentProfile(int session, const sdsc_snmp_agent& settings, sdsc_snmp_agent* agent) {
  Body body;
  sdsc_JsonSetNumber(body.data(), body.size(), "version", settings.version);
  sdsc_JsonSetString(body.data(), body.size(), "contact", 255, settings.contact);
  sdsc_JsonSetString(body.data(), body.size(), "location", 255, settings.location);
  return WriteAgent(session, "/snmp/config/agent-profile", body, agent, true);
}

int SetSNMPAgentCommunity(int session, const sdsc_snmp_agent& settings, sdsc_snmp_agent* agent) {
  Body body;
  sdsc_JsonSetString(body.data(), body.size(), "read_community", 32, settings.read_community);
  sdsc_JsonSetString(body.data(), body.size(), "write_community", 32, settings.write_community);
  return WriteAgent(session, "/snmp/config/agent-community", body, agent, true);
}

// `settings` is a copy, so a caller may pass the very struct that `agent` points to; clearing
// `agent` does not touch it. After a write on the versioned form min_pwd_length is 0, as none of
// the replies is read for it.
int sdsc_SetSNMPAgent(int session, sdsc_snmp_agent settings, sdsc_snmp_agent* agent) {
  sdsc_session* s = sdsc_Session(session);
  if (agent == nullptr || s == nullptr) return kBadArgument;
  std::memset(agent, 0, sizeof *agent);
  sdsc_ResolveApiPath(s->device.get());
  bool versioned = IsVersioned(*s->device);
  Body body;
  sdsc_JsonSetNumber(body.data(), body.size(), "version", settings.version);
  sdsc_JsonSetString(body.data(), body.size(), "contact", 255, settings.contact);
  sdsc_JsonSetString(body.data(), body.size(), "location", 255, settings.location);
  sdsc_JsonSetString(body.data(), body.size(), "read_community", 32, settings.read_community);
  sdsc_JsonSetString(body.data(), body.size(), "write_community", 32, settings.write_community);
  if (!versioned) sdsc_JsonSetNumber(body.data(), body.size(), "min_pwd_length", settings.min_pwd_length);
  int code = WriteAgent(session, "/snmp/config/agent-general", body, agent, false);
  // On the versioned form the result is that of the profile write, or of the community write once
  // the profile is accepted. A refused profile leaves the community request unsent.
  if (versioned) {
    code = SetSNMPAgentProfile(session, settings, agent);
    if (code == kOk) code = SetSNMPAgentCommunity(session, settings, agent);
  }
  // Must stay behind the last write, since the profile and community calls read `settings` by
  // reference.
  platform::Wipe(&settings, sizeof settings);
  return code;
}

int sdsc_GetAgentUser(int session, sdsc_agent_users* users) {
  sdsc_session* s = sdsc_Session(session);
  if (users == nullptr || s == nullptr) return kBadArgument;
  std::memset(users, 0, sizeof *users);
  Endpoint endpoint;
  endpoint.path = "/snmp/config/agent-users";
  EndpointReply reply;
  int code = sdsc_RunEndpoint(*s, endpoint, reply, 4096, &users->error_code, users->error_message);
  if (code == kOk) code = ReadUsers(reply.text.c_str(), IsVersioned(*s->device), users);
  return code;
}

int sdsc_AddAgentUser(int session, sdsc_agent_user user, sdsc_agent_users* users) {
  int code = SendUser(session, kPost, "/snmp/config/agent-users", user, users);
  platform::Wipe(&user, sizeof user);
  return code;
}

int sdsc_UpdateAgentUser(int session, int index, sdsc_agent_user user, sdsc_agent_users* users) {
  sdsc_session* s = sdsc_Session(session);
  // The code starts as a failure so that a missing session also reaches the wipe of the password
  // copy below. A null `users` is left to SendUser to refuse.
  int code = kBadArgument;
  if (s != nullptr) {
    sdsc_ResolveApiPath(s->device.get());
    // `index` counts from 0 in the caller's list: index 0 addresses user 1 on the versioned form
    // and user 0 on the other.
    int number = IsVersioned(*s->device) ? index + 1 : index;
    code = SendUser(session, kPut, "/snmp/config/agent-users/" + std::to_string(number), user, users);
  }
  platform::Wipe(&user, sizeof user);
  return code;
}

int sdsc_DeleteAgentUser(int session, int index, sdsc_error_record* error) {
  if (error == nullptr) return kBadArgument;
  sdsc_session* s = sdsc_Session(session);
  if (s == nullptr) return kBadArgument;
  *error = sdsc_error_record{};
  sdsc_ResolveApiPath(s->device.get());
  const int number = IsVersioned(*s->device) ? index + 1 : index;
  // Needs a name of its own: the endpoint keeps only a pointer to the text, which must live until
  // the request has run.
  const std::string path = "/snmp/config/agent-users/" + std::to_string(number);
  Endpoint endpoint;
  endpoint.method = kDelete;
  endpoint.path = path.c_str();
  endpoint.token = true;
  EndpointReply reply;
  return sdsc_RunEndpoint(*s, endpoint, reply, 4096, &error->code, error->message);
}

// Pairs with the calloc in ReadUsers; null is accepted, so the result of a failed call can be
// passed too.
void sdsc_Free(void* memory) { std::free(memory); }

}  // namespace plugins::secure
