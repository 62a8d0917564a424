#pragma once

// Answers shared by the device manager's routes.

#include <charconv>
#include <cstdint>
#include <string>

#include "common/http/binding.hpp"
#include "common/json/encode.hpp"
#include "hub/pkg/server/errors.hpp"
#include "hub/runtime/api/context.hpp"
#include "hub/zorv/device/sdk/schema/device.hpp"

namespace hub::device::manager {

inline void WriteJSON(api::Context& c, int status, const schema::OJson& body) {
  c.Raw().Data(status, "application/json; charset=utf-8", ::common::json::Encode(body));
}

// 400 with the text; the text is passed as a value, never as a format.
[[noreturn]] inline void Bad(const std::string& text) { server::HTTPErrorBadRequest("{}", text); }

// Ends the request with 400 unless its body, if any, is declared JSON: a
// cross-site form can post text/plain without asking first.
inline void RequireJSONBody(api::Context& c) {
  if (auto typed = ::common::http::RequireJSONContentType(c.Raw()); !typed) Bad(typed.error().message);
}

// A decimal integer, or 0 for any other text.
inline int64_t Decimal(const std::string& text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return v;
}

}  // namespace hub::device::manager
