#pragma once

// The two engine-wide middlewares every request passes first.

#include <functional>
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
// values of Authorization and Cookie, and of "token" query parameters (in
// the target and in X-Original-URI), are replaced by "*".
std::string DumpRequest(const common::http::Request& request);

class Context;

// Runs `check` on a request before the engine dispatches it, in the same
// layers as the engine's middleware: when the check raises, the request is
// answered as the recovery layer answers (see http_error.hpp) and logged
// with the engine's "[API]" and "[HTTP]" lines, and the answer is false.
// True when the check returned; then nothing is logged.
bool Admit(common::http::Context& raw, const logging::LoggerPtr& log,
           const std::function<void(Context&)>& check);

}  // namespace hub::api
