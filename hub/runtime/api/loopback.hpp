#pragma once

#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "hub/runtime/api/engine.hpp"

namespace hub::api {

// The loopback request behind Route::Request, to `base` (scheme, host and
// port, "http://127.0.0.1:59000") followed by "/" and `path` without one
// leading slash. Headers "Content-Type: application/json" and
// "Authorization: Bearer <token>"; a fresh connection that is not kept.
// A stop requested on `stop` ends a request in progress like a time-out.
// Answers larger than kMaxLoopbackBody fail as unreadable.
RequestResult LoopbackRequest(std::string_view base, std::string_view method, std::string_view path,
                              const std::vector<RequestOption>& options, std::string_view token,
                              std::stop_token stop = {});

inline constexpr std::size_t kMaxLoopbackBody = 64 * 1024 * 1024;

// The loopback token while no setting gives another.
inline constexpr std::string_view kDefaultRequestToken = "pobz";

}  // namespace hub::api
