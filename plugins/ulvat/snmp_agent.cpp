// The SNMP agent of both gateway generations: the 648-byte agent record and
// the command-40 SNMP record of a legacy gateway, the agent settings, v3
// users and agent service switch of a secure one.
#include "plugins/ulvat/snmp_agent.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "plugins/gateway-protocol/codes.hpp"
#include "plugins/gateway-protocol/family.hpp"
#include "plugins/gateway-protocol/operations.hpp"
#include "plugins/gateway-protocol/writes.hpp"
#include "plugins/platform/crypto.hpp"
#include "plugins/secure-client/codes.hpp"
#include "plugins/secure-client/services.hpp"
#include "plugins/secure-client/snmp.hpp"
#include "plugins/ulvat/frame.hpp"
#include "plugins/ulvat/lists.hpp"
#include "plugins/ulvat/state.hpp"

namespace plugins::ulvat {

namespace {

namespace gw = plugins::gateway;
namespace sc = plugins::secure;
using plugins::platform::Wipe;

// The legacy agent record: 64-byte text fields, at most 63 characters
// written.
constexpr std::size_t kText = 64, kEnableAt = 0, kVersionAt = 1, kReadAt = 3, kWriteAt = 67, kContactAt = 131,
                      kLocationAt = 195, kMarkerAt = 647;
// Offsets of one v3 user's fields, counted from the start of the 648-byte record.
struct LegacyUserPlaces {
  std::size_t auth_mode, name, auth_password, priv_mode, priv_password;
};
// The two users lie back to back: the first one's last text starts at 389 and ends before 453,
// where the second begins; the second ends before the marker at 647. Moving one offset makes
// neighbouring fields overlap.
constexpr LegacyUserPlaces kLegacyUsers[2] = {{259, 260, 324, 388, 389}, {453, 454, 518, 582, 583}};
// Bits of the version byte at kVersionAt; they can be combined, so 0x3 means v1 and v2c.
constexpr std::uint8_t kV1 = 0x1, kV2c = 0x2, kV3 = 0x4;

// The command-40 record: 40-byte texts, at most 39 characters written.
constexpr std::size_t kRkText = 40, kRkCommunityAt = 4, kRkContactAt = 44, kRkLocationAt = 84;

constexpr const char* kMasked = "**********";

// Clears the whole field first, so no old bytes remain behind a short text, then copies at most
// size - 1 characters, which leaves a terminating zero. A 70-character text in a 64-byte field
// keeps its first 63. A null text gives an empty field.
void CopyText(char* field, std::size_t size, const char* text) {
  std::memset(field, 0, size);
  if (text != nullptr) std::memcpy(field, text, strnlen(text, size - 1));
}
void CopyText(std::uint8_t* field, std::size_t size, const char* text) {
  CopyText(reinterpret_cast<char*>(field), size, text);
}

// Stops at the first zero or at the field's end, so a field that a device filled without a
// terminator is not read past its size.
std::string Field(const char* at, std::size_t size) { return std::string(at, strnlen(at, size)); }
std::string Field(const std::uint8_t* at, std::size_t size) {
  return Field(reinterpret_cast<const char*>(at), size);
}

// The cast to unsigned char matters: with a signed char, bytes from 0x80 up would compare as
// negative. An empty text counts as printable.
bool Printable(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x20 && b <= 0x7E;
  });
}

const char* Flag(bool on) { return on ? "Enable" : "Disable"; }

// Selector 0 gives 0x7, 1 gives 0x3 and any other value 0x4. SecureVersionCode maps the same
// selector for the other generation, so the two have to change together.
std::uint8_t LegacyVersionBits(std::int32_t selector) {
  if (selector == 0) return kV1 | kV2c | kV3;
  if (selector == 1) return kV1 | kV2c;
  return kV3;
}

// These are codes, not bits: 3 stands for all versions, 1 for v1 and v2c, 2 for v3 only.
// GetSecureAgent translates them back into text.
std::int32_t SecureVersionCode(std::int32_t selector) {
  if (selector == 0) return 3;
  if (selector == 1) return 1;
  return 2;
}

