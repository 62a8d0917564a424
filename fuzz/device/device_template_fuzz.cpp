// Device template documents and indexes as the collection reads them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "hub/zorv/device/collection/model/model.hpp"
#include "hub/zorv/device/collection/yaml_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The first line break splits a referred document from the profile.
  auto split = text.find('\n');
  std::string_view ref = split == std::string_view::npos ? std::string_view() : text.substr(0, split);
  auto json = hub::device::collection::YamlToJSON(
      text.substr(split == std::string_view::npos ? 0 : split + 1), {ref});
  if (json) {
    (void)hub::device::collection::model::DeviceTemplateFromJSON(*json);
    (void)hub::device::collection::model::CollectionConfFromJSON(*json);
  }
  auto plain = hub::device::collection::YamlToJSON(text);
  if (plain) (void)hub::device::collection::model::CollectionConfFromJSON(*plain);
  return 0;
}
