#pragma once

// Comparing what sets of permissions let through, for the rule that no one
// hands out rights they do not hold.

#include <string_view>
#include <vector>

#include "hub/runtime/auth/model/model.hpp"

namespace hub::auth::model {

// Whether a permission's URL pattern matches a normalised request path: "*"
// matches every path; any other pattern, read with a leading "/" when it has
// none, matches the paths it begins up to a segment boundary: "/users"
// matches "/users", "/users/" and "/users/7/password", not "/usersx" nor
// "/secrets/users".
bool PatternMatches(std::string_view pattern, std::string_view path);

// Whether `held` lets through every request that `wanted` lets through, as
// the request check judges them: patterns match as PatternMatches says; "ro"
// lets GET through, "rw" also PUT, POST and DELETE.
//
// Judged entry by entry and on the safe side: a wanted entry (P, a) is held
// when one held entry (Q, b) covers it alone, that is Q matches every path
// ("*", "/" or ""), or P is not "*" and Q matches P read as a path (every
// path P matches then begins with Q too), and b is "rw", or both are "ro". A wanted access other than "ro"
// counts as "rw"; a held access other than "ro" and "rw" covers nothing.
// Entries that cover a wanted one only together are not looked for, so the
// answer may be "no" where the request check would in fact let everything
// through, never the reverse.
bool Covers(const std::vector<Permission>& held, const std::vector<Permission>& wanted);

// Whether the permissions let every request through ("*" with "rw").
bool GrantsEverything(const std::vector<Permission>& held);

}  // namespace hub::auth::model
