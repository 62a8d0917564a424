#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

namespace hub::utils {

// A value as a database driver hands it over: null, text or raw bytes.
using DBValue = std::variant<std::monostate, std::string, std::vector<std::uint8_t>>;

// A list of texts kept in one database column as the texts joined with ",".
// An element holding "," therefore reads back as several elements.
struct StringArray {
  std::vector<std::string> items;

  // The column text: the elements joined with "," ("" for no elements).
  std::string Value() const;

  // Null gives no elements; a text is split at every "," (so "" gives one
  // empty element). Any other kind of value is refused with "invalid type for
  // StringArray" and leaves the list unchanged.
  std::expected<void, std::string> Scan(const DBValue& value);

  friend bool operator==(const StringArray&, const StringArray&) = default;
};

}  // namespace hub::utils
