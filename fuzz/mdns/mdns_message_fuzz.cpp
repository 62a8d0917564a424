// The DNS message reader of the mDNS browser, fed arbitrary datagrams.
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/mdns/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto message = common::mdns::Parse(std::span<const uint8_t>(data, size));
  if (message) {
    for (const auto& record : message->records) {
      (void)common::mdns::FormatName(record.name);
      (void)common::mdns::FormatName(record.target);
    }
  }
  return 0;
}
