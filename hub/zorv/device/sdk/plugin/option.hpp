#pragma once

// The device SDK's settings.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "hub/runtime/database/database.hpp"
#include "hub/runtime/logging/logger.hpp"
#include "hub/zorv/device/sdk/schema/device.hpp"

namespace hub::device::plugin {

// Receives every device that discovery reports.
using DeviceCallback = std::function<void(const schema::DeviceBase&)>;

struct Option {
  bool DisableLocal = false;
  DeviceCallback OnDeviceCB;
  std::string DbName;
  std::string DbDriverType;
  logging::LoggerPtr Logger;  // accepted; not read

  // Limits of the native library: no call waits longer for its answer.
  // A call still inside the library then keeps its worker thread; at most
  // LibraryWorkers calls run at once and at most LibraryQueue wait.
  std::chrono::milliseconds CallTimeout{std::chrono::seconds(120)};
  std::chrono::milliseconds SearchTimeout{std::chrono::seconds(300)};
  std::chrono::milliseconds InitTimeout{std::chrono::seconds(30)};
  size_t LibraryWorkers = 4;
  size_t LibraryQueue = 16;
  // How long one mDNS browse listens.
  std::chrono::milliseconds MDNSDuration{std::chrono::seconds(3)};
  // The install root whose dmlib/ and dll/ the library comes from; empty:
  // the process's install root.
  std::filesystem::path InstallRoot;
  // A client to use instead of opening one by driver and name.
  std::shared_ptr<database::DBClient> DBClient;
};

}  // namespace hub::device::plugin
