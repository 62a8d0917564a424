/*
 * Keeps credentials in one map that concurrent requests share. Access by id first turns the id
 * into its key, then takes the lock. Readers share the lock and leave with copies, while a writer
 * holds it alone from reading the old entry to storing the merged one, so no other write is lost
 * in between.
 */
#include "hub/zorv/device/manager/vault/vault.hpp"

#include <mutex>

#include "hub/zorv/device/sdk/schema/uuid.hpp"

namespace hub::device::vault {

std::string Key(const std::string& deviceId) {
  auto canonical = schema::ParseUUID(deviceId);
  return canonical ? *canonical : deviceId;
}

schema::DeviceSecrets Vault::GetSecrets(const std::string& deviceId) const {
  std::string key = Key(deviceId);
  std::shared_lock lock(mutex_);
  auto it = storage_.find(key);
  return it == storage_.end() ? schema::DeviceSecrets{} : it->second;
}

std::map<std::string, schema::DeviceSecrets> Vault::Get() const {
  std::shared_lock lock(mutex_);
  return storage_;
}

void Vault::SetSecrets(const std::string& deviceId, const schema::DeviceSecrets& given) {
  std::string key = Key(deviceId);
  std::unique_lock lock(mutex_);
  // operator[] makes an empty entry for a new id, so even an empty given record leaves one behind.
  schema::DeviceSecrets merged = storage_[key];
  if (!given.globalUsername.empty()) merged.globalUsername = given.globalUsername;
  if (!given.globalPassword.empty()) merged.globalPassword = given.globalPassword;
  if (given.netconf) merged.netconf = given.netconf;
  if (given.snmp) merged.snmp = given.snmp;
  if (given.ssh) merged.ssh = given.ssh;
  if (given.https) merged.https = given.https;
  if (given.httpsToken) merged.httpsToken = given.httpsToken;
  if (given.telnet) merged.telnet = given.telnet;
  if (given.zorvCmd) merged.zorvCmd = given.zorvCmd;
  storage_[key] = std::move(merged);
}

}  // namespace hub::device::vault
