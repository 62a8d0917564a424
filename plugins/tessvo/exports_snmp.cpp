// The C exports of the SNMP settings: legacy SNMP record and agent record,
// and the secure agent with its agent user.
#include <cstdint>
#include <cstring>
#include <string>

#include "plugins/platform/crypto.hpp"
#include "plugins/tessvo/lists.hpp"
#include "plugins/tessvo/snmp.hpp"
#include "plugins/tessvo/snmp_exports.hpp"
#include "plugins/tessvo/tessvo_exports.h"

using namespace plugins::tessvo;

namespace plugins::tessvo {

// Reads and writes the SNMP settings, turning separate C arguments into fixed-layout records and
// back. Both legacy setters work as read, change, write: the current record is fetched, the given
// fields are replaced and the whole record is sent, and a failed read stops the write. The secure
// agent uses a struct instead and is sent without a prior read. Records hold community names and
// passwords, so local copies are wiped after use. This function replaces the enable word and three
// texts, and a null text clears its field.
bool SetSnmpRecord(const DeviceKey& key, const char* user, const char* password, std::int32_t enable,
                   const char* const texts[3]) {
  // A text that does not fit its field is refused before anything is read
  // or written, rather than sent cut.
  for (int k = 0; k < 3; ++k) {
    // The length must stay below the field size so that at least one zero follows the text: with a
    // field of n bytes, n - 1 characters fit and n are refused.
    if (texts[k] && std::strlen(texts[k]) >= kSnmpTextSize) return false;
  }
  std::uint8_t record[kSnmpRecordSize] = {};
  if (getSNMP(key, user, password, record) != 0) {
    // Zeros written now would wipe the device's settings.
    Log("get snmp error\n");
    return false;
  }
  // The stored word is the reverse of the argument: enable 0 writes 1, and any other value writes
  // 0.
  std::uint32_t word = enable == 0 ? 1 : 0;
  // Writes the word byte by byte, lowest first, so the layout does not depend on the host
  // processor. A word of 1 becomes the bytes 1, 0, 0, 0.
  for (int i = 0; i < 4; ++i) record[i] = static_cast<std::uint8_t>(word >> (8 * i));
  for (int k = 0; k < 3; ++k) {
    // The field is cleared before the copy; otherwise the tail of a longer old text would remain
    // behind a shorter new one.
    std::memset(record + kSnmpTextAt[k], 0, kSnmpTextSize);
    if (texts[k]) std::memcpy(record + kSnmpTextAt[k], texts[k], std::strlen(texts[k]));
  }
  int rc = setSNMP(key, user, password, record);
  plugins::platform::Wipe(record, sizeof record);
  return rc == 0;
}

// With keep set only the version changes, and the accounts just read from the device go back as
// they were. Without it every text and mode is replaced from f. Returns 0 on success, the read's
// code if reading failed, -1 if a field was refused, and otherwise the write's code.
int SetSnmpAgentRecord(const DeviceKey& key, const char* user, const char* password, const SnmpAgentFields& f,
                       bool keep) {
  std::uint8_t record[agent::kSize] = {};
  int rc = getSNMPAgent(key, user, password, record);
  if (rc != 0) {
    // Zeros written now would wipe the agent and its accounts.
    Log("get snmp agent error\n");
  } else {
    agent::SetVersion(record, f.version);
    bool fits = true;
    if (!keep) {
      // The chain stops at the first refused text. If the second community is refused, contact and
      // location are not set, the account loop makes no turn and the result is -1. Only the local
      // record has been altered by then.
      fits = agent::SetText(record, agent::kCommunity[0], f.community[0]) &&
             agent::SetText(record, agent::kCommunity[1], f.community[1]) &&
             agent::SetText(record, agent::kContact, f.contact) &&
             agent::SetText(record, agent::kLocation, f.location);
      for (int k = 0; k < 2 && fits; ++k) {
        fits = agent::SetText(record, agent::kUser[k], f.user[k]) &&
               agent::SetText(record, agent::kPassword[k], f.password[k]) &&
               agent::SetText(record, agent::kPrivacy[k], f.privacy[k]);
        // These two bytes are stored even when a text of the same account was refused; that does
        // no harm, because such a record is not sent.
        record[agent::kAuthMode[k]] = f.auth_mode[k];
        record[agent::kPrivMode[k]] = f.priv_mode[k];
      }
    }
    // The record goes out whole or not at all, so the device never receives a mix of accepted and
    // refused fields.
    rc = fits ? setSNMPAgent(key, user, password, record) : -1;
  }
  // Reached from the failed read, the refused field and the finished write alike, so the passwords
  // do not stay on the stack in any of these cases.
  plugins::platform::Wipe(record, sizeof record);
  return rc;
}

}  // namespace plugins::tessvo

