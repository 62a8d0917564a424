#pragma once

// The functions handlers call to end a request with an HTTP error. Each fills
// its fmt format with the values (always, also without values) and throws an
// httpError whose status and code are the function's number; none returns.
//
//   server::HTTPErrorBadRequest("invalid input, err: {}", err);
//
// The engine's recovery layer answers it with that status and
// {"error":{"code":<status>,"message":<text>}}.

#include <fmt/format.h>

#include <string>
#include <utility>

#include "hub/runtime/api/http_error.hpp"

namespace hub::server {

class httpError final : public api::HttpError {
 public:
  httpError(int status, std::string message) : status_(status), message_(std::move(message)), code_(status) {}
  int Code() const override { return code_; }
  const std::string& Error() const override { return message_; }
  int Status() const override { return status_; }

 private:
  int status_;
  std::string message_;
  int code_;
};

namespace detail {
// Throws httpError(status, the filled format). A format given at run time
// (fmt::runtime) that does not parse is taken as the message unfilled.
[[noreturn]] void Raise(int status, fmt::string_view format, fmt::format_args args);
}  // namespace detail

#define KELD_HTTP_ERROR_FUNCTION(Name, Status)                           \
  template <class... A>                                                  \
  [[noreturn]] void Name(fmt::format_string<A...> format, A&&... args) { \
    detail::Raise(Status, format, fmt::make_format_args(args...));       \
  }
KELD_HTTP_ERROR_FUNCTION(HTTPErrorBadRequest, 400)
KELD_HTTP_ERROR_FUNCTION(HTTPErrorUnauthorized, 401)
KELD_HTTP_ERROR_FUNCTION(HTTPErrorForbidden, 403)
KELD_HTTP_ERROR_FUNCTION(HTTPErrorItemNotFound, 404)
KELD_HTTP_ERROR_FUNCTION(HTTPErrorMethodNotAllowed, 405)
KELD_HTTP_ERROR_FUNCTION(HTTPErrorRequestEntityTooLarge, 413)
KELD_HTTP_ERROR_FUNCTION(HTTPErrorInternal, 500)
#undef KELD_HTTP_ERROR_FUNCTION

}  // namespace hub::server
