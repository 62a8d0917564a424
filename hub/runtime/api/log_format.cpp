/*
 * Turns request data into the text of log lines. APILine and HTTPLine pad their fields into
 * columns; HTTPLine also formats time and latency and quotes the path, while APILine takes its
 * path as given. Quoting and column widths both rest on Decode, which steps through UTF-8 and
 * always advances, even over broken bytes. The only state kept between calls is the last formatted
 * second, held per thread.
 */
#include "hub/runtime/api/log_format.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <ctime>

#include "common/http/headers.hpp"
#include "common/http/url.hpp"

namespace hub::api::logformat {

namespace {

constexpr char kHex[] = "0123456789abcdef";

struct Rune {
  char32_t value;     // 0xFFFFFFFF for a byte that starts no valid sequence
  std::size_t width;  // bytes taken
};
// Lies above U+10FFFF, so it cannot be mistaken for a decoded character.
constexpr char32_t kInvalid = 0xFFFFFFFF;

// One UTF-8 sequence; overlong forms, surrogates and values above U+10FFFF
// are invalid and take one byte.
Rune Decode(std::string_view s, std::size_t i) {
  // Plain char may be signed; without the cast, bytes from 0x80 up would be negative and fail the
  // range tests below.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  // Checks the bound before reading, so a sequence cut off at the end of the text counts as
  // invalid. Only index i itself must be in range, which the callers see to.
  auto cont = [&](std::size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  // Lead bytes C0 and C1 are left out because they could only spell values below 0x80. Example: C2
  // B5 gives 0x80 | 0x35 = 0xB5.
  if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) return {char32_t((c & 0x1F) << 6 | (b(i + 1) & 0x3F)), 2};
  if (c >= 0xE0 && c <= 0xEF && cont(i + 1) && cont(i + 2)) {
    char32_t r = (c & 0x0F) << 12 | (b(i + 1) & 0x3F) << 6 | (b(i + 2) & 0x3F);
    if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) return {r, 3};
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    char32_t r = (c & 0x07) << 18 | (b(i + 1) & 0x3F) << 12 | (b(i + 2) & 0x3F) << 6 | (b(i + 3) & 0x3F);
    if (r >= 0x10000 && r <= 0x10FFFF) return {r, 4};
  }
  // A width of one keeps the loops moving and lets decoding resume at the very next byte.
  return {kInvalid, 1};
}

// Columns are counted in characters, not bytes: "1.5µs" takes 6 bytes but counts as 5. Each
// invalid byte counts as one.
std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += Decode(s, i).width) ++n;
  return n;
}

// Whether a non-ASCII character prints as itself: not a control, space,
// separator, format or private-use character, nor a noncharacter.
bool PrintableNonASCII(char32_t r) {
  // This is false for ASCII as well, so Quote has to deal with printable ASCII before asking here.
  if (r <= 0xA0 || r == 0xAD) return false;  // C1 controls, no-break space, soft hyphen
  if (r == 0x1680 || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F)) return false;
  if ((r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF) return false;
  if (r == 0x061C || r == 0x06DD || r == 0x070F || r == 0x180E) return false;
  if ((r >= 0xFFF9 && r <= 0xFFFB) || r == 0xFFFE || r == 0xFFFF) return false;
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000) return false;  // private use
  if (r >= 0xE0000 && r <= 0xE007F) return false;                  // tags
  return true;
}

void AppendByteEscape(std::string& out, unsigned char c) {
  out += "\\x";
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

// Returns false with nothing written when there is no short form, so that the caller can fall back
// to a numeric escape.
bool AppendShortEscape(std::string& out, char32_t r) {
  switch (r) {
    case '\a':
      out += "\\a";
      return true;
    case '\b':
      out += "\\b";
      return true;
    case '\f':
      out += "\\f";
      return true;
    case '\n':
      out += "\\n";
      return true;
    case '\r':
      out += "\\r";
      return true;
    case '\t':
      out += "\\t";
      return true;
    case '\v':
      out += "\\v";
      return true;
    default:
      return false;
  }
}

// Writes the fraction of v / 10^prec without trailing zeros (and without the
// point when it is zero) before `w`; returns the new start and v / 10^prec.
std::pair<char*, std::uint64_t> Frac(char* w, std::uint64_t v, int prec) {
  // Digits come out last first, and print stays false until one is not zero, which drops trailing
  // zeros. With v = 1500 and prec = 3, two zeros are skipped, "5" and the point are written, and 1
  // is returned for "1.5".
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) *--w = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) *--w = '.';
  return {w, v};
}

