#include "hub/zorv/device/sdk/schema/record_lock.hpp"

#include <array>
#include <functional>
#include <string>

#include "hub/zorv/device/sdk/schema/uuid.hpp"

namespace hub::device::schema {

std::unique_lock<std::mutex> LockDeviceRecord(std::string_view deviceId) {
  // A fixed set of locks shared by hash: two devices rarely wait for each
  // other, and nothing has to be freed.
  static std::array<std::mutex, 256> locks;
  auto canonical = ParseUUID(deviceId);
  std::size_t hash = std::hash<std::string_view>{}(canonical ? std::string_view(*canonical) : deviceId);
  return std::unique_lock<std::mutex>(locks[hash % locks.size()]);
}

}  // namespace hub::device::schema
