#pragma once

#include <string_view>

#include "hub/runtime/api/context.hpp"
#include "hub/runtime/eventlog/eventlog.hpp"

namespace hub::eventlog {

// The filter and paging of a list request, from its query, its paging cookie
// and the request context. A bad value ends the request with 400. A first
// page (offset 0) sets the cookie queryCreatedAfter, which bounds the later
// pages to the events that existed when the first was read.
events::Criteria GetCriteria(api::Context& c, const Clock& now);

// RFC 3339 in the host's local zone with the fraction of the second kept
// ("2024-03-05T08:15:09.123456789+01:00"): cut to whole seconds, the paging
// bound would fall before the events stored earlier in the same second and
// the later pages would lose them.
std::string FormatRFC3339Local(events::TimePoint t);

}  // namespace hub::eventlog