const char* LegacyAuthMode(std::uint8_t mode) { return mode == 1 ? "MD5" : mode == 2 ? "SHA" : "Disable"; }
const char* LegacyPrivMode(std::uint8_t mode) { return mode == 1 ? "DES" : mode == 2 ? "AES" : "Disable"; }

// Types count from 1, so type 4 reads kNames[3], "SHA-256". The range check keeps 0 and unknown
// types from indexing outside the table.
const char* SecureAuthType(std::int32_t type) {
  constexpr const char* kNames[] = {"MD5", "SHA", "SHA-224", "SHA-256", "SHA-384", "SHA-512"};
  return type >= 1 && type <= 6 ? kNames[type - 1] : "Disable";
}

// The secure record and user list, wiped and released when done.
struct Agent {
  sc::sdsc_snmp_agent record{};
  ~Agent() { Wipe(&record, sizeof record); }
};
// Owns the array that the client library attaches to the list. It must not be copied, since both
// copies would then free the same array.
struct Users {
  sc::sdsc_agent_users list{};
  ~Users() { Release(); }
  void Release() {
    if (list.users != nullptr) {
      // The passwords are wiped while the memory is still owned, before it is freed. A negative
      // count is taken as 0, because converted to size_t it would become a huge length.
      Wipe(list.users, sizeof(sc::sdsc_agent_user) * static_cast<std::size_t>(std::max(list.count, 0)));
      sc::sdsc_Free(list.users);
    }
    // Resetting the list lets the destructor run after an explicit Release without freeing the
    // array again.
    list = {};
  }
};

// Builds the complete record from zeros without reading the device's current one, so a field the
// host leaves empty is written as empty. The minimum password length and the users' authority and
// skip members have no place in this record and are not used.
int SetLegacyAgent(LegacyDeviceEntry& e, const char* user, const char* password, const SnmpAgentWrite& w) {
  std::uint8_t record[gw::kSnmpAgentSize] = {};
  record[kEnableAt] = static_cast<std::uint8_t>(w.enable);
  record[kVersionAt] = LegacyVersionBits(w.version);
  CopyText(record + kReadAt, kText, w.read_community);
  CopyText(record + kWriteAt, kText, w.write_community);
  CopyText(record + kContactAt, kText, w.contact);
  CopyText(record + kLocationAt, kText, w.location);
  for (std::size_t i = 0; i < 2; ++i) {
    const LegacyUserPlaces& at = kLegacyUsers[i];
    const SnmpAgentUser& u = w.users[i];
    record[at.auth_mode] = static_cast<std::uint8_t>(u.auth_mode);
    CopyText(record + at.name, kText, u.name);
    CopyText(record + at.auth_password, kText, u.auth_password);
    record[at.priv_mode] = static_cast<std::uint8_t>(u.priv_mode);
    CopyText(record + at.priv_password, kText, u.priv_password);
  }
  // Devices of credential encryption version 2 take every secret field
  // encrypted under it.
  record[kMarkerAt] = e.encryption_version == 2 ? 2 : 0;
  int result = LegacyFrame(e, user, password, true,
                           [&](int session) { return check_result(gw::dsc_SetSnmpAgent(session, record)); });
  // The local copy holds communities and passwords, so it is wiped whether or not the write
  // succeeded.
  Wipe(record, sizeof record);
  return result;
}

// The result carries plain passwords; the caller has to wipe it after use.
sc::sdsc_agent_user SecureUser(const SnmpAgentUser& u) {
  sc::sdsc_agent_user out{};
  CopyText(out.username, sizeof out.username, u.name);
  out.authority = u.authority;
  out.auth_type = u.auth_mode;
  CopyText(out.auth_pwd, sizeof out.auth_pwd, u.auth_password);
  out.priv_type = u.priv_mode;
  CopyText(out.priv_pwd, sizeof out.priv_pwd, u.priv_password);
  // The users the host asks for are meant to work.
  out.active = 1;
  return out;
}