namespace {

// The texts of the agent record, terminated for the host.
struct AgentTexts {
  std::string community[2], contact, location, user[2], password[2], privacy[2];
  // Copies each field into a string of its own, so the texts no longer depend on the record bytes
  // and c_str() supplies the closing zero that a full field may lack.
  explicit AgentTexts(const std::uint8_t* r)
      : community{agent::Text(r, agent::kCommunity[0]), agent::Text(r, agent::kCommunity[1])},
        contact(agent::Text(r, agent::kContact)),
        location(agent::Text(r, agent::kLocation)),
        user{agent::Text(r, agent::kUser[0]), agent::Text(r, agent::kUser[1])},
        password{agent::Text(r, agent::kPassword[0]), agent::Text(r, agent::kPassword[1])},
        privacy{agent::Text(r, agent::kPrivacy[0]), agent::Text(r, agent::kPrivacy[1])} {}
  // Runs before the strings free their memory, which is the last moment their contents can be
  // overwritten. Passwords, privacy texts and communities are wiped; contact, location and user
  // names are not.
  ~AgentTexts() {
    for (std::string* s :
         {&password[0], &password[1], &privacy[0], &privacy[1], &community[0], &community[1]})
      plugins::platform::Wipe(s->data(), s->size());
  }
};

}  // namespace

int32_t dll_setSNMP(const char* ip, const char* mac, const char* user, const char* password, int32_t enable,
                    const char* community, const char* contact, const char* location) {
  // The order must match kSnmpTextAt, because SetSnmpRecord finds each field by this index.
  const char* texts[3] = {community, contact, location};
  bool ok = SetSnmpRecord(MakeKey(ip, mac), user, password, enable, texts);
  if (!ok) Log("set SNMP error\n");
  // A text that is too long, a failed read and a failed write all come out as 1.
  return ok ? 0 : 1;
}

int32_t dll_getSNMP(tessvo_snmp_cb callback, const char* ip, const char* mac, const char* user,
                    const char* password) {
  std::uint8_t record[kSnmpRecordSize + 1] = {};
  int rc = getSNMP(MakeKey(ip, mac), user, password, record);
  if (rc != 0) Log("get snmp agent error\n");
  std::string texts[3];
  for (int k = 0; k < 3; ++k) {
    const char* field = reinterpret_cast<const char*>(record + kSnmpTextAt[k]);
    // The search for the closing zero is limited to the field, so a text that fills it completely
    // does not run on into the next one.
    texts[k].assign(field, strnlen(field, kSnmpTextSize));
  }
  // Also called after a failed read; from an untouched record it passes 0 and three empty texts.
  if (callback) callback(record[0], texts[0].c_str(), texts[1].c_str(), texts[2].c_str());
  plugins::platform::Wipe(record, sizeof record);
  // Only the community, at index 0, is wiped; contact and location are left to the normal release.
  plugins::platform::Wipe(texts[0].data(), texts[0].size());
  return rc != 0 ? 1 : 0;
}

