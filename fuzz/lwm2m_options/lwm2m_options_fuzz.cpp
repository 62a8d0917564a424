// Request options from devices: Uri-Query elements (GetQuery), the preferred
// content type (StringToUint16) and PSK identities. The input's lines are the
// query elements; the first line is also taken as a content type and as an
// identity.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/uuid/uuid.hpp"
#include "lwm2m-server/internal/app/lwm2m/client.hpp"
#include "lwm2m-server/internal/app/lwm2m/server/server.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> queries;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    queries.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  std::string ep = lwm2m::app::GetQuery(queries, "ep");
  // What GetQuery finds is the text after "ep=" of one of the elements.
  if (!ep.empty()) {
    bool found = false;
    for (const auto& q : queries) found = found || q == "ep=" + ep;
    if (!found) std::abort();
  }
  (void)lwm2m::app::StringToUint16(queries.front());
  auto id = lwm2m::server::OnNewConnSetClientID(queries.front());
  auto canonical = common::uuid::Canonical(queries.front());
  if (id != canonical) std::abort();
  if (canonical && common::uuid::Canonical(*canonical) != canonical) std::abort();
  return 0;
}
