#include "plugins/platform/cdata.hpp"

#include <cstring>
#include <string_view>

namespace plugins::platform {

std::string CdataText(const char* text, std::size_t field_size) {
  std::string_view v(text, strnlen(text, field_size));
  std::string out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v.compare(i, 3, "]]>") == 0) {
      out += "]]]]><![CDATA[>";
      i += 2;
    } else {
      out += v[i];
    }
  }
  return out;
}

}  // namespace plugins::platform