int32_t dll_setSNMPAgent(const char* ip, const char* mac, const char* user, const char* password,
                         uint16_t version, const char* community1, const char* community2,
                         const char* contact, const char* location, const char* user1, const char* password1,
                         uint8_t auth_mode1, uint8_t priv_mode1, const char* privacy1, const char* user2,
                         const char* password2, uint8_t auth_mode2, uint8_t priv_mode2, const char* privacy2,
                         int32_t keep) {
  // The parameters list one account after the other, while the struct groups them by field with
  // the account as index. Most are of the same pointer type, so a crossed index would go unnoticed
  // by the compiler.
  SnmpAgentFields f;
  f.version = version;
  f.community[0] = community1;
  f.community[1] = community2;
  f.contact = contact;
  f.location = location;
  f.user[0] = user1;
  f.user[1] = user2;
  f.password[0] = password1;
  f.password[1] = password2;
  f.privacy[0] = privacy1;
  f.privacy[1] = privacy2;
  f.auth_mode[0] = auth_mode1;
  f.auth_mode[1] = auth_mode2;
  f.priv_mode[0] = priv_mode1;
  f.priv_mode[1] = priv_mode2;
  int rc = SetSnmpAgentRecord(MakeKey(ip, mac), user, password, f, keep != 0);
  if (rc != 0) Log("set SNMP agent error\n");
  return rc != 0 ? 1 : 0;
}

// Unlike the legacy getter above, this one calls the callback only after a successful read, and it
// reports failure as -1 instead of 1.
int32_t dll_getSNMPAgent(tessvo_snmp_agent_cb callback, const char* ip, const char* mac, const char* user,
                         const char* password) {
  std::uint8_t record[agent::kSize] = {};
  int rc = getSNMPAgent(MakeKey(ip, mac), user, password, record);
  if (rc != 0) {
    Log("get snmp agent error\n");
  } else if (callback) {
    // Lives until the end of this branch, so the pointers stay valid during the callback and the
    // secret texts are wiped right after it.
    AgentTexts t(record);
    callback(agent::Version(record), t.community[0].c_str(), t.community[1].c_str(), t.contact.c_str(),
             t.location.c_str(), t.user[0].c_str(), t.password[0].c_str(), record[agent::kAuthMode[0]],
             record[agent::kPrivMode[0]], t.privacy[0].c_str(), t.user[1].c_str(), t.password[1].c_str(),
             record[agent::kAuthMode[1]], record[agent::kPrivMode[1]], t.privacy[1].c_str());
  }
  plugins::platform::Wipe(record, sizeof record);
  return rc != 0 ? -1 : 0;
}

int32_t dll_setSNMPAgent_G2(const char* ip, const char* mac, const char* user, const char* password,
                            int32_t version, const char* contact, const char* location,
                            const char* read_community, const char* write_community, const char* account,
                            int32_t authority, int32_t auth_enabled, int32_t auth_type,
                            const char* auth_password, int32_t privacy_enabled, int32_t privacy_type,
                            const char* privacy_password, int32_t min_password_length) {
  SnmpAgentG2 in;
  in.version = version;
  in.authority = authority;
  in.auth_enabled = auth_enabled;
  in.auth_type = auth_type;
  in.privacy_enabled = privacy_enabled;
  in.privacy_type = privacy_type;
  in.min_password_length = min_password_length;
  // Set to failure in advance: if FillSnmpAgentG2 rejects a text, the operation is skipped and the
  // rejection is logged and returned as 1, just like a failed write.
  int rc = -1;
  if (FillSnmpAgentG2(in, contact, location, read_community, write_community, account, auth_password,
                      privacy_password))
    rc = setSNMPAgent_G2(MakeKey(ip, mac), user, password, in);
  if (rc != 0) Log("setSNMPAgentG2 error\n");
  return rc != 0 ? 1 : 0;
}

int32_t dll_getSNMPAgent_G2(tessvo_snmp_agent_g2_cb callback, const char* ip, const char* mac,
                            const char* user, const char* password) {
  SnmpAgentG2 out;
  int rc = getSNMPAgent_G2(MakeKey(ip, mac), user, password, out);
  if (rc != 0) Log("getSNMPAgentG2 error\n");
  // The struct holds one minimum length, but the callback has six trailing places for it, so the
  // same number is passed six times; a value of 8 arrives as six eights.
  int32_t m = out.min_password_length;
  if (callback)
    callback(out.version, out.contact, out.location, out.read_community, out.write_community, out.account,
             out.authority, out.auth_enabled, out.auth_type, out.auth_password, out.privacy_enabled,
             out.privacy_type, out.privacy_password, m, m, m, m, m, m);
  return rc != 0 ? 1 : 0;
}
