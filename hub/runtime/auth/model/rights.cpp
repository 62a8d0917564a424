#include "hub/runtime/auth/model/rights.hpp"

#include <algorithm>
#include <string>
#include <string_view>

namespace hub::auth::model {

namespace {

std::string Rooted(std::string_view pattern) {
  if (pattern.starts_with('/')) return std::string(pattern);
  return "/" + std::string(pattern);
}

bool EntryCovers(const std::string& heldPattern, const std::string& heldAccess, const std::string& pattern,
                 const std::string& access) {
  if (heldAccess != "rw" && heldAccess != "ro") return false;
  if (heldAccess == "ro" && access != "ro") return false;
  if (heldPattern == "*") return true;
  if (pattern == "*") return Rooted(heldPattern) == "/";  // "" and "/" match every path too
  // Every path the wanted pattern matches begins with it, so the held one
  // matches them all exactly when it matches the wanted pattern read as a path.
  return PatternMatches(heldPattern, Rooted(pattern));
}

}  // namespace

bool PatternMatches(std::string_view pattern, std::string_view path) {
  if (pattern == "*") return true;
  std::string rooted = Rooted(pattern);
  if (!path.starts_with(rooted)) return false;
  // "/users" must not stand for "/usersx": the match ends where a segment does.
  return path.size() == rooted.size() || rooted.back() == '/' || path[rooted.size()] == '/';
}

bool Covers(const std::vector<Permission>& held, const std::vector<Permission>& wanted) {
  for (const auto& w : wanted) {
    for (const auto& [pattern, access] : w.URLsBody) {
      bool covered = std::any_of(held.begin(), held.end(), [&](const Permission& h) {
        return std::any_of(h.URLsBody.begin(), h.URLsBody.end(), [&](const auto& entry) {
          return EntryCovers(entry.first, entry.second, pattern, access);
        });
      });
      if (!covered) return false;
    }
  }
  return true;
}

bool GrantsEverything(const std::vector<Permission>& held) {
  Permission all;
  all.URLsBody = {{"*", "rw"}};
  return Covers(held, {all});
}

}  // namespace hub::auth::model
