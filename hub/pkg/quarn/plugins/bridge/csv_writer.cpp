/*
 * Builds CSV records in memory: AppendCsvRecord joins the fields with commas and asks NeedsQuotes
 * which of them must be quoted, a test that decodes the field's first UTF-8 character to catch
 * white space beyond ASCII. Text already in the output string stays, so a caller can gather many
 * records in one string.
 */
#include "hub/pkg/quarn/plugins/bridge/csv_writer.hpp"

#include <cstdint>

namespace hub::quarn::bridge {

namespace {

// The first character of UTF-8 text, or U+FFFD when it is not valid UTF-8.
char32_t FirstRune(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return c;
  std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (n == 0 || s.size() < n) return 0xFFFD;
  // Keeps the payload bits of the lead byte: 5, 4 or 3 for n = 2, 3 or 4. C2 A0 gives 2, then 2 *
  // 64 + 32 = 0xA0, a no-break space.
  char32_t r = c & (0x7F >> n);
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0xFFFD;
    r = (r << 6) | (b(i) & 0x3F);
  }
  return r;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool NeedsQuotes(std::string_view field) {
  // FirstRune reads the first byte, so an empty field must return before it.
  if (field.empty()) return false;
  if (field == "\\.") return true;
  if (field.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  return IsSpace(FirstRune(field));
}

}  // namespace

void AppendCsvRecord(std::string& out, std::span<const std::string_view> fields) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out.push_back(',');
    std::string_view f = fields[i];
    if (!NeedsQuotes(f)) {
      out.append(f);
      continue;
    }
    out.push_back('"');
    for (char c : f) {
      if (c == '"') out.push_back('"');
      out.push_back(c);
    }
    out.push_back('"');
  }
  out.push_back('\n');
}

}  // namespace hub::quarn::bridge
