/*
 * Converts UUID text to 16 bytes and back. Parse reduces the accepted forms to one run of hex
 * digits, with or without hyphens, and Format writes the single canonical form, so Canonical makes
 * differently written ids comparable as strings.
 */
#include "common/uuid/uuid.hpp"

#include <uuid/uuid.h>

namespace common::uuid {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<Bytes> Parse(std::string_view text) {
  constexpr std::string_view kUrn = "urn:uuid:";
  // The length picks the form: 45 is the 9-character prefix plus 36, and 38 is two braces plus 36.
  // Both leave 36 characters, so hyphens are required inside them.
  if (text.size() == 45) {
    if (text.substr(0, kUrn.size()) != kUrn) return std::nullopt;
    text.remove_prefix(kUrn.size());
  } else if (text.size() == 38) {
    if (text.front() != '{' || text.back() != '}') return std::nullopt;
    text = text.substr(1, 36);
  }
  bool hyphens = text.size() == 36;
  if (!hyphens && text.size() != 32) return std::nullopt;
  Bytes out{};
  std::size_t at = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    // These are text positions, hyphens included. The loop reads 32 digits plus these 4, so
    // text[at + 1] stays in range.
    if (hyphens && (at == 8 || at == 13 || at == 18 || at == 23)) {
      if (text[at] != '-') return std::nullopt;
      ++at;
    }
    int hi = HexValue(text[at]);
    int lo = HexValue(text[at + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    at += 2;
  }
  return out;
}

std::string Format(const Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Counted in bytes: 4 bytes are the first 8 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0f]);
  }
  return out;
}

std::optional<std::string> Canonical(std::string_view text) {
  auto bytes = Parse(text);
  if (!bytes) return std::nullopt;
  return Format(*bytes);
}

std::string NewRandom() {
  uuid_t id;
  uuid_generate_random(id);
  Bytes bytes;
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = id[i];
  return Format(bytes);
}

}  // namespace common::uuid
