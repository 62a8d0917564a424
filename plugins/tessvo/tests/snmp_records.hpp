#pragma once
// SNMP records of stand-in legacy devices: the SNMP record's wire body and
// the agent record in clear or as it travels.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "plugins/legacy-protocol/credentials.hpp"
#include "plugins/tessvo/snmp.hpp"

namespace plugins::tessvo {

using Bytes = std::vector<std::uint8_t>;

inline void Put(Bytes& record, std::size_t at, const std::string& text) {
  std::memcpy(record.data() + at, text.data(), text.size());
}

// An agent record in clear: first byte, version, every text.
inline Bytes AgentRecord(std::uint8_t first, std::uint16_t version) {
  Bytes r(agent::kSize, 0);
  r[0] = first;
  agent::SetVersion(r.data(), version);
  Put(r, agent::kCommunity[0], "public-ro");
  Put(r, agent::kCommunity[1], std::string(64, 'w'));  // a full field has no terminator
  Put(r, agent::kContact, "ops@example.net");
  Put(r, agent::kLocation, "hall-7");
  Put(r, agent::kUser[0], "monitor");
  Put(r, agent::kPassword[0], "auth-secret-1");
  Put(r, agent::kPrivacy[0], "priv-secret-1");
  r[agent::kAuthMode[0]] = 1;
  r[agent::kPrivMode[0]] = 2;
  Put(r, agent::kUser[1], "second");
  return r;
}

// The record as the device sends it: the credential fields encrypted.
inline Bytes OnTheWire(Bytes r) {
  for (std::size_t at : {agent::kPassword[0], agent::kPrivacy[0], agent::kPassword[1], agent::kPrivacy[1]})
    legacy::dsc_CryptCredential(r.data() + at, 4, 1);
  return r;
}
inline Bytes InClear(Bytes r) {
  for (std::size_t at : {agent::kPassword[0], agent::kPrivacy[0], agent::kPassword[1], agent::kPrivacy[1]})
    legacy::dsc_CryptCredential(r.data() + at, 4, 0);
  return r;
}

// The SNMP record's wire body: the enable byte, then community, location,
// contact and trap as the device lays them out.
inline Bytes SnmpBody(std::uint8_t enable, const std::string& community, const std::string& contact,
                      const std::string& location) {
  Bytes b(164, 0);
  b[0] = enable;
  Put(b, 4, community);
  Put(b, 44, location);
  Put(b, 84, contact);
  return b;
}

}  // namespace plugins::tessvo
