#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace hub::quarn::harness {

// A static table of pre-shared keys: identity → key bytes.
using PskTable = std::map<std::string, std::vector<std::uint8_t>, std::less<>>;

// Adds one entry written "identity=hexkey" (an empty key is kept: it
// refuses that identity's handshakes).
std::expected<void, std::string> AddPskEntry(PskTable& table, std::string_view entry);

// Reads a file of entries, one per line ("identity=hexkey"; blank lines and
// lines beginning with "#" skipped); at most 1 MiB. Errors never show a key.
std::expected<PskTable, std::string> LoadPskFile(const std::string& path);

}  // namespace hub::quarn::harness
