#pragma once

// Registration of a prax device that proves with a passport that it is a
// genuine device of the maker: its device record (made or given the prax
// part), its pre-shared key, and the key's line in psk.txt. Reached only from
// inside the hub: no route leads here.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace hub::device::manager {
class DeviceManager;
}

namespace hub::remote::prax {

struct RegisterDeviceByPraxInput {
  std::string serialNumber;
  std::string mac;
  std::string modelName;
  std::string hostname;
  std::string location;
  std::string firmwareVersion;
  std::int64_t timestamp = 0;  // milliseconds since 1970-01-01 UTC
  std::string passport;        // Base64
};

struct RegisterDeviceByPraxOutput {
  std::string deviceId;
  bool initial = true;
  std::string psk;
};

// The 16-byte key that device and hub both derive from the request's time
// stamp and MAC text, or none when the MAC text does not suit the rule. The
// rule is shared with the devices' firmware and is not known to this code:
// without one, every passport fails the test.
using PassportKeyRule =
    std::function<std::optional<std::array<std::uint8_t, 16>>(std::int64_t timestamp, std::string_view mac)>;

struct Registration {
  device::manager::DeviceManager& dm;
  // Where psk.txt and device.json are written (the process's working
  // directory in the hub).
  std::filesystem::path dir;
  PassportKeyRule passportKey;
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

// Errors: "missing required field", "exceeded time limit", "unsupported
// device", or the device manager's or the file's error. Registrations run
// one at a time, so two of one device give one record and one psk.txt line.
std::expected<RegisterDeviceByPraxOutput, std::string> RegisterDevice(const Registration& r,
                                                                      const RegisterDeviceByPraxInput& in);

// Appends "<id>:<psk>" to psk.txt in `dir` (made owner-only) unless the id
// is listed already, after touchPskFile.
std::expected<void, std::string> addDevicePsk(const std::filesystem::path& dir, const std::string& psk,
                                              const std::string& deviceId);
// Writes device.json in `dir` with exactly {"psk": true}.
std::expected<void, std::string> touchPskFile(const std::filesystem::path& dir);

}  // namespace hub::remote::prax
