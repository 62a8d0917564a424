// The checks of legacy TCP replies: the first byte is the request's command,
// the next twelve bytes the request of the checked exchange, the rest the reply.
#include <cstddef>
#include <cstdint>
#include <span>

#include "plugins/legacy-protocol/transport.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace plugins::legacy;
  if (size < 13) return 0;
  const std::uint8_t command = data[0];
  std::span<const std::uint8_t> request(data + 1, 12);
  std::span<const std::uint8_t> reply(data + 13, size - 13);
  (void)MainReplyResult(command, reply);
  (void)CheckedReplyResult(request, reply);
  (void)Reply121Result(reply);
  (void)SecondReplyResult(command, reply);
  return 0;
}
