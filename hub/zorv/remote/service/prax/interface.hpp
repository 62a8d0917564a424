#pragma once

#include <string>

#include "hub/zorv/device/sdk/schema/device.hpp"

namespace hub::remote::prax {

// What the prax-receiver service offers later services once it has started.
// Both block until the broker has taken the request (or the wait ends).
class PraxInterface {
 public:
  virtual ~PraxInterface() = default;
  // Asks the device for a full report ("info"); nothing for a text that is
  // not a UUID.
  virtual void Rebirth(const std::string& deviceId) = 0;
  // Tells the device it has been deleted from the hub.
  virtual void PraxAction(const device::schema::DeviceBase& device, const std::string& jobId) = 0;
};

}  // namespace hub::remote::prax
