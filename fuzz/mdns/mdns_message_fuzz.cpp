// The DNS message reader of the mDNS browser and searches, fed arbitrary
// datagrams in both of its modes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/mdns/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (auto mode : {common::mdns::ParseMode::kStrict, common::mdns::ParseMode::kTolerant}) {
    auto message = common::mdns::Parse(std::span<const uint8_t>(data, size), mode);
    if (message) {
      for (const auto& record : message->records) {
        (void)common::mdns::FormatName(record.name);
        (void)common::mdns::FormatName(record.target);
      }
    }
  }
  return 0;
}
