// Search replies of gateways turned into device records, and the next
// round's request listing them. The first byte chooses a directed search;
// the rest is a run of replies, each preceded by its length.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "plugins/gateway-protocol/search.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace plugins::gateway;
  if (size < 1) return 0;
  const bool directed = (data[0] & 1) != 0;
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  std::vector<dsc_device> found;
  while (!rest.empty() && found.size() < 300) {
    std::size_t length = std::min<std::size_t>(rest[0], rest.size() - 1);
    auto reply = rest.subspan(1, std::min(length, kSearchReplySize));
    rest = rest.subspan(1 + length);
    dsc_device d;
    if (RecordFromReply(reply, 0x0a4d000a, 0x0a4d0001, directed, &d)) found.push_back(d);
  }
  (void)SearchRequest(found);
  return 0;
}
