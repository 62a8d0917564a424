// Feeds arbitrary texts to VersionPadding: it must never read outside its
// input, and every answer must already be in padded form.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "hub/pkg/common/version.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string out = hub::common::VersionPadding(in);
  if (in.empty()) {
    if (!out.empty()) {
      std::abort();
    }
    return 0;
  }
  // Three parts, none of which can hold a dot; no blank or lower-case letter
  // survives; padding adds at most "0" twice with its dots.
  if (std::count(out.begin(), out.end(), '.') != 2 || out.find(' ') != std::string::npos ||
      std::any_of(out.begin(), out.end(), [](char c) { return c >= 'a' && c <= 'z'; }) ||
      out.size() > in.size() + 4) {
    std::abort();
  }
  // A padded version is a fixed point.
  if (hub::common::VersionPadding(out) != out) {
    std::abort();
  }
  return 0;
}
