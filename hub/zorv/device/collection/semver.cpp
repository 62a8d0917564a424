/*
 * Parses version constraints into version intervals and tests versions against them.
 * Constraint::Parse splits the text into alternatives and conditions, ParseCondition turns each
 * condition into one Range with optional bounds, and Check accepts a version when all ranges of
 * some alternative hold. Versions and conditions share ParsePartial, which also reports how many
 * parts were given; that count decides how wide a range becomes.
 */
#include "hub/zorv/device/collection/semver.hpp"

#include <charconv>
#include <optional>

namespace hub::device::collection {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Eighteen digits always fit in uint64_t, so neither the parse nor the later + 1 in Bump can
// overflow. Signs, blanks and trailing characters are refused.
std::optional<uint64_t> Number(std::string_view part) {
  if (part.empty() || part.size() > 18) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
  if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return v;
}

// Up to three parts; a wildcard part ends the known parts.
struct Partial {
  Version v;
  int known = 0;  // parts given before any wildcard
};

// "1.2.x" gives 1.2.0 with known 2, and "*" gives 0.0.0 with known 0. An empty part, as in "1." or
// "1..2", fails in Number.
std::expected<Partial, std::string> ParsePartial(std::string_view text) {
  Partial p;
  if (text == "*" || text == "x" || text == "X") return p;
  int index = 0;
  bool wild = false;
  while (true) {
    size_t dot = text.find('.');
    std::string_view part = text.substr(0, dot);
    if (index >= 3) return std::unexpected("invalid version: too many parts");
    if (part == "x" || part == "X" || part == "*") {
      wild = true;
    } else {
      if (wild) return std::unexpected("invalid version: a number after a wildcard");
      auto n = Number(part);
      if (!n) return std::unexpected("invalid version part: " + std::string(part));
      (index == 0 ? p.v.major : index == 1 ? p.v.minor : p.v.patch) = *n;
      p.known = index + 1;
    }
    ++index;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return p;
}

// Gives the first version past all those that share v's parts up to the given one: 1.2.3 with part
// 1 gives 1.3.0. Callers use it as an exclusive upper bound.
Version Bump(const Version& v, int part) {
  if (part == 0) return {v.major + 1, 0, 0};
  if (part == 1) return {v.major, v.minor + 1, 0};
  return {v.major, v.minor, v.patch + 1};
}

}  // namespace

// Requiring three known parts refuses "1.2" and also "1.2.x", which ParsePartial alone accepts.
std::expected<Version, std::string> ParseVersion(std::string_view text) {
  auto p = ParsePartial(text);
  if (!p || p->known != 3) return std::unexpected("invalid semantic version: " + std::string(text));
  return p->v;
}

std::expected<Constraint::Range, std::string> Constraint::ParseCondition(std::string_view text) {
  std::string_view op;
  // Two-character operators must come before their one-character beginnings; otherwise ">=1.0"
  // would match ">" and leave "=1.0" as the version.
  for (std::string_view candidate : {">=", "=>", "<=", "=<", "!=", "~>", ">", "<", "=", "~", "^"}) {
    if (text.starts_with(candidate)) {
      op = candidate;
      break;
    }
  }
  auto partial = ParsePartial(Trim(text.substr(op.size())));
  if (!partial) return std::unexpected(partial.error());
  const Version& v = partial->v;
  const int known = partial->known;
  Range r;
  if (op.empty() || op == "=") {
    // A range without bounds holds for every version.
    if (known == 0) return r;
    r.hasLow = true;
    r.low = v;
    r.hasHigh = true;
    if (known == 3) {
      r.high = v;
      r.highInclusive = true;
    } else {
      // With parts missing the range covers them all: "1.2" is from 1.2.0 to below 1.3.0, "1" from
      // 1.0.0 to below 2.0.0.
      r.high = Bump(v, known - 1);
    }
  } else if (op == "!=") {
    if (known == 0) return std::unexpected("invalid constraint: != *");
    r.hasLow = true;
    r.low = v;
    r.hasHigh = true;
    // Builds the same interval as "=" and lets In negate it, so "!=1.2" refuses 1.2.0 up to but
    // not including 1.3.0.
    r.high = known == 3 ? v : Bump(v, known - 1);
    r.highInclusive = known == 3;
    r.notEqual = true;
  } else if (op == ">" || op == ">=" || op == "=>") {
    r.hasLow = true;
    r.low = v;
    r.lowInclusive = op != ">";
  } else if (op == "<" || op == "<=" || op == "=<") {
    r.hasHigh = true;
    r.high = v;
    r.highInclusive = op != "<";
  } else if (op == "~" || op == "~>") {
    r.hasLow = true;
    r.low = v;
    if (known > 0) {
      r.hasHigh = true;
      // "~1" ends below 2.0.0, while "~1.2" and "~1.2.3" both end below 1.3.0.
      r.high = Bump(v, known == 1 ? 0 : 1);
    }
  } else {  // ^
    r.hasLow = true;
    r.low = v;
    if (known > 0) {
      r.hasHigh = true;
      // The leftmost part that is not zero may not change. When the given parts are all zero, the
      // last given one is raised: "^0" ends below 1.0.0 and "^0.0" below 0.1.0.
      if (v.major > 0 || known == 1) {
        r.high = Bump(v, 0);
      } else if (v.minor > 0 || known == 2) {
        r.high = Bump(v, 1);
      } else {
        r.high = Bump(v, 2);
      }
    }
  }
  return r;
}

std::expected<Constraint, std::string> Constraint::Parse(std::string_view text) {
  Constraint c;
  std::string_view rest = text;
  while (true) {
    size_t bar = rest.find("||");
    std::string_view alternative = Trim(rest.substr(0, bar));
    // Refuses an empty text as well as a "||" with nothing on one side.
    if (alternative.empty()) return std::unexpected("invalid constraint: " + std::string(text));
    // Conditions are separated by commas or blanks; a blank between an
    // operator and its version belongs to the condition.
    std::vector<Range> all;
    std::string current;
    // Does nothing when no condition is pending, so a comma followed by blanks separates just
    // once.
    auto flush = [&]() -> std::expected<void, std::string> {
      if (current.empty()) return {};
      auto r = ParseCondition(current);
      if (!r) return std::unexpected("invalid constraint: " + std::string(text) + ": " + r.error());
      all.push_back(*r);
      current.clear();
      return {};
    };
    for (size_t i = 0; i < alternative.size(); ++i) {
      char ch = alternative[i];
      if (ch == ',') {
        if (auto ok = flush(); !ok) return std::unexpected(ok.error());
      } else if (ch == ' ' || ch == '\t') {
        // For ">= 1.0 < 2.0" the blank after ">=" is dropped and the condition grows to ">=1.0";
        // the next blank ends it, and "<2.0" is ended by the flush after the loop.
        bool onlyOperator = !current.empty() && current.find_first_not_of("<>=!~^") == std::string::npos;
        if (!onlyOperator) {
          if (auto ok = flush(); !ok) return std::unexpected(ok.error());
        }
      } else {
        current.push_back(ch);
      }
    }
    if (auto ok = flush(); !ok) return std::unexpected(ok.error());
    // Reached by an alternative such as ",". Without this check its empty list would make Check
    // accept every version.
    if (all.empty()) return std::unexpected("invalid constraint: " + std::string(text));
    c.any_.push_back(std::move(all));
    if (bar == std::string_view::npos) break;
    rest.remove_prefix(bar + 2);
  }
  return c;
}

// A missing bound does not restrict. The negation comes last, over both bounds together.
bool Constraint::In(const Range& r, const Version& v) {
  bool in = true;
  if (r.hasLow) in = in && (r.lowInclusive ? v >= r.low : v > r.low);
  if (r.hasHigh) in = in && (r.highInclusive ? v <= r.high : v < r.high);
  return r.notEqual ? !in : in;
}

bool Constraint::Check(const Version& v) const {
  for (const auto& all : any_) {
    bool ok = true;
    for (const auto& r : all) ok = ok && In(r, v);
    if (ok) return true;
  }
  return false;
}

}  // namespace hub::device::collection