char* Int(char* w, std::uint64_t v) {
  // Runs at least once, so zero gives "0", as in "1m0s".
  do {
    *--w = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  return w;
}

void AppendTime(std::string& out, std::chrono::system_clock::time_point when) {
  // localtime_r is not cheap; one request after another mostly ends within
  // the same second.
  thread_local std::time_t cachedSecond = -1;
  // One copy per thread, so no lock is needed. The format yields 21 characters for a four-digit
  // year, which fits with the terminator.
  thread_local char cached[32];
  std::time_t second = std::chrono::system_clock::to_time_t(when);
  if (second != cachedSecond) {
    std::tm local{};
    localtime_r(&second, &local);
    std::strftime(cached, sizeof cached, "%Y/%m/%d - %H:%M:%S", &local);
    cachedSecond = second;
  }
  out += cached;
}

}  // namespace

std::string Duration(std::chrono::nanoseconds d) {
  char buf[40];
  // The text is built from the end of the buffer towards the front: unit first, then fraction,
  // then whole digits, with the sign last.
  char* end = buf + sizeof buf;
  char* w = end;
  bool negative = d.count() < 0;
  // Negating after the conversion to unsigned also works for the smallest 64-bit value, whose
  // positive counterpart does not fit the signed type.
  std::uint64_t u =
      negative ? 0 - static_cast<std::uint64_t>(d.count()) : static_cast<std::uint64_t>(d.count());
  if (u < 1'000'000'000) {
    int prec = 0;
    *--w = 's';
    // Returned early, as the branch below would give "0ns".
    if (u == 0) return "0s";
    if (u < 1'000) {
      *--w = 'n';
    } else if (u < 1'000'000) {
      // prec is the power of ten from nanoseconds to the unit. The two bytes of the sign are
      // written in reverse, since the text grows backwards.
      prec = 3;
      *--w = '\xB5';  // "µ", U+00B5 in UTF-8
      *--w = '\xC2';
    } else {
      prec = 6;
      *--w = 'm';
    }
    std::tie(w, u) = Frac(w, u, prec);
    w = Int(w, u);
  } else {
    *--w = 's';
    // Nanoseconds become seconds, then minutes and hours are split off while anything is left.
    // 90,500,000,000 writes ".5", leaves 90, then gives 30 and 1: "1m30.5s". Hours are not split
    // into days.
    std::tie(w, u) = Frac(w, u, 9);
    w = Int(w, u % 60);
    u /= 60;
    if (u > 0) {
      *--w = 'm';
      w = Int(w, u % 60);
      u /= 60;
      if (u > 0) {
        *--w = 'h';
        w = Int(w, u);
      }
    }
  }
  if (negative) *--w = '-';
  return std::string(w, end);
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    Rune r = Decode(text, i);
    if (r.value == kInvalid) {
      // Only this one byte is escaped, so the valid text after it stays readable.
      AppendByteEscape(out, static_cast<unsigned char>(text[i]));
    } else if (r.value == '"' || r.value == '\\') {
      out += '\\';
      out += static_cast<char>(r.value);
    } else if (r.value >= 0x20 && r.value < 0x7F) {
      out += static_cast<char>(r.value);
    } else if (r.value >= 0x80 && PrintableNonASCII(r.value)) {
      // Copies the original bytes, so no encoding step is needed.
      out.append(text.substr(i, r.width));
    } else if (AppendShortEscape(out, r.value)) {
    } else if (r.value < 0x80) {
      // Reached only by ASCII controls without a short form, such as 0x7F, which becomes \x7f. For
      // the others the condition above has already written the escape, hence its empty body.
      AppendByteEscape(out, static_cast<unsigned char>(r.value));
    } else if (r.value < 0x10000) {
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<std::uint32_t>(r.value));
    } else {
      fmt::format_to(std::back_inserter(out), "\\U{:08x}", static_cast<std::uint32_t>(r.value));
    }
    i += r.width;
  }
  out += '"';
  return out;
}

