#pragma once

// The credential vault: each device's credentials, in memory only.

#include <map>
#include <shared_mutex>
#include <string>

#include "hub/zorv/device/sdk/schema/device.hpp"

namespace hub::device::vault {

class Vault {
 public:
  // A copy of the entry stored under the id text (exactly as given), or an
  // empty record.
  schema::DeviceSecrets GetSecrets(const std::string& deviceId) const;
  std::map<std::string, schema::DeviceSecrets> Get() const;
  // Merges: non-empty global texts replace the stored ones; each block the
  // given record has replaces the stored block whole.
  void SetSecrets(const std::string& deviceId, const schema::DeviceSecrets& given);

 private:
  mutable std::shared_mutex mutex_;  // guards storage_
  std::map<std::string, schema::DeviceSecrets> storage_;
};

}  // namespace hub::device::vault
