/*
 * Turns JSON values into compact text by appending to a string that the caller owns, and reads
 * text back into values whose numbers are all doubles. EncodeValue walks a value recursively,
 * sending texts and object keys through EncodeString and floating numbers through FormatNumber.
 * DecodeGeneric parses without exceptions and then rewrites integers in place. Both walks recurse
 * once per nesting level and set no limit themselves; DepthWithin measures the nesting on the raw
 * text, so it has to run before parsing to be of use.
 */
#include "common/json/encode.hpp"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

namespace common::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xF];
  out += kHex[(code >> 8) & 0xF];
  out += kHex[(code >> 4) & 0xF];
  out += kHex[code & 0xF];
}

// Length of the valid UTF-8 sequence starting at s[i], or 0 when invalid.
size_t Utf8Length(std::string_view s, size_t i) {
  // Plain char may be signed; without the cast, bytes from 0x80 up would compare as negative.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  // The bounds test is part of the check, so a sequence cut off at the end of the text counts as
  // invalid and is not read past.
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  if (c < 0x80) return 1;
  // 0xC0 and 0xC1 could only start overlong forms, so two-byte sequences begin at 0xC2.
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    // Below 0x90 the second byte would make an overlong form; after 0xF4, a second byte from 0x90
    // up would pass U+10FFFF.
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;
    if (c == 0xF4 && b(i + 1) >= 0x90) return 0;
    return 4;
  }
  return 0;
}

void EncodeString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          AppendUnicodeEscape(out, c);
          break;
        default:
          if (c < 0x20) {
            AppendUnicodeEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t n = Utf8Length(s, i);
    // Only one byte is skipped, so reading resumes at the very next one. A cut-off E2 80 therefore
    // gives two replacement characters.
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript source.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      // The mask above accepts both A8 and A9 as the last byte; its lowest bit then selects 2028
      // or 2029.
      AppendUnicodeEscape(out, 0x2028 | (static_cast<unsigned char>(s[i + 2]) & 1));
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

}  // namespace

namespace {

// The shortest text that reads back as `value` in its own width: a float
// written through a double would show the widening's noise (0.1f as
// 0.10000000149011612).
template <typename Float>
std::string FormatShortest(Float value) {
  // Fixed notation is used only from 1e-6 up to below 1e21, which keeps the text well inside the
  // buffer; 1e308 written that way would need over 300 digits.
  char buf[64];
  Float abs = std::fabs(value);
  // The limits are converted to Float so that 0.000001f compares equal to its own limit and stays
  // fixed. Zero is excluded because it lies below the lower limit.
  bool exponent = abs != 0 && (abs < Float(1e-6) || abs >= Float(1e21));
  auto res = std::to_chars(buf, buf + sizeof buf, value,
                           exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf, res.ptr);
  if (exponent) {
    // e-07 -> e-7, as the shortest exponent form reads.
    size_t n = text.size();
    // to_chars writes at least two exponent digits. Only negative exponents can have a leading
    // zero here, since positive ones start at 21; e-10 is left alone.
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      text.erase(n - 2, 1);
    }
  }
  return text;
}

}  // namespace

std::string FormatNumber(double value) { return FormatShortest(value); }

std::string FormatNumber(float value) { return FormatShortest(value); }

void EncodeTextTo(std::string& out, std::string_view text) { EncodeString(out, text); }

namespace {

// One body serves both json and ordered_json, which share the same value_t.
template <typename Json>
void EncodeValue(std::string& out, const Json& value) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::null:
    // Discarded values, binary data and non-finite floats have no JSON form, so all are written as
    // null.
    case T::discarded:
      out += "null";
      break;
    case T::boolean:
      out += value.template get<bool>() ? "true" : "false";
      break;
    case T::number_integer:
      out += std::to_string(value.template get<int64_t>());
      break;
    // Kept apart from the signed case so that values above the signed 64-bit maximum print
    // correctly.
    case T::number_unsigned:
      out += std::to_string(value.template get<uint64_t>());
      break;
    case T::number_float: {
      double d = value.template get<double>();
      out += std::isfinite(d) ? FormatNumber(d) : "null";
      break;
    }
    case T::string:
      EncodeString(out, value.template get_ref<const std::string&>());
      break;
    case T::binary:
      out += "null";
      break;
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& v : value) {
        if (!first) out += ',';
        first = false;
        EncodeValue(out, v);
      }
      out += ']';
      break;
    }
    case T::object: {
      out += '{';
      bool first = true;
      // The iterator form gives access to key(). Members come out in the container's own order:
      // sorted for json, as inserted for ordered_json.
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        first = false;
        EncodeString(out, it.key());
        out += ':';
        EncodeValue(out, it.value());
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

void EncodeTo(std::string& out, const nlohmann::json& value) { EncodeValue(out, value); }
void EncodeTo(std::string& out, const nlohmann::ordered_json& value) { EncodeValue(out, value); }

std::string Encode(const nlohmann::json& value) {
  std::string out;
  EncodeTo(out, value);
  return out;
}

std::string Encode(const nlohmann::ordered_json& value) {
  std::string out;
  EncodeTo(out, value);
  return out;
}

namespace {
void NumbersToDouble(nlohmann::json& v) {
  // This is true for unsigned values as well, so the signedness is asked again before reading;
  // taking a large unsigned value as signed would turn it negative.
  if (v.is_number_integer()) {
    v = v.is_number_unsigned() ? static_cast<double>(v.get<uint64_t>())
                               : static_cast<double>(v.get<int64_t>());
  } else if (v.is_structured()) {
    for (auto& child : v) NumbersToDouble(child);
  }
}
}  // namespace

bool DepthWithin(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // Returning here means a deeply nested text is read only as far as its first bracket over
      // the limit.
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The depth > 0 test keeps a stray closing bracket from wrapping the unsigned counter.
      --depth;
    }
  }
  return true;
}

nlohmann::json DecodeGeneric(std::string_view text) {
  // The last argument turns exceptions off, so bad text yields a discarded value, which is
  // returned as it is.
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (!value.is_discarded()) NumbersToDouble(value);
  return value;
}

}  // namespace common::json
