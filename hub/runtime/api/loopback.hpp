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

// The built-in value of the loopback token's setting. It is publicly known,
// so the API server never takes it: left at this value, the process uses a
// random token of its own instead.
inline constexpr std::string_view kDefaultRequestToken = "pobz";

// The bearer token of the process's own requests to its API server, which
// the API server takes in place of a session. The API server sets it when
// it is made (empty before); in-process clients other than the engine read
// it here. Never logged.
std::string LoopbackToken();
void SetLoopbackToken(std::string token);

}  // namespace hub::api
