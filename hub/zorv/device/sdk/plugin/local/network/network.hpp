#pragma once

// Settings of switches made directly over the device's HTTPS REST API: the
// calls come from the template's library argument `libArg.restful`, the
// token from the device's credentials.

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/http/binding.hpp"
#include "hub/zorv/device/sdk/schema/feature.hpp"

namespace hub::device::network {

// One call of a template's list (`name` is not sent).
struct Restful {
  std::string name;
  std::string method;
  std::string url;
  static auto Binding() {
    using namespace common::http::binding;
    return Record(Field("name", &Restful::name), Field("method", &Restful::method), Field("url", &Restful::url));
  }
};

// The loop-protection body as devices read and write it.
struct DeviceLoopProtectionSchema {
  bool loopProtectEnable = false;
  int32_t detectInterval = 0;
  static auto Binding() {
    using namespace common::http::binding;
    return Record(Field("loopProtectEnable", &DeviceLoopProtectionSchema::loopProtectEnable),
                  Field("detectInterval", &DeviceLoopProtectionSchema::detectInterval));
  }
};

struct LoopProtectionOutput {
  int64_t code = 0;
  std::string result;
  schema::LoopProtectionStruct loopProtectionSetting;
};
schema::OJson ToJSON(const LoopProtectionOutput& v);

// Time limit of each loop-protection request, in seconds.
inline constexpr int kLoopProtectionTimeLimit = 3;

// Decodes the member of `value` at the dotted `path` (names matched exactly,
// else without regard to case) into `out`; "path not found" when there is
// none, else the decoder's error.
template <class T>
std::expected<void, std::string> ExtractFromMapToStruct(const nlohmann::json& value, std::string_view path, T& out);

// The call list of the template's library arguments.
std::expected<std::vector<Restful>, std::string> RestfulCalls(const schema::LibArgs& libArgs);

// The feature implementations. On failure the error carries the reason and
// the output is code 0 with an empty text (and the setting {false, 0}).
std::expected<schema::GenericOutput, std::string> SetLoopProtectionSetting(const schema::FeatureParams& p,
                                                                           const schema::LoopProtectionStruct& in);
std::expected<LoopProtectionOutput, std::string> GetLoopProtectionSetting(const schema::FeatureParams& p,
                                                                          const schema::NilInput& in);

const nlohmann::json* FindPath(const nlohmann::json& value, std::string_view path);

template <class T>
std::expected<void, std::string> ExtractFromMapToStruct(const nlohmann::json& value, std::string_view path, T& out) {
  const nlohmann::json* member = FindPath(value, path);
  if (member == nullptr || member->is_null()) return std::unexpected("path not found");
  auto decoded = common::http::FromJSON(*member, out);
  if (!decoded) return std::unexpected(decoded.error().message);
  return {};
}

}  // namespace hub::device::network