// Works in four steps within one session: agent settings, removal of the present users, addition
// of the wanted ones, and the service switch. A failed step sets the result to -1 but the later
// ones still run, so -1 does not mean that the device is unchanged.
int SetSecureAgent(SecureDeviceEntry& e, const char* user, const char* password, const SnmpAgentWrite& w) {
  const std::int32_t code = SecureVersionCode(w.version);
  return SecureFrame(e, user, password, [&](int session) {
    int result = 0;
    {
      // The inner block ends the life of both records early: they are wiped before the user steps
      // begin.
      Agent agent, reply;
      agent.record.version = code;
      CopyText(agent.record.contact, sizeof agent.record.contact, w.contact);
      CopyText(agent.record.location, sizeof agent.record.location, w.location);
      // With v3 only, the communities are not passed on and stay empty in the record.
      if (code != 2) {
        CopyText(agent.record.read_community, sizeof agent.record.read_community, w.read_community);
        CopyText(agent.record.write_community, sizeof agent.record.write_community, w.write_community);
      }
      // Without v3 there are no user passwords to measure, so 0 is sent. Otherwise 8 is the least:
      // a requested 4 becomes 8, a requested 12 stays 12.
      agent.record.min_pwd_length = code == 1 ? 0 : std::max<std::int32_t>(w.min_password_length, 8);
      if (check_result(sc::sdsc_SetSNMPAgent(session, agent.record, &reply.record)) != 0) result = -1;
    }
    // Stays 0 when the list cannot be read, so the deletion loop below is then passed over.
    std::int32_t existing = 0;
    {
      Users users;
      if (check_result(sc::sdsc_GetAgentUser(session, &users.list)) != 0) {
        result = -1;
      } else {
        existing = users.list.count;
      }
    }
    // Each refused deletion or addition leaves the device with other users
    // than the host asked for.
    for (std::int32_t i = existing - 1; i >= 0; --i) {
      sc::sdsc_error_record error{};
      if (check_result(sc::sdsc_DeleteAgentUser(session, i, &error)) != 0) result = -1;
    }
    for (const SnmpAgentUser& u : w.users) {
      if (u.skip) continue;
      // Declared inside the loop so that the list returned for one addition is wiped and freed
      // before the next.
      Users reply;
      sc::sdsc_agent_user record = SecureUser(u);
      if (check_result(sc::sdsc_AddAgentUser(session, record, &reply.list)) != 0) result = -1;
      Wipe(&record, sizeof record);
    }
    // Only the agent switch changes; the others stay as the device has them.
    sc::sdsc_system_service service{}, service_out{};
    // The services are read first and sent back as a whole, which is why the write depends on a
    // successful read.
    if (check_result(sc::sdsc_GetSystemService(session, &service)) == 0) {
      service.snmp_agent = w.enable != 0 ? 1 : 0;
      if (check_result(sc::sdsc_SetSystemService(session, service, &service_out)) != 0) result = -1;
    }
    return result;
  });
}

// Fetches the record, turns it into fifteen texts and wipes it. The position of a text is its
// meaning to the receiver, and GetSecureAgent fills the same positions.
int GetLegacyAgent(LegacyDeviceEntry& e, bool c_form, std::vector<std::string>& texts) {
  std::uint8_t record[gw::kSnmpAgentSize] = {};
  if (LegacyFrame(e, nullptr, nullptr, false,
                  [&](int session) { return check_result(gw::dsc_GetSNMPAgent(session, record)); }) != 0) {
    // A failed read may still have filled part of the record.
    Wipe(record, sizeof record);
    return -1;
  }
  const std::uint8_t bits = record[kVersionAt];
  std::string versions;
  // The widest set is tested first, because 0x7 would also satisfy the two checks that follow.
  if ((bits & (kV1 | kV2c | kV3)) == (kV1 | kV2c | kV3)) {
    versions = "V1, V2c, V3";
  } else if ((bits & (kV1 | kV2c)) == (kV1 | kV2c)) {
    versions = "V1, V2c";
  } else if ((bits & kV3) != 0) {
    versions = "V3 only";
  }
  const bool v3 = (bits & kV3) != 0;
  const LegacyUserPlaces& u1 = kLegacyUsers[0];
  const LegacyUserPlaces& u2 = kLegacyUsers[1];
  // Position 4 is the minimum password length, for which this record has no field, hence "0".
  // Positions 7 and 11 carry the users' authority on secure devices and stay empty here. Names are
  // given only when the v3 bit is set, while the modes are given in either case.
  texts = {Flag(record[kEnableAt] != 0),
           versions,
           Field(record + kReadAt, kText),
           Field(record + kWriteAt, kText),
           "0",
           Field(record + kContactAt, kText),
           "",
           "",
           v3 ? Field(record + u1.name, kText) : "",
           LegacyAuthMode(record[u1.auth_mode]),
           LegacyPrivMode(record[u1.priv_mode]),
           "",
           v3 ? Field(record + u2.name, kText) : "",
           LegacyAuthMode(record[u2.auth_mode]),
           LegacyPrivMode(record[u2.priv_mode])};
  Wipe(record, sizeof record);
  if (c_form) {
    // These are the positions of the two communities, the contact and the two user names.
    // Reordering the list above means changing these numbers too.
    for (std::size_t i : {2, 3, 5, 8, 12}) {
      if (!Printable(texts[i])) texts[i] = kMasked;
    }
  }
  return 0;
}

