/*
 * Decides which names may enter SQL text and whether a record type's description is usable.
 * SchemaOf passes each description through Finish, which stores the first problem found in `error`
 * instead of throwing. Quoting does no checking of its own, so names must be validated before they
 * are quoted.
 */
#include "hub/runtime/database/record.hpp"

#include <fmt/format.h>

#include <set>

namespace hub::database {

namespace {

constexpr size_t kMaxIdentifier = 63;  // PostgreSQL's limit; longer names would be cut

bool IsStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsPart(char c) { return IsStart(c) || (c >= '0' && c <= '9'); }

// The refused name as it may be shown: printable ASCII, bounded.
std::string Shown(std::string_view name) {
  std::string out;
  // Takes one character past the limit: a 64-character name is shown whole, a longer one is cut
  // there and gets "...".
  for (char c : name.substr(0, kMaxIdentifier + 1)) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7f && c != '"' && c != '\\') {
      out += c;
    } else {
      // Quotes, backslashes, control and non-ASCII bytes become hex, so a newline shows as \x0a.
      out += fmt::format("\\x{:02x}", u);
    }
  }
  if (name.size() > kMaxIdentifier + 1) out += "...";
  return out;
}

}  // namespace

bool ValidIdentifier(std::string_view name) {
  if (name.empty() || name.size() > kMaxIdentifier || !IsStart(name.front())) return false;
  for (char c : name) {
    if (!IsPart(c)) return false;
  }
  return true;
}

std::expected<void, std::string> CheckIdentifier(std::string_view name) {
  if (ValidIdentifier(name)) return {};
  return std::unexpected("invalid identifier \"" + Shown(name) + "\"");
}

// Does not double embedded quotes; this relies on ValidIdentifier having refused them.
std::string QuoteIdentifier(std::string_view name) { return "\"" + std::string(name) + "\""; }

// The pointers refer into `columns`, in declaration order, and are valid only while that vector is
// unchanged.
std::vector<const ColumnDesc*> RecordSchema::PrimaryKey() const {
  std::vector<const ColumnDesc*> keys;
  for (const auto& c : columns) {
    if (c.primaryKey) keys.push_back(&c);
  }
  return keys;
}

namespace detail {

RecordSchema Finish(RecordSchema schema) {
  auto fail = [&](std::string why) {
    schema.error = "record type of table \"" + Shown(schema.table) + "\": " + why;
    return schema;
  };
  if (!ValidIdentifier(schema.table)) return fail("invalid table name");
  if (schema.columns.empty()) return fail("no columns");
  std::set<std::string> names;
  size_t keys = 0;
  for (const auto& c : schema.columns) {
    if (!ValidIdentifier(c.name)) return fail("invalid column name \"" + Shown(c.name) + "\"");
    if (!names.insert(c.name).second) return fail("column \"" + c.name + "\" declared twice");
    if (c.primaryKey) ++keys;
  }
  // A second pass, because `keys` is final only after all columns are seen: with two primary keys
  // it is 2, and auto-increment on either is refused.
  for (const auto& c : schema.columns) {
    if (!c.autoIncrement) continue;
    if (!c.primaryKey || keys != 1 || !c.integral) {
      return fail("auto-increment needs a single integer primary key");
    }
  }
  return schema;
}

}  // namespace detail

}  // namespace hub::database
