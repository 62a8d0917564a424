// Prax device messages as the broker hands them to the hub: any topic of the
// five types (and others), payloads of any bytes, through the receiver and
// the profile merge. A message that names no known device never writes a
// record.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "hub/runtime/logging/logger.hpp"
#include "hub/zorv/device/manager/manager.hpp"
#include "hub/zorv/remote/service/prax/profile.hpp"
#include "hub/zorv/remote/service/prax/receiver.hpp"

namespace {

constexpr const char* kKnown = "6f1c2b3a-4d5e-4f60-8a1b-2c3d4e5f6a7b";

// Holds a single record, and its overrides carry the checks: the receiver's own result is not
// looked at, so a wrong write shows up as an abort inside UpdateDeviceData.
class Registry final : public hub::device::manager::DeviceManager {
 public:
  hub::device::schema::DeviceBase device{.deviceId = kKnown, .modelName = "PLV-1"};

  std::expected<std::vector<hub::device::schema::DeviceBase>, std::string> CreateDevice(
      const std::vector<hub::device::schema::CreateDeviceInput>&) override {
    return std::unexpected("no");
  }
  std::expected<void, std::string> DeleteDevices(const std::vector<std::string>&) override { return {}; }
  std::optional<hub::device::schema::DeviceBase> GetDeviceById(const std::string& id) override {
    // The comparison is exact, so the upper-case spelling of the same ID in kIds counts as unknown
    // here.
    if (id == kKnown) return device;
    return std::nullopt;
  }
  std::vector<hub::device::schema::DeviceBase> GetDevices(
      const hub::device::schema::GetDeviceListInput&) override {
    return {};
  }
  void SetFeatureMap(const hub::device::feature::Map&) override {}
  std::expected<void, std::string> UpdateDeviceData(const std::string& id,
                                                    const hub::device::schema::DeviceBase& d) override {
    // Both the key and the record's own deviceId must be the known one, so a merge that let the
    // payload replace deviceId would abort too.
    if (id != kKnown || d.deviceId != kKnown) std::abort();
    device = d;
    return {};
  }
  void UpdateDeviceSecret(const std::string&, const hub::device::schema::DeviceSecrets&) override {}
};

class Bus final : public hub::ipc::Client {
 public:
  void Publish(std::string_view topic, hub::ipc::Payload) override {
    // A published topic has to carry the known ID or contain "/log"; anything else means the
    // receiver answered a device it does not know.
    if (topic.find(kKnown) == std::string_view::npos && topic.find("/log") == std::string_view::npos)
      std::abort();
  }
  void Subscribe(std::string_view, hub::ipc::SubscribeCallback) override {}
  void UnSubscribe(std::string_view) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A static initializer, so stdout is redirected once per process and not for each input.
  static bool quiet = [] { return std::freopen("/dev/null", "w", stdout) != nullptr; }();
  (void)quiet;
  static auto logger = hub::logging::NewForFile("/dev/null");
  if (size < 2) return 0;
  static constexpr const char* kTypes[] = {"device", "status", "telemetry", "log", "server", "other"};
  static constexpr const char* kIds[] = {kKnown, "6F1C2B3A-4D5E-4F60-8A1B-2C3D4E5F6A7B",
                                         "00000000-0000-4000-8000-000000000001", "not-a-uuid"};
  // Bytes 0x02 0x81 give type 2 (telemetry) and ID 129 % 4 = 1 (the upper-case one); the top bit
  // of the second byte then adds "/extra".
  std::string topic = std::string("$vyl/devices/") + kIds[data[1] % 4] + "/" + kTypes[data[0] % 6];
  if (data[1] & 0x80) topic += "/extra";
  std::string payload(reinterpret_cast<const char*>(data + 2), size - 2);

  // A new registry for each input keeps one payload's merge from leaking into the next, so a
  // failing input fails again when run alone.
  auto registry = std::make_shared<Registry>();
  hub::remote::prax::PraxReceiver receiver(nullptr, logger, registry, std::make_shared<Bus>());
  receiver.parseMessage(topic, payload);

  // With exceptions turned off, malformed text comes back as a discarded value, which the merge
  // functions are not given.
  auto profile = nlohmann::json::parse(payload, nullptr, false);
  if (!profile.is_discarded()) {
    auto now = std::chrono::system_clock::now();
    // Copied after parseMessage, so the merges start from whatever the receiver has just stored.
    hub::device::schema::DeviceBase d = registry->device;
    hub::remote::prax::parseUpdatePayloadToDevice(d, profile, now);
    hub::remote::prax::parseInitialPayloadToDevice(d, profile, now);
    // The update runs a second time on the same record to cover merging over fields that the
    // initial payload has filled.
    hub::remote::prax::parseUpdatePayloadToDevice(d, profile, now);
  }
  return 0;
}
