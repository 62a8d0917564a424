#include "hub/pkg/common/version.hpp"

#include <algorithm>
#include <vector>

namespace hub::common {

std::string VersionPadding(std::string_view version) {
  if (version.empty()) {
    return {};
  }
  std::string head(version.substr(0, version.find(' ')));
  std::transform(head.begin(), head.end(), head.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c); });
  std::string_view rest = head;
  std::string prefix;
  if (rest.starts_with('V')) {
    prefix = "V";
    rest.remove_prefix(1);
  }
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t dot = rest.find('.', start);
    parts.push_back(rest.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos || parts.size() == 3) {
      break;
    }
    start = dot + 1;
  }
  while (parts.size() < 3) {
    parts.push_back("0");
  }
  std::string out = prefix;
  out.append(parts[0]).append(".").append(parts[1]).append(".").append(parts[2]);
  return out;
}

}  // namespace hub::common