// The records live outside the callback because the texts are built from them after the session's
// work is done. Their destructors wipe them on both the failing and the successful return.
int GetSecureAgent(SecureDeviceEntry& e, const char* user, const char* password,
                   std::vector<std::string>& texts) {
  Agent agent;
  sc::sdsc_system_service service{};
  Users users;
  if (SecureFrame(e, user, password, [&](int session) {
        // One failed read ends the operation, so the host gets either a full answer or none.
        if (check_result(sc::sdsc_GetSNMPAgent(session, &agent.record)) != 0) return -1;
        if (check_result(sc::sdsc_GetSystemService(session, &service)) != 0) return -1;
        return check_result(sc::sdsc_GetAgentUser(session, &users.list));
      }) != 0) {
    return -1;
  }
  const sc::sdsc_snmp_agent& a = agent.record;
  const std::int32_t code = a.version;
  const char* versions = code == 3 ? "V1, V2c, V3" : code == 1 ? "V1, V2c" : "V3 only";
  texts = {Flag(service.snmp_agent != 0),
           versions,
           Field(a.read_community, sizeof a.read_community),
           Field(a.write_community, sizeof a.write_community),
           std::to_string(a.min_pwd_length),
           Field(a.contact, sizeof a.contact),
           Field(a.location, sizeof a.location)};
  // Seven texts are set so far; the other eight are the two users' groups of four and stay empty
  // for a user the device does not have.
  texts.resize(15);
  for (std::int32_t i = 0; i < 2 && i < users.list.count && users.list.users != nullptr; ++i) {
    const sc::sdsc_agent_user& u = users.list.users[i];
    // The first user fills positions 7 to 10 and the second 11 to 14: authority, name,
    // authentication, privacy. Users beyond the second are not reported.
    const std::size_t at = 7 + 4 * static_cast<std::size_t>(i);
    texts[at] = u.authority != 0 ? "Read/Write" : "Read Only";
    texts[at + 1] = code == 2 || code == 3 ? Field(u.username, sizeof u.username) : "";
    texts[at + 2] = SecureAuthType(u.auth_type);
    if (i == 0) {
      // The two users get different words for the same privacy type: type 2 reads "AES-128" here
      // and "AES" for the second user.
      texts[at + 3] = u.priv_type == 1 ? "DES-CBC" : u.priv_type == 2 ? "AES-128" : "Disable";
    } else {
      texts[at + 3] = u.priv_type == 1 ? "DES" : u.priv_type == 2 ? "AES" : "Disable";
    }
  }
  return 0;
}

}  // namespace

// Contact and location are not treated as secrets and are left out of the wipe.
SnmpAgentG2::~SnmpAgentG2() {
  for (std::string* s : {&read_community, &write_community, &user_name, &auth_password, &priv_password}) {
    Wipe(s->data(), s->size());
  }
}

// Looks in the legacy list first and in the secure list only if that has no match. An address in
// neither gives -1 without contacting a device.
int SetSnmpAgent(const char* mac, const char* user, const char* password, const SnmpAgentWrite& w) {
  if (LegacyDeviceEntry* e = find_device_by_mac(mac)) return SetLegacyAgent(*e, user, password, w);
  if (SecureDeviceEntry* se = find_secure_device_by_mac(mac)) return SetSecureAgent(*se, user, password, w);
  return -1;
}

