/*
 * Carries SNMP settings between the host and a device in two forms: flat byte records for legacy
 * devices and SnmpAgentG2 for secure ones. Legacy functions hand the caller's record to one client
 * call inside LegacyOnly, so single fields are changed beforehand through the `agent` helpers.
 * FillSnmpAgentG2 checks and stores the host's texts before setSNMPAgent_G2 sends them. That
 * setter works in one session and in a fixed order: read the agent, write it, then, unless the
 * version is 1, find the account and update or add it.
 */
#include "plugins/tessvo/snmp.hpp"

#include <algorithm>
#include <cstring>

#include "plugins/legacy-protocol/codes.hpp"
#include "plugins/legacy-protocol/login.hpp"
#include "plugins/legacy-protocol/operations.hpp"
#include "plugins/platform/crypto.hpp"
#include "plugins/secure-client/codes.hpp"
#include "plugins/secure-client/snmp.hpp"
#include "plugins/tessvo/frame.hpp"
#include "plugins/tessvo/lists.hpp"
#include "plugins/tessvo/settings_kinds.hpp"

namespace plugins::tessvo {

// The legacy client encrypts the credential fields at its own offsets. If the two layouts drifted
// apart, it would encrypt other bytes and leave a password readable on the wire, so a mismatch
// stops the build.
static_assert(agent::kSize == legacy::kSnmpAgentSize);
static_assert(agent::kPassword[0] == legacy::kSnmpCredentialOffsets[0] &&
              agent::kPrivacy[0] == legacy::kSnmpCredentialOffsets[1] &&
              agent::kPassword[1] == legacy::kSnmpCredentialOffsets[2] &&
              agent::kPrivacy[1] == legacy::kSnmpCredentialOffsets[3]);

namespace agent {

std::uint16_t Version(const std::uint8_t* record) {
  // Bytes are joined one by one because the field starts at odd offset 1 and its order must not
  // depend on the host's: 0x03, 0x02 reads as 0x0203.
  return static_cast<std::uint16_t>(record[kVersion] | record[kVersion + 1] << 8);
}

void SetVersion(std::uint8_t* record, std::uint16_t version) {
  record[kVersion] = static_cast<std::uint8_t>(version);
  record[kVersion + 1] = static_cast<std::uint8_t>(version >> 8);
}

std::string Text(const std::uint8_t* record, std::size_t at) {
  const char* field = reinterpret_cast<const char*>(record + at);
  // A full 64-byte field has no terminator, so the search for one stops at the field's end.
  return std::string(field, strnlen(field, kText));
}

bool SetText(std::uint8_t* record, std::size_t at, const char* text) {
  const char* t = text ? text : "";
  std::size_t n = std::strlen(t);
  if (n > kText) return false;
  // Clearing the whole field first removes the tail of a longer old text. A text of exactly 64
  // bytes then leaves no zero behind it.
  std::memset(record + at, 0, kText);
  std::memcpy(record + at, t, n);
  return true;
}

}  // namespace agent

namespace {

// Copies a text into a field of `size` bytes (the last one the terminator);
// false when it does not fit.
template <std::size_t N>
bool Fits(char (&field)[N], const char* text) {
  const char* t = text ? text : "";
  std::size_t n = std::strlen(t);
  // N includes the terminator, so a field of 17 takes 16 characters. The refusal comes before the
  // field is touched.
  if (n >= N) return false;
  std::memset(field, 0, N);
  std::memcpy(field, t, n);
  return true;
}

// Where Fits refuses a long text, this cuts it: "abcd" from a field of 4 into one of 3 gives "ab".
// It reads no more than M bytes and leaves the last byte of `to` zero.
template <std::size_t N, std::size_t M>
void CopyField(char (&to)[N], const char (&from)[M]) {
  std::memset(to, 0, N);
  std::memcpy(to, from, strnlen(from, std::min(N - 1, M)));
}

// Releases the user list the secure client allocated, whatever path ends.
struct UserList {
  secure::sdsc_agent_users users{};
  ~UserList() {
    // The pointer stays null when the client allocated nothing. Otherwise the entries are wiped
    // before they are released, since they hold both passwords of each user.
    if (users.users) {
      platform::Wipe(users.users, static_cast<std::size_t>(users.count) * sizeof(secure::sdsc_agent_user));
      secure::sdsc_Free(users.users);
    }
  }
};

}  // namespace

int getSNMP(const DeviceKey& key, const char* user, const char* password,
            std::uint8_t record[kSnmpRecordSize]) {
  if (!record) return -1;
  return LegacyOnly(key, user, password, LegacyLogin::kNone, [&](int handle) {
    // The client writes straight into the caller's record; nothing here restores the old content
    // after a failure.
    int rc = legacy::dsc_GetSNMP(handle, record);
    if (rc != legacy::kOk) {
      Log("dsc_GetSNMP = %d\n", rc);
      return -1;
    }
    return 0;
  });
}

int setSNMP(const DeviceKey& key, const char* user, const char* password,
            const std::uint8_t record[kSnmpRecordSize]) {
  if (!record) return -1;
  return LegacyOnly(key, user, password, LegacyLogin::kByLevel, [&](int handle) {
    // The whole record is sent, so a caller who changes one field has to start from what getSNMP
    // returned.
    int rc = legacy::dsc_SetSNMP(handle, record);
    if (rc != legacy::kOk) {
      Log("dsc_SetSNMP = %d\n", rc);
      return -1;
    }
    return 0;
  });
}

int getSNMPAgent(const DeviceKey& key, const char* user, const char* password,
                 std::uint8_t record[agent::kSize]) {
  if (!record) return -1;
  return LegacyOnly(key, user, password, LegacyLogin::kNone, [&](int handle) {
    int rc = legacy::dsc_GetSNMPAgent(handle, record);
    if (rc != legacy::kOk) {
      Log("dsc_GetSNMPAgent = %d\n", rc);
      return -1;
    }
    return 0;
  });
}

int setSNMPAgent(const DeviceKey& key, const char* user, const char* password,
                 std::uint8_t record[agent::kSize]) {
  if (!record) return -1;
  return LegacyOnly(key, user, password, LegacyLogin::kByLevel, [&](int handle) {
    // The frame refreshed the summary: its level is the device's own.
    int i = LegacyIndex(key);
    // A device no longer in the list gets level -1, which leaves the enable byte as the caller set
    // it.
    int level = i >= 0 ? Lists().zorv_device_list[static_cast<std::size_t>(i)].security_level : -1;
    // Both version bytes count: 0x0100 gives 1 although its low byte is 0. The change is made in
    // the caller's own record.
    if (level == 1 || level == 2) record[agent::kEnable] = agent::Version(record) != 0 ? 1 : 0;
    int rc = legacy::dsc_SetSnmpAgent(handle, record);
    if (rc != legacy::kOk) {
      Log("dsc_SetSnmpAgent = %d\n", rc);
      return -1;
    }
    return 0;
  });
}

// The members are plain integers and arrays, so the whole object can be overwritten, credentials
// included.
SnmpAgentG2::~SnmpAgentG2() { platform::Wipe(this, sizeof *this); }

bool FillSnmpAgentG2(SnmpAgentG2& out, const char* contact, const char* location, const char* read_community,
                     const char* write_community, const char* account, const char* auth_password,
                     const char* privacy_password) {
  // The chain stops at the first text that does not fit. Fields before it are already filled, so
  // after false `out` must not be sent.
  return Fits(out.contact, contact) && Fits(out.location, location) &&
         Fits(out.read_community, read_community) && Fits(out.write_community, write_community) &&
         Fits(out.account, account) && Fits(out.auth_password, auth_password) &&
         Fits(out.privacy_password, privacy_password);
}

int setSNMPAgent_G2(const DeviceKey& key, const char* user, const char* password, const SnmpAgentG2& in) {
  return RunSecureOperation(key, user, password, [&](int session) {
    secure::sdsc_snmp_agent current{};
    // This read is needed for the `enable` value, which the caller cannot supply.
    int rc = secure::sdsc_GetSNMPAgent(session, &current);
    if (rc != secure::kOk) {
      Log("sdsc_GetSNMPAgent fail = %d\n", rc);
      return -1;
    }
    secure::sdsc_snmp_agent request{};
    request.version = in.version;
    CopyField(request.contact, in.contact);
    CopyField(request.location, in.location);
    CopyField(request.read_community, in.read_community);
    CopyField(request.write_community, in.write_community);
    request.has_community = (in.read_community[0] || in.write_community[0]) ? 1 : 0;
    request.min_pwd_length = in.min_password_length;
    request.enable = current.enable;  // the agent's on/off state stays
    secure::sdsc_snmp_agent reply{};
    rc = secure::sdsc_SetSNMPAgent(session, request, &reply);
    // Wiping comes before the result check, so the community texts are cleared on the failure path
    // as well.
    platform::Wipe(&request, sizeof request);
    platform::Wipe(&current, sizeof current);
    platform::Wipe(&reply, sizeof reply);
    if (rc != secure::kOk) {
      Log("sdsc_SetSNMPAgent fail = %d\n", rc);
      return -1;
    }
    // Version 1 uses no account, so its fields are ignored. Beyond this point a -1 means the agent
    // settings have already been written.
    if (in.version == 1) return 0;

    UserList list;
    rc = secure::sdsc_GetAgentUser(session, &list.users);
    if (rc != secure::kOk) {
      Log("sdsc_GetAgentUser fail = %d\n", rc);
      return -1;
    }
    int found = -1;
    // The names must match exactly, case included. A null array counts as an empty list whatever
    // its count says.
    for (int k = 0; k < list.users.count && list.users.users; ++k) {
      if (std::strcmp(list.users.users[k].username, in.account) == 0) {
        found = k;
        Log("equal\n");
        break;
      }
    }
    secure::sdsc_agent_user record{};
    CopyField(record.username, in.account);
    record.authority = in.authority;
    // Without the flag, type and password stay zero, and getSNMPAgent_G2 reads a zero type back as
    // disabled. Privacy below follows the same rule.
    if (in.auth_enabled == 1) {
      record.auth_type = in.auth_type;
      CopyField(record.auth_pwd, in.auth_password);
    }
    if (in.privacy_enabled == 1) {
      record.priv_type = in.privacy_type;
      CopyField(record.priv_pwd, in.privacy_password);
    }
    // Takes the list that the update or add call hands back, so that its destructor wipes and
    // releases it.
    UserList answer;
    if (found >= 0) {
      if (in.version != 2 && in.version != 3) {
        platform::Wipe(&record, sizeof record);
        return 0;
      }
      // The record began as zeros, so these two must be carried over; otherwise the update would
      // send the user with both cleared. `found` is the position in the list, separate from the
      // id.
      record.active = list.users.users[found].active;
      record.id = list.users.users[found].id;
      rc = secure::sdsc_UpdateAgentUser(session, found, record, &answer.users);
      platform::Wipe(&record, sizeof record);
      if (rc != secure::kOk) {
        Log("sdsc_UpdateAgentUser fail = %d\n", rc);
        return -1;
      }
      return 0;
    }
    // A new account needs a free place: with a maximum of 1 and another name stored, the result is
    // -1 and no user is replaced.
    if (list.users.count >= list.users.max_user_number) {
      platform::Wipe(&record, sizeof record);
      return -1;
    }
    record.active = 1;
    rc = secure::sdsc_AddAgentUser(session, record, &answer.users);
    platform::Wipe(&record, sizeof record);
    if (rc != secure::kOk) {
      Log("sdsc_AddAgentUser fail = %d\n", rc);
      return -1;
    }
    return 0;
  });
}

int getSNMPAgent_G2(const DeviceKey& key, const char* user, const char* password, SnmpAgentG2& out) {
  return RunSecureOperation(key, user, password, [&](int session) {
    secure::sdsc_snmp_agent current{};
    int rc = secure::sdsc_GetSNMPAgent(session, &current);
    if (rc != secure::kOk) {
      Log("sdsc_GetSNMPAgent fail = %d\n", rc);
      return -1;
    }
    out.version = current.version;
    CopyField(out.contact, current.contact);
    CopyField(out.location, current.location);
    CopyField(out.read_community, current.read_community);
    CopyField(out.write_community, current.write_community);
    out.min_password_length = current.min_pwd_length;
    // Wiped before the user list is fetched, so a failure there leaves no community text in this
    // copy.
    platform::Wipe(&current, sizeof current);

    UserList list;
    rc = secure::sdsc_GetAgentUser(session, &list.users);
    if (rc != secure::kOk) {
      Log("sdsc_GetAgentUser fail = %d\n", rc);
      return -1;
    }
    // Only the first user is reported. With an empty list the account fields of `out` keep what
    // they held, zeros in a fresh object.
    if (list.users.count > 0 && list.users.users) {
      const secure::sdsc_agent_user& first = list.users.users[0];
      CopyField(out.account, first.username);
      out.authority = first.authority;
      // The flags are derived from the types: type 2 gives enabled 1, type 0 gives 0.
      out.auth_enabled = first.auth_type != 0 ? 1 : 0;
      out.auth_type = first.auth_type;
      CopyField(out.auth_password, first.auth_pwd);
      out.privacy_enabled = first.priv_type != 0 ? 1 : 0;
      out.privacy_type = first.priv_type;
      CopyField(out.privacy_password, first.priv_pwd);
    }
    return 0;
  });
}

}  // namespace plugins::tessvo
