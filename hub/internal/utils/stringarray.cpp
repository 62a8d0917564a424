/*
 * Turns a list of texts into one comma-separated column text and back, with no quoting or trimming
 * on either side.
 */
#include "hub/internal/utils/stringarray.hpp"

#include <string_view>

namespace hub::utils {

std::string StringArray::Value() const {
  std::string joined;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) {
      joined.push_back(',');
    }
    joined += items[i];
  }
  return joined;
}

std::expected<void, std::string> StringArray::Scan(const DBValue& value) {
  if (std::holds_alternative<std::monostate>(value)) {
    items.clear();
    return {};
  }
  const auto* text = std::get_if<std::string>(&value);
  if (text == nullptr) {
    return std::unexpected(std::string("invalid type for StringArray"));
  }
  // Collected apart from `items`. The last piece has no comma after it: substr with npos takes all
  // that is left, so "a," gives "a" and "".
  std::vector<std::string> parts;
  std::string_view rest = *text;
  while (true) {
    const std::size_t comma = rest.find(',');
    parts.emplace_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(comma + 1);
  }
  items = std::move(parts);
  return {};
}

}  // namespace hub::utils
