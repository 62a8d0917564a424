#pragma once

// The credential vault: each device's credentials, in memory only.

#include <map>
#include <shared_mutex>
#include <string>

#include "hub/zorv/device/sdk/schema/device.hpp"

namespace hub::device::vault {

class Vault {
 public:
  // Entries are kept by device id: an id that reads as a UUID (in any case
  // or usual form) names the same entry as its canonical text, so
  // credentials set under one spelling reach every caller; any other text is
  // kept as given.
  //
  // A copy of the entry, or an empty record.
  schema::DeviceSecrets GetSecrets(const std::string& deviceId) const;
  std::map<std::string, schema::DeviceSecrets> Get() const;
  // Merges: non-empty global texts replace the stored ones; each block the
  // given record has replaces the stored block whole.
  void SetSecrets(const std::string& deviceId, const schema::DeviceSecrets& given);

 private:
  mutable std::shared_mutex mutex_;  // guards storage_
  std::map<std::string, schema::DeviceSecrets> storage_;
};

// The key an id is stored under.
std::string Key(const std::string& deviceId);

}  // namespace hub::device::vault
