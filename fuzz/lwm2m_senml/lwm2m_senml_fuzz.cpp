// SenML JSON from a device: decoding never crashes, and a merge into a value
// cache keeps every key it reports.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "lwm2m-server/internal/app/lwm2m/client.hpp"
#include "lwm2m-server/internal/app/lwm2m/senml.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto pack = lwm2m::app::DecodeSenML(text);
  if (!pack) return 0;
  (void)lwm2m::app::PackText(*pack);
  auto client = std::make_shared<lwm2m::app::Client>(nullptr, "ep", "0c9a3c43-5b35-4d55-9fd8-4e6a8a3b8c2d");
  auto merged = client->UpdateInfoSenMLJson(*pack);
  if (merged) {
    auto cache = client->InfoDetail();
    for (const auto& [key, _] : *merged) {
      if (!cache.contains(key)) std::abort();
    }
  }
  (void)lwm2m::app::ToJSON(client->InfoDetail()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return 0;
}
