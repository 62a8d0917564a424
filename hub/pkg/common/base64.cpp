/*
 * Turns base64 text into bytes, one group of four symbols at a time, through a lookup table built
 * at compile time. A single index walks the text, and line ends are passed over before each symbol
 * and around the padding. A full group gives three bytes and the loop goes on; a padded group
 * gives one or two and must end the text. Error offsets count the bytes of the text as given, line
 * ends included.
 */
#include "hub/pkg/common/base64.hpp"

#include <array>
#include <string>

namespace hub::common {

namespace {

constexpr std::int8_t kInvalid = -1;

constexpr std::array<std::int8_t, 256> MakeTable() {
  std::array<std::int8_t, 256> table{};
  table.fill(kInvalid);
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}

constexpr auto kTable = MakeTable();

std::string IllegalAt(std::size_t offset) {
  return std::string("illegal base64 data at input byte " + std::to_string(offset));
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> DecodeBase64Std(std::string_view text) {
  std::vector<std::uint8_t> out;
  // Enough for the whole result, as valid text spends four characters on at most three bytes.
  out.reserve(text.size() / 4 * 3);
  std::size_t i = 0;
  auto skip_line_ends = [&] {
    while (i < text.size() && (text[i] == '\r' || text[i] == '\n')) {
      ++i;
    }
  };
  while (true) {
    skip_line_ends();
    // The text may end only here, between groups. Empty text, or line ends alone, gives no bytes
    // and no error.
    if (i == text.size()) {
      return out;
    }
    // One quantum: four symbols, the last one or two of which may be "=".
    std::array<std::uint32_t, 4> sextets{};
    std::size_t symbols = 0;
    // Kept for text that stops inside a group: "Zm9vY" is reported at byte 4, where the unfinished
    // group starts, not at its end.
    std::size_t quantum_start = i;
    for (; symbols < 4; ++symbols) {
      skip_line_ends();
      if (i == text.size()) {
        return std::unexpected(IllegalAt(quantum_start));
      }
      const char c = text[i];
      if (c == '=') {
        break;
      }
      // Without the cast, bytes from 0x80 up would be negative indexes where char is signed.
      const std::int8_t value = kTable[static_cast<unsigned char>(c)];
      if (value == kInvalid) {
        return std::unexpected(IllegalAt(i));
      }
      sextets[symbols] = static_cast<std::uint32_t>(value);
      ++i;
    }
    if (symbols < 4) {
      // Padding: "xx==" or "xxx=" only.
      if (symbols < 2) {
        return std::unexpected(IllegalAt(i));
      }
      ++i;  // the first "="
      if (symbols == 2) {
        skip_line_ends();
        if (i == text.size() || text[i] != '=') {
          return std::unexpected(IllegalAt(i == text.size() ? quantum_start : i));
        }
        ++i;
      }
      skip_line_ends();
      if (i != text.size()) {
        return std::unexpected(IllegalAt(i));
      }
    }
    // Symbols not read stay zero. "Zg==" has the values 25 and 32, so the top byte is 25 * 4 + 2 =
    // 102, which is "f".
    const std::uint32_t bits = sextets[0] << 18 | sextets[1] << 12 | sextets[2] << 6 | sextets[3];
    out.push_back(static_cast<std::uint8_t>(bits >> 16));
    if (symbols >= 3) {
      out.push_back(static_cast<std::uint8_t>(bits >> 8));
    }
    if (symbols == 4) {
      out.push_back(static_cast<std::uint8_t>(bits));
    } else {
      return out;
    }
  }
}

}  // namespace hub::common
