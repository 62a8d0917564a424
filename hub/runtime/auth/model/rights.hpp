#pragma once

// Comparing what sets of permissions let through, for the rule that no one
// hands out rights they do not hold.

#include <vector>

#include "hub/runtime/auth/model/model.hpp"

namespace hub::auth::model {

// Whether `held` lets through every request that `wanted` lets through, as
// the request check judges them: a pattern "*" matches every path, any other
// pattern every path that contains it; "ro" lets GET through, "rw" also PUT,
// POST and DELETE.
//
// Judged entry by entry and on the safe side: a wanted entry (P, a) is held
// when one held entry (Q, b) covers it alone, that is Q is "*" or a part of
// P (every path containing P then contains Q), and b is "rw", or both are
// "ro". A wanted access other than "ro" counts as "rw"; a held access other
// than "ro" and "rw" covers nothing. Entries that cover a wanted one only
// together are not looked for, so the answer may be "no" where the
// request check would in fact let everything through, never the reverse.
bool Covers(const std::vector<Permission>& held, const std::vector<Permission>& wanted);

// Whether the permissions let every request through ("*" with "rw").
bool GrantsEverything(const std::vector<Permission>& held);

}  // namespace hub::auth::model
