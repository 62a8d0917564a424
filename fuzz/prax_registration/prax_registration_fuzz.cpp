// A prax device's registration request of any content: fields split at line
// breaks (serial number, MAC, model name, time stamp offset in ms, passport),
// tested under a key rule of the MAC's first bytes. Only the registration's
// own errors may come back, and a device is recorded only with a passport
// that deciphers to its MAC text.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <unistd.h>

#include "hub/zorv/device/manager/manager.hpp"
#include "hub/zorv/remote/service/prax/registration.hpp"

namespace {

namespace schema = hub::device::schema;

// In seconds; the request's time stamp is in milliseconds, hence the factor of 1000 below. The
// registration's clock is fixed to this instant, so results do not depend on when the input runs.
constexpr std::int64_t kNow = 1'800'000'000;

class Records final : public hub::device::manager::DeviceManager {
 public:
  std::expected<std::vector<schema::DeviceBase>, std::string> CreateDevice(
      const std::vector<schema::CreateDeviceInput>& inputs) override {
    std::vector<schema::DeviceBase> made;
    for (const auto& in : inputs) {
      // The ID is fixed, so creating several devices leaves one entry in the map, the last one.
      schema::DeviceBase d{.deviceId = "0b7c4f0e-5d3a-4c1e-9f2a-6b8d1e2f3a4b", .mac = in.mac};
      d.protocol.items = in.protocol;
      devices[d.deviceId] = d;
      made.push_back(d);
    }
    return made;
  }
  std::expected<void, std::string> DeleteDevices(const std::vector<std::string>&) override { return {}; }
  std::optional<schema::DeviceBase> GetDeviceById(const std::string& id) override {
    auto it = devices.find(id);
    if (it == devices.end()) return std::nullopt;
    return it->second;
  }
  std::vector<schema::DeviceBase> GetDevices(const schema::GetDeviceListInput&) override {
    std::vector<schema::DeviceBase> out;
    for (const auto& [id, d] : devices) out.push_back(d);
    return out;
  }
  void SetFeatureMap(const hub::device::feature::Map&) override {}
  std::expected<void, std::string> UpdateDeviceData(const std::string& id, const schema::DeviceBase& d) override {
    devices[id] = d;
    return {};
  }
  void UpdateDeviceSecret(const std::string&, const schema::DeviceSecrets&) override {}
  std::map<std::string, schema::DeviceBase> devices;
};

// The key is the first 16 characters of the MAC text taken as raw bytes, whatever the time. A
// shorter text has no key, and the final check relies on that.
std::optional<std::array<std::uint8_t, 16>> Key(std::int64_t, std::string_view mac) {
  if (mac.size() < 16) return std::nullopt;
  std::array<std::uint8_t, 16> key{};
  for (int i = 0; i < 16; ++i) key[i] = static_cast<std::uint8_t>(mac[i]);
  return key;
}

// Cuts off the text before the next line break and moves the view past it: "a\nb" returns "a" and
// leaves "b". Without a break the whole rest is the field and the view becomes empty, so later
// calls return empty fields.
std::string_view Next(std::string_view& input) {
  auto end = input.find('\n');
  auto field = input.substr(0, end);
  input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
  return field;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One directory per process, shared by all inputs. mkdtemp writes the final name into its
  // argument, so the pattern has to be a writable array.
  static const std::filesystem::path dir = [] {
    char pattern[] = "/tmp/fuzz-prax-registration-XXXXXX";
    return std::filesystem::path(::mkdtemp(pattern));
  }();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  hub::remote::prax::RegisterDeviceByPraxInput in;
  in.serialNumber = Next(input);
  in.mac = Next(input);
  in.modelName = Next(input);
  auto offset = Next(input);
  std::int64_t shift = 0;
  // At most 12 characters are read and a non-digit counts as 0, so the value stays below 10^12 and
  // cannot overflow. "-5000" reads as 05000, is negated below, and gives a time stamp 5 seconds
  // before kNow.
  for (char c : offset.substr(0, 12)) shift = shift * 10 + (c >= '0' && c <= '9' ? c - '0' : 0);
  if (!offset.empty() && offset.front() == '-') shift = -shift;
  in.timestamp = kNow * 1000 + shift;
  // The passport is everything left over, so unlike the other fields it may contain line breaks.
  in.passport = std::string(input);
  Records records;
  hub::remote::prax::Registration r{
      .dm = records,
      .dir = dir,
      .passportKey = Key,
      .now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kNow)); }};
  auto out = hub::remote::prax::RegisterDevice(r, in);
  if (!out) {
    const auto& e = out.error();
    if (e != "missing required field" && e != "exceeded time limit" && e != "unsupported device") std::abort();
    // A refused request must not leave a record behind, whichever of the three errors it got.
    if (!records.devices.empty()) std::abort();
    return 0;
  }
  // Success needs exactly one record, a MAC long enough for Key to have given a key, and a
  // 64-character psk.
  if (records.devices.size() != 1 || in.mac.size() < 16 || out->psk.size() != 64) std::abort();
  return 0;
}
