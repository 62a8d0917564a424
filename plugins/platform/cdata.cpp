/*
 * Escapes text for a CDATA section in one pass from left to right; the fixed-field overload
 * measures the text and hands it on.
 */
#include "plugins/platform/cdata.hpp"

#include <cstring>

namespace plugins::platform {

std::string CdataText(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v.compare(i, 3, "]]>") == 0) {
      out += "]]]]><![CDATA[>";
      // The loop's own increment skips the marker's third character.
      i += 2;
    } else {
      out += v[i];
    }
  }
  return out;
}

std::string CdataText(const char* text, std::size_t field_size) {
  if (text == nullptr) return {};
  return CdataText(std::string_view(text, strnlen(text, field_size)));
}

}  // namespace plugins::platform
