#pragma once
// SNMP settings. Legacy devices: the SNMP record (enable word and texts) and
// the 648-byte SNMP agent record (version, two communities, contact,
// location, two SNMPv3 accounts). Secure devices: the agent settings and one
// SNMP v3 agent user. Results are 0 or -1.
#include <cstddef>
#include <cstdint>
#include <string>

#include "plugins/tessvo/frame.hpp"

namespace plugins::tessvo {

// The SNMP record: a 32-bit enable word, then community, contact, location
// and trap texts of 40 bytes each.
constexpr std::size_t kSnmpRecordSize = 164;
constexpr std::size_t kSnmpTextSize = 40;
constexpr std::size_t kSnmpTextAt[3] = {4, 44, 84};

// The SNMP agent record. The 64-byte texts need no terminator; the four
// credential fields are the ones the legacy client encrypts on the wire.
namespace agent {
constexpr std::size_t kSize = 648;
constexpr std::size_t kText = 64;
constexpr std::size_t kEnable = 0;
constexpr std::size_t kVersion = 1;  // 16-bit, little-endian
constexpr std::size_t kCommunity[2] = {3, 67};
constexpr std::size_t kContact = 131;
constexpr std::size_t kLocation = 195;
constexpr std::size_t kUser[2] = {259, 453};
constexpr std::size_t kAuthMode[2] = {323, 517};
constexpr std::size_t kPassword[2] = {324, 518};
constexpr std::size_t kPrivMode[2] = {388, 582};
constexpr std::size_t kPrivacy[2] = {389, 583};

std::uint16_t Version(const std::uint8_t* record);
void SetVersion(std::uint8_t* record, std::uint16_t version);
// The text of a 64-byte field, ending at its first zero or at the field's end.
std::string Text(const std::uint8_t* record, std::size_t at);
// Copies the text zero-padded into its field; false (and the field left
// alone) when it has more than 64 bytes.
bool SetText(std::uint8_t* record, std::size_t at, const char* text);
}  // namespace agent

int getSNMP(const DeviceKey& key, const char* user, const char* password,
            std::uint8_t record[kSnmpRecordSize]);
int setSNMP(const DeviceKey& key, const char* user, const char* password,
            const std::uint8_t record[kSnmpRecordSize]);
int getSNMPAgent(const DeviceKey& key, const char* user, const char* password,
                 std::uint8_t record[agent::kSize]);
// Levels 1 and 2 send the first byte as "version not 0"; levels 0 and 3 as
// the caller left it.
int setSNMPAgent(const DeviceKey& key, const char* user, const char* password,
                 std::uint8_t record[agent::kSize]);

// The secure agent settings with one agent user, in the host's order.
struct SnmpAgentG2 {
  std::int32_t version = 0;
  char contact[256] = {};
  char location[256] = {};
  char read_community[33] = {};
  char write_community[33] = {};
  char account[33] = {};
  std::int32_t authority = 0;
  std::int32_t auth_enabled = 0;
  std::int32_t auth_type = 0;
  char auth_password[17] = {};
  std::int32_t privacy_enabled = 0;
  std::int32_t privacy_type = 0;
  char privacy_password[17] = {};
  std::int32_t min_password_length = 0;
  ~SnmpAgentG2();
};

// Texts of SnmpAgentG2 from the host: false when one has more bytes than its
// field holds (contact and location 255, communities and account 32,
// passwords 16), so nothing is sent cut.
bool FillSnmpAgentG2(SnmpAgentG2& out, const char* contact, const char* location, const char* read_community,
                     const char* write_community, const char* account, const char* auth_password,
                     const char* privacy_password);

int setSNMPAgent_G2(const DeviceKey& key, const char* user, const char* password, const SnmpAgentG2& in);
int getSNMPAgent_G2(const DeviceKey& key, const char* user, const char* password, SnmpAgentG2& out);

}  // namespace plugins::tessvo