// The login arguments reach only the secure path, and c_form only the legacy one.
int GetSnmpAgent(const char* mac, const char* user, const char* password, bool c_form,
                 const std::function<void(const std::vector<std::string>&)>& deliver) {
  std::vector<std::string> texts;
  int result = -1;
  if (LegacyDeviceEntry* e = find_device_by_mac(mac)) {
    result = GetLegacyAgent(*e, c_form, texts);
  } else if (SecureDeviceEntry* se = find_secure_device_by_mac(mac)) {
    result = GetSecureAgent(*se, user, password, texts);
  }
  // The texts are wiped as soon as deliver returns, so a receiver has to copy what it wants to
  // keep. On failure it is not called.
  if (result == 0) deliver(texts);
  for (std::string& t : texts) Wipe(t.data(), t.size());
  return result;
}

// Reads the present record, changes the flag bits and the three texts in it, and writes it back,
// so the bytes that are not touched here keep the device's values. A secure device is not looked
// up and gives -1.
int SetSnmpRk4000(const char* mac, const char* user, const char* password, std::int32_t flag,
                  const char* community, const char* contact, const char* location) {
  LegacyDeviceEntry* e = find_device_by_mac(mac);
  if (e == nullptr) return -1;
  std::uint8_t record[gw::kSnmpRecordSize] = {};
  int result = LegacyFrame(*e, user, password, true, [&](int session) {
    // Nothing is written from a record that could not be read.
    if (check_result(gw::dsc_GetSNMP(session, record)) != 0) return -1;
    // Clears the low three bits and keeps the upper five. A byte of 0xF3 becomes 0xF0 when flag is
    // 1, and 0xF4 for any other flag.
    std::uint8_t flags = record[0] & static_cast<std::uint8_t>(~0x07);
    if (flag != 1) flags |= 0x04;
    record[0] = flags;
    CopyText(record + kRkCommunityAt, kRkText, community);
    CopyText(record + kRkContactAt, kRkText, contact);
    CopyText(record + kRkLocationAt, kRkText, location);
    return check_result(gw::dsc_SetSNMP(session, record));
  });
  Wipe(record, sizeof record);
  return result;
}

// Writes the agent settings, then adds or updates one user while leaving the others alone, unlike
// SetSecureAgent, which replaces them all. The version is the device's own code here, not the
// selector of SnmpAgentWrite. A failed settings write is remembered in the result, but the user
// step still runs.
int SetSnmpAgentG2(const char* mac, const char* user, const char* password, const SnmpAgentG2& w) {
  SecureDeviceEntry* se = find_secure_device_by_mac(mac);
  if (se == nullptr) return -1;
  return SecureFrame(*se, user, password, [&](int session) {
    int result = 0;
    {
      Agent before, agent, reply;
      // This read serves just to keep the minimum password length. Its failure is printed and does
      // not change the result; the length is then sent as 0.
      const int read = sc::sdsc_GetSNMPAgent(session, &before.record);
      if (read != sc::kOk) console_print("sdsc_GetSNMPAgent fail = %d\n", read);
      agent.record.version = w.version;
      CopyText(agent.record.contact, sizeof agent.record.contact, w.contact.c_str());
      CopyText(agent.record.location, sizeof agent.record.location, w.location.c_str());
      CopyText(agent.record.read_community, sizeof agent.record.read_community, w.read_community.c_str());
      CopyText(agent.record.write_community, sizeof agent.record.write_community, w.write_community.c_str());
      // The operation has no argument for it: the device's own value stays.
      agent.record.min_pwd_length = read == sc::kOk ? before.record.min_pwd_length : 0;
      const int code = sc::sdsc_SetSNMPAgent(session, agent.record, &reply.record);
      if (code != sc::kOk) {
        console_print("sdsc_SetSNMPAgent fail = %d\n", code);
        result = -1;
      }
    }
    // Code 1 is v1 and v2c, which have no users, so the user list is not touched.
    if (w.version == 1) return result;
    Users users;
    int code = sc::sdsc_GetAgentUser(session, &users.list);
    if (code != sc::kOk) {
      console_print("sdsc_GetAgentUser fail = %d\n", code);
      result = -1;
      // Drops whatever the failed call left in the list, so the search below finds no match and
      // the user is added.
      users.Release();
    }
    int match = -1;
    for (std::int32_t i = 0; i < users.list.count && users.list.users != nullptr; ++i) {
      // The comparison is bounded by the field size, since a device's name may fill the field
      // without a terminator.
      if (std::strncmp(users.list.users[i].username, w.user_name.c_str(),
                       sizeof users.list.users[i].username) == 0) {
        match = i;
        console_print("equal\n");
        break;
      }
    }
    sc::sdsc_agent_user record{};
    CopyText(record.username, sizeof record.username, w.user_name.c_str());
    record.authority = w.authority;
    // When the switch is not 1, the type stays 0 and the password empty, which GetSnmpAgentG2
    // reads back as auth_on 0. The privacy part below works the same way.
    if (w.auth_on == 1) {
      record.auth_type = w.auth_type;
      CopyText(record.auth_pwd, sizeof record.auth_pwd, w.auth_password.c_str());
    }
    if (w.priv_on == 1) {
      record.priv_type = w.priv_type;
      CopyText(record.priv_pwd, sizeof record.priv_pwd, w.priv_password.c_str());
    }
    Users reply;
    if (match < 0) {
      record.active = 1;
      code = sc::sdsc_AddAgentUser(session, record, &reply.list);
      if (code != sc::kOk) {
        console_print("sdsc_AddAgentUser fail = %d\n", code);
        // An existing user is updated just for codes 2 and 3; with another code it is left as it
        // is.
        result = -1;
      }
    } else if (w.version == 2 || w.version == 3) {
      // An update keeps the user as active as the device has it.
      record.active = users.list.users[match].active;
      console_print("user_idx = %d\n", match);
      code = sc::sdsc_UpdateAgentUser(session, match, record, &reply.list);
      if (code != sc::kOk) {
        console_print("sdsc_UpdateAgentUser fail = %d\n", code);
        result = -1;
      }
    }
    Wipe(&record, sizeof record);
    return result;
  });
}

