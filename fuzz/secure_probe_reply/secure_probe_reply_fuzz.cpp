// The reply to the UDP probe on port 29168: header and JSON text.
#include <cstddef>
#include <cstdint>
#include <span>

#include "plugins/secure-client/discovery.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  plugins::secure::sdsc_device device;
  bool mac2 = false;
  plugins::secure::sdsc_ParseProbeReply(std::span<const std::uint8_t>(data, size), 0x0100000a, &device, &mac2);
  return 0;
}
