#pragma once

#include <mutex>
#include <string_view>

namespace hub::device::schema {

// The lock every writer that reads a device record, changes it and saves it
// whole holds across the three steps, so that two such writers of one
// device (the prax receiver, registration, the REST update) cannot lose
// each other's changes. Never held across network I/O; not reentrant.
// `deviceId` in any form ParseUUID accepts.
std::unique_lock<std::mutex> LockDeviceRecord(std::string_view deviceId);

}  // namespace hub::device::schema
