#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// Loading of the `.env` file that the cloud programs read at start.
//
// The format, line by line (LF or CRLF):
//   - blank lines and lines whose first non-blank character is '#' are skipped;
//   - an entry is [export ]KEY=VALUE, blanks allowed around '=';
//     KEY is a letter or '_' followed by letters, digits or '_';
//   - VALUE unquoted runs to the end of the line or to a '#' that follows a
//     blank, trailing blanks removed;
//   - VALUE in single quotes is taken literally;
//   - VALUE in double quotes knows the escapes \n \r \t \" \\ and \$;
//   - after a closing quote only blanks and a '#' comment may follow.
// Anything else (a quote left open, an unknown escape, a NUL byte, a file
// larger than kMaxFileSize) is an error naming the line, and nothing of the
// file is applied. Values are taken as written: no variable expansion.
namespace common::dotenv {

inline constexpr std::size_t kMaxFileSize = 1 << 20;
inline constexpr std::size_t kMaxKeyLength = 255;

struct Error {
  std::string message;
};

struct Entry {
  std::string key;
  std::string value;
  friend bool operator==(const Entry&, const Entry&) = default;
};

// The entries of a .env text in file order (a key may appear twice).
std::expected<std::vector<Entry>, Error> Parse(std::string_view text);

// Reads and parses `file`, then sets each variable that the environment does
// not hold yet (existing variables win; of two entries with one key, the later
// one counts).
std::expected<void, Error> Load(const std::filesystem::path& file = ".env");

}  // namespace common::dotenv
