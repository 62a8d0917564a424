#pragma once

// Semantic versions (major.minor.patch) and the version constraints of the
// template index.
//
// A constraint is one or more alternatives joined by "||"; an alternative is
// one or more conditions joined by "," or blanks, all of which must hold. A
// condition is an operator (=, !=, >, <, >=, <=, ~, ^; none means =) and a
// version of one to three parts, where "x", "X" or "*" stands for any value
// of a part ("*" alone: any version):
//   =1.2 or 1.2.x    any 1.2.z
//   ~1.2.3           >= 1.2.3 and < 1.3.0      (~1 is >= 1.0.0 and < 2.0.0)
//   ^1.2.3           >= 1.2.3 and < 2.0.0      (^0.2.3: < 0.3.0; ^0.0.3: < 0.0.4)
//   > 1.2 / <= 1     missing parts count as 0
// Pre-release and build suffixes are not accepted.

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace hub::device::collection {

struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  friend auto operator<=>(const Version&, const Version&) = default;
};

// "1.2.3" (exactly three decimal parts).
std::expected<Version, std::string> ParseVersion(std::string_view text);

class Constraint {
 public:
  static std::expected<Constraint, std::string> Parse(std::string_view text);
  bool Check(const Version& v) const;

 private:
  struct Range {
    Version low;
    bool lowInclusive = true;
    bool hasLow = false;
    Version high;
    bool highInclusive = false;
    bool hasHigh = false;
    bool notEqual = false;  // the range is the single version `low`, negated
  };
  std::vector<std::vector<Range>> any_;  // OR of ANDs
  static std::expected<Range, std::string> ParseCondition(std::string_view text);
  static bool In(const Range& r, const Version& v);
};

}  // namespace hub::device::collection
