/*
 * Reads a .env file into the process environment. Load takes the file in with a bounded read loop,
 * hands the text to Parse, and sets variables after the whole text has parsed, so a syntax error
 * leaves the environment as it was. Parse cuts the text into lines and checks the key, ParseValue
 * decodes what follows the '=', and both report a bad line through Fail, which puts the line
 * number in front.
 */
#include "common/dotenv/dotenv.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

namespace common::dotenv {

namespace {

bool Blank(char c) { return c == ' ' || c == '\t'; }
bool KeyStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool KeyChar(char c) { return KeyStart(c) || (c >= '0' && c <= '9'); }

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && Blank(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && Blank(s.back())) s.remove_suffix(1);
  return s;
}

// What may follow a closing quote: blanks, then nothing or a comment.
bool OnlyComment(std::string_view rest) {
  rest = TrimLeft(rest);
  return rest.empty() || rest.front() == '#';
}

std::unexpected<Error> Fail(size_t line, std::string_view what) {
  return std::unexpected(Error{"line " + std::to_string(line) + ": " + std::string(what)});
}

// Decodes what follows '=' with leading blanks already removed, so the first character decides the
// form: single-quoted, double-quoted or plain. A quote further in is ordinary text: mid"quote
// stays as it is.
std::expected<std::string, Error> ParseValue(std::string_view raw, size_t line) {
  if (raw.empty()) return std::string();
  if (raw.front() == '\'') {
    size_t close = raw.find('\'', 1);
    if (close == std::string_view::npos) return Fail(line, "single quote not closed");
    if (!OnlyComment(raw.substr(close + 1))) return Fail(line, "text after closing quote");
    return std::string(raw.substr(1, close - 1));
  }
  if (raw.front() == '"') {
    std::string out;
    for (size_t i = 1; i < raw.size(); ++i) {
      char c = raw[i];
      if (c == '"') {
        if (!OnlyComment(raw.substr(i + 1))) return Fail(line, "text after closing quote");
        return out;
      }
      if (c != '\\') {
        out += c;
        continue;
      }
      // A backslash at the very end escapes nothing; leaving the loop reports the quote as not
      // closed.
      if (++i == raw.size()) break;
      switch (raw[i]) {
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case '"':
        case '\\':
        case '$':
          out += raw[i];
          break;
        default:
          return Fail(line, "unknown escape in double quotes");
      }
    }
    return Fail(line, "double quote not closed");
  }
  size_t end = raw.size();
  // Starting at 1 keeps a leading '#': "A=#" gives "#", while "x # c" gives "x" and "x#c" stays
  // whole.
  for (size_t i = 1; i < raw.size(); ++i) {
    if (raw[i] == '#' && Blank(raw[i - 1])) {
      end = i;
      break;
    }
  }
  return std::string(TrimRight(raw.substr(0, end)));
}

}  // namespace

std::expected<std::vector<Entry>, Error> Parse(std::string_view text) {
  if (text.size() > kMaxFileSize) {
    return std::unexpected(Error{"file larger than " + std::to_string(kMaxFileSize) + " bytes"});
  }
  std::vector<Entry> entries;
  size_t lineNo = 0;
  while (!text.empty()) {
    ++lineNo;
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find('\0') != std::string_view::npos) return Fail(lineNo, "NUL byte");
    line = TrimLeft(line);
    if (line.empty() || line.front() == '#') continue;
    // The keyword needs a blank behind it: "exportX=1" sets exportX, and a bare "export" is taken
    // as a variable name.
    if (line.starts_with("export") && line.size() > 6 && Blank(line[6])) line = TrimLeft(line.substr(6));
    if (line.empty() || !KeyStart(line.front())) return Fail(lineNo, "expected a variable name");
    size_t keyEnd = 1;
    while (keyEnd < line.size() && KeyChar(line[keyEnd])) ++keyEnd;
    if (keyEnd > kMaxKeyLength) return Fail(lineNo, "variable name too long");
    std::string key(line.substr(0, keyEnd));
    std::string_view rest = TrimLeft(line.substr(keyEnd));
    if (rest.empty() || rest.front() != '=') return Fail(lineNo, "expected '=' after the variable name");
    auto value = ParseValue(TrimLeft(rest.substr(1)), lineNo);
    if (!value) return std::unexpected(value.error());
    entries.push_back(Entry{std::move(key), std::move(*value)});
  }
  return entries;
}

std::expected<void, Error> Load(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error{"open " + file.string() + ": " + std::strerror(errno)});
  // One byte above the limit, so that Parse can tell a file that is too large from one that just
  // fits.
  std::string text(kMaxFileSize + 1, '\0');
  size_t got = 0;
  int readError = 0;
  while (got < text.size()) {
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    // Kept apart because close may change errno.
    if (n < 0) readError = errno;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (readError != 0)
    return std::unexpected(Error{"read " + file.string() + ": " + std::strerror(readError)});
  text.resize(got);
  auto entries = Parse(text);
  if (!entries) return std::unexpected(Error{file.string() + ": " + entries.error().message});
  // setenv below does not overwrite, so setting entries in file order would let the first of two
  // win; the map keeps the last value of a key instead.
  std::map<std::string, std::string> last;
  for (auto& entry : *entries) last[entry.key] = std::move(entry.value);
  for (const auto& [key, value] : last) {
    // Parse has refused NUL bytes, so c_str() passes key and value whole.
    if (setenv(key.c_str(), value.c_str(), 0) != 0) {
      return std::unexpected(Error{"cannot set " + key + ": " + std::strerror(errno)});
    }
  }
  return {};
}

}  // namespace common::dotenv
