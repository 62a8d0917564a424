#include "hub/runtime/auth/model/rights.hpp"

#include <algorithm>
#include <string>

namespace hub::auth::model {

namespace {

bool EntryCovers(const std::string& heldPattern, const std::string& heldAccess, const std::string& pattern,
                 const std::string& access) {
  if (heldAccess != "rw" && heldAccess != "ro") return false;
  if (heldAccess == "ro" && access != "ro") return false;
  return heldPattern == "*" || pattern.find(heldPattern) != std::string::npos;
}

}  // namespace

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
