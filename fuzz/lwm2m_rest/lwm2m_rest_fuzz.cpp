// REST bodies: the operation request, the device list of a bulk deletion and
// upload paths. The first byte picks the reader.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/uuid/uuid.hpp"
#include "lwm2m-server/internal/app/api/controllers/payload.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto p = lwm2m::controllers::DecodePayload(text);
      if (p) (void)p->value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      break;
    }
    case 1: {
      auto ids = lwm2m::controllers::DecodeDeleteDevicesPayload(text);
      if (ids) {
        for (const auto& id : *ids) {
          if (common::uuid::Canonical(id) != id) std::abort();
        }
      }
      break;
    }
    default: {
      bool ok = lwm2m::controllers::IsLwM2MPath(text);
      if (ok && (text.empty() || text.front() != '/' || text.find("//") != std::string_view::npos)) std::abort();
      break;
    }
  }
  return 0;
}
