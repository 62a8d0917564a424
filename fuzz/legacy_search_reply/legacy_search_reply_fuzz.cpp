// Search replies of legacy devices turned into device records. The first
// byte chooses the search (broadcast, unicast or list) and the receiving
// socket's kind; the rest is a run of replies, each preceded by its length,
// fed to one search so that known devices are met as well.
#include <cstddef>
#include <cstdint>
#include <span>

#include "plugins/legacy-protocol/search_records.hpp"
#include "plugins/legacy-protocol/socket_set.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace plugins::legacy;
  if (size < 1) return 0;
  const std::uint8_t mode = data[0];
  SearchState state((mode & 1) != 0);
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  while (!rest.empty() && state.found.size() < 64) {
    std::size_t length = std::min<std::size_t>(rest[0], rest.size() - 1);
    std::span<const std::uint8_t> reply = rest.subspan(1, length);
    rest = rest.subspan(1 + length);
    int kind = (mode & 2) ? kKindSecond : kKindMain;
    ReplyRecord rr = (mode & 4) ? ListReply(state, reply, 0x0a4d000a, 0x0a4d0001)
                                : BroadcastReply(state, reply, 0x0a4d000a, 0x0a4d0001, kind);
    if (rr.record && rr.is_new) state.found.push_back(std::move(rr.record));
  }
  (void)MainSearchRequest(state);
  (void)SecondSearchRequest(state, 73);
  return 0;
}
