/*
 * Turns "identity=hexkey" texts into a table of binary keys, either one entry at a time or from a
 * file whose lines go through the same parser. An entry is checked in full before the table
 * changes, and a file gives a table only if its entries are all good. Error texts name the
 * identity or the line but leave the key out.
 */
#include "hub/pkg/quarn/broker/harness/psk_table.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>

namespace hub::quarn::harness {

namespace {

constexpr std::size_t kMaxFileSize = 1 << 20;
constexpr std::size_t kMaxIdentity = 128;
// Counted in bytes, hence the 512 hex digits in the error text; the texts below repeat these
// limits and must change with them.
constexpr std::size_t kMaxKeyBytes = 256;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::expected<void, std::string> AddPskEntry(PskTable& table, std::string_view entry) {
  // The first "=" splits the entry, so an identity cannot contain one; a later "=" falls into the
  // key and is refused as not hexadecimal.
  auto eq = entry.find('=');
  if (eq == std::string_view::npos) return std::unexpected("a PSK entry is written identity=hexkey");
  std::string_view identity = entry.substr(0, eq);
  std::string_view hex = entry.substr(eq + 1);
  if (identity.empty() || identity.size() > kMaxIdentity) {
    return std::unexpected("a PSK identity has 1 to 128 characters");
  }
  // The even length also keeps hex[i + 1] below within range.
  if (hex.size() % 2 != 0 || hex.size() / 2 > kMaxKeyBytes) {
    return std::unexpected("the key of PSK identity \"" + std::string(identity) +
                           "\" is not an even number of at most 512 hex digits");
  }
  std::vector<std::uint8_t> key;
  key.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = HexDigit(hex[i]);
    int lo = HexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) {
      return std::unexpected("the key of PSK identity \"" + std::string(identity) + "\" is not hexadecimal");
    }
    // "ff" gives 15 and 15, and 15 << 4 | 15 is 255.
    key.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  table.insert_or_assign(std::string(identity), std::move(key));
  return {};
}

std::expected<PskTable, std::string> LoadPskFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot open " + path + ": " + std::strerror(errno));
  // One byte more than allowed is asked for, so an oversized file is noticed without reading the
  // rest; exactly 1 MiB still passes.
  std::string text(kMaxFileSize + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A shorter file ends the read early, and gcount tells how much really came.
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxFileSize) return std::unexpected(path + " is larger than 1 MiB");
  PskTable table;
  std::size_t pos = 0;
  int number = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    // After a last line without a newline this is one past the size, which ends the loop.
    pos = end + 1;
    // Skipped lines count too, so the number fits what an editor shows.
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    if (auto ok = AddPskEntry(table, line); !ok) {
      return std::unexpected(path + " line " + std::to_string(number) + ": " + ok.error());
    }
  }
  return table;
}

}  // namespace hub::quarn::harness
