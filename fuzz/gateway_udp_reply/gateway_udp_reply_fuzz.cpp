// UDP replies of gateways decoded by the row of their command. The first two
// bytes choose the command and key; the rest is the reply as received, cut to
// the row's capacity like the transport does. Outputs are exactly as large
// as the row says, so that the sanitizer sees any write past them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "plugins/gateway-protocol/udp_table.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace plugins::gateway;
  if (size < 2) return 0;
  const UdpRow* row = FindUdpRow(data[0], data[1]);
  if (!row) return 0;
  std::span<const std::uint8_t> reply(data + 2, std::min<std::size_t>(size - 2, row->capacity));
  std::vector<std::uint8_t> out0(OutputSize(*row, 0)), out1(OutputSize(*row, 1));
  (void)DecodeUdpReply(*row, reply, out0.empty() ? nullptr : out0.data(), out1.empty() ? nullptr : out1.data());
  return 0;
}