// Reports the settings and the first user in the device's list. Without users the user fields keep
// their defaults: empty texts and zeros.
int GetSnmpAgentG2(const char* mac, const char* user, const char* password,
                   const std::function<void(const SnmpAgentG2&)>& deliver) {
  SecureDeviceEntry* se = find_secure_device_by_mac(mac);
  if (se == nullptr) return -1;
  SnmpAgentG2 out;
  if (SecureFrame(*se, user, password, [&](int session) {
        Agent agent;
        int code = sc::sdsc_GetSNMPAgent(session, &agent.record);
        if (code != sc::kOk) {
          console_print("sdsc_GetSNMPAgent fail = %d\n", code);
          return -1;
        }
        const sc::sdsc_snmp_agent& a = agent.record;
        out.version = a.version;
        out.contact = Field(a.contact, sizeof a.contact);
        out.location = Field(a.location, sizeof a.location);
        out.read_community = Field(a.read_community, sizeof a.read_community);
        out.write_community = Field(a.write_community, sizeof a.write_community);
        out.min_password_length = a.min_pwd_length;
        Users users;
        code = sc::sdsc_GetAgentUser(session, &users.list);
        if (code != sc::kOk) {
          console_print("sdsc_GetAgentUser fail = %d\n", code);
          return -1;
        }
        if (users.list.count > 0 && users.list.users != nullptr) {
          const sc::sdsc_agent_user& u = users.list.users[0];
          out.user_name = Field(u.username, sizeof u.username);
          out.authority = u.authority;
          // The record has no separate switch, so a type other than 0 counts as on.
          out.auth_on = u.auth_type != 0 ? 1 : 0;
          out.auth_type = u.auth_type;
          out.auth_password = Field(u.auth_pwd, sizeof u.auth_pwd);
          out.priv_on = u.priv_type != 0 ? 1 : 0;
          out.priv_type = u.priv_type;
          out.priv_password = Field(u.priv_pwd, sizeof u.priv_pwd);
        }
        return 0;
      }) != 0) {
    return -1;
  }
  // The receiver gets a reference to a local object whose secrets are wiped on return, so it has
  // to copy what it needs.
  deliver(out);
  std::fflush(stdout);
  return 0;
}

}  // namespace plugins::ulvat
