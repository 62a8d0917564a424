#pragma once

// The two engine-wide middlewares every request passes first.

#include <string>

#include "common/http/context.hpp"
#include "hub/runtime/logging/logger.hpp"

namespace hub::api {

// Runs the rest of the chain and renders whatever a handler threw (see
// http_error.hpp), then stops the chain.
common::http::HandlerFunc Recovery(logging::LoggerPtr log);

// Runs the rest of the chain and logs one "[HTTP]" line for the request when
// it ends without a throw.
common::http::HandlerFunc RequestLogger(logging::LoggerPtr log);

// The request line and header fields in wire form, without the body; the
// values of Authorization and Cookie are replaced by "*".
std::string DumpRequest(const common::http::Request& request);

}  // namespace hub::api
