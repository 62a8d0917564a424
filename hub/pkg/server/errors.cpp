/*
 * Fills the message, then throws it with the status; text that fmt cannot format is sent on
 * unfilled, keeping the status.
 */
#include "hub/pkg/server/errors.hpp"

namespace hub::server::detail {

void Raise(int status, fmt::string_view format, fmt::format_args args) {
  std::string message;
  try {
    message = fmt::vformat(format, args);
  } catch (const fmt::format_error&) {
    message.assign(format.data(), format.size());
  }
  throw httpError(status, std::move(message));
}

}  // namespace hub::server::detail
