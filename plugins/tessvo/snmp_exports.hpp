#pragma once
// What the C exports and the JNI natives of the legacy SNMP setters share:
// the read, the change of the named fields and the write.
#include <cstdint>

#include "plugins/tessvo/frame.hpp"

namespace plugins::tessvo {

// Reads the SNMP record, sets the enable word (1 for `enable` 0, else 0) and
// the three texts, writes it. False, with nothing written, when a text has
// 40 or more characters or the read fails ("get snmp error\n").
bool SetSnmpRecord(const DeviceKey& key, const char* user, const char* password, std::int32_t enable,
                   const char* const texts[3]);

// The host's values for the agent record; null texts are empty.
struct SnmpAgentFields {
  std::uint16_t version = 0;
  const char* community[2] = {};
  const char* contact = nullptr;
  const char* location = nullptr;
  const char* user[2] = {};
  const char* password[2] = {};
  const char* privacy[2] = {};
  std::uint8_t auth_mode[2] = {};
  std::uint8_t priv_mode[2] = {};
};

// Reads the agent record, sets the version and (unless `keep`) every other
// field, writes it. -1 with nothing written when the read fails ("get snmp
// agent error\n") or a text has more than 64 bytes.
int SetSnmpAgentRecord(const DeviceKey& key, const char* user, const char* password, const SnmpAgentFields& f,
                       bool keep);

}  // namespace plugins::tessvo
