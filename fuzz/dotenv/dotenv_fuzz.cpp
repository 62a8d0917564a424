// Feeds arbitrary bytes to the .env parser: it must never read outside its
// input, and every entry it accepts must be something setenv can take.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/dotenv/dotenv.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto entries = common::dotenv::Parse(text);
  if (entries) {
    for (const auto& entry : *entries) {
      if (entry.key.empty() || entry.key.size() > common::dotenv::kMaxKeyLength ||
          entry.key.find_first_of("=\0", 0, 2) != std::string::npos ||
          entry.value.find('\0') != std::string::npos) {
        std::abort();
      }
    }
  }
  return 0;
}