std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    // Bytes from 0x80 up pass unchanged, which keeps UTF-8 text whole. Quotes and backslashes pass
    // too, so the result cannot be turned back into the input with certainty.
    if (c >= 0x20 && c != 0x7F) {
      out += ch;
    } else if (!AppendShortEscape(out, c)) {
      AppendByteEscape(out, c);
    }
  }
  return out;
}

std::string MaskQueryTokens(std::string_view query) {
  std::string out;
  out.reserve(query.size());
  while (true) {
    std::size_t amp = query.find('&');
    // For the last pair amp is npos, and substr then takes all that is left.
    std::string_view pair = query.substr(0, amp);
    std::size_t eq = pair.find('=');
    bool masked = false;
    if (eq != std::string_view::npos) {
      std::string_view name = pair.substr(0, eq);
      // Decoded as the query parser decodes it, so that "%74oken" counts too.
      auto decoded = common::http::PercentDecode(name, true);
      if (decoded && common::http::EqualsIgnoreCase(*decoded, "token")) {
        // Keeps the name as it was sent and replaces only the value: "a=1&%74oken=x" becomes
        // "a=1&%74oken=*".
        out.append(name);
        out += "=*";
        masked = true;
      }
    }
    if (!masked) out.append(pair);
    // Tested after the pair is appended, so the last pair is not lost and an "&" at the end of the
    // query is kept.
    if (amp == std::string_view::npos) break;
    out += '&';
    query.remove_prefix(amp + 1);
  }
  return out;
}

void AppendLeft(std::string& out, std::string_view text, std::size_t width) {
  out.append(text);
  std::size_t n = RuneCount(text);
  // Text wider than the column is neither cut nor padded. The test also keeps the unsigned
  // subtraction from wrapping.
  if (n < width) out.append(width - n, ' ');
}

void AppendRight(std::string& out, std::string_view text, std::size_t width) {
  std::size_t n = RuneCount(text);
  if (n < width) out.append(width - n, ' ');
  out.append(text);
}

std::string APILine(std::string_view method, std::string_view path) {
  std::string line;
  line.reserve(40 + path.size());
  line += "[API] ";
  AppendLeft(line, method, 6);
  line += ' ';
  // The path goes in unchanged, so any escaping has to be done before the call, and no line break
  // is added at the end.
  AppendLeft(line, path, 25);
  return line;
}

std::string HTTPLine(std::chrono::system_clock::time_point end, int status, std::chrono::nanoseconds latency,
                     std::string_view clientIP, std::string_view method, std::string_view path) {
  // Above one minute the fraction is dropped to keep the column narrow: 61.234 s prints as "1m1s".
  // Exactly one minute is left alone.
  if (latency > std::chrono::minutes(1)) latency = std::chrono::floor<std::chrono::seconds>(latency);
  std::string line;
  line.reserve(96 + path.size());
  line += "[HTTP] ";
  AppendTime(line, end);
  line += " | ";
  fmt::format_to(std::back_inserter(line), "{:3d}", status);
  line += " | ";
  AppendRight(line, Duration(latency), 13);
  line += " | ";
  AppendRight(line, clientIP, 15);
  line += " | ";
  // Seven columns hold the longest common methods, OPTIONS and CONNECT.
  AppendLeft(line, method, 7);
  line += "  ";
  // Quoting escapes any line break in the path, so a request cannot spread over two log lines.
  line += Quote(path);
  line += '\n';
  return line;
}

}  // namespace hub::api::logformat
