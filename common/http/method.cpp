/*
 * Translates between Method and its token through one array indexed by the enum's value, so the
 * names must stay in the order Method declares them.
 */
#include "common/http/method.hpp"

#include <array>

namespace common::http {

namespace {
constexpr std::array<std::string_view, kMethodCount> kNames = {
    "GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS", "CONNECT", "TRACE"};
}  // namespace

std::string_view MethodName(Method method) {
  auto index = static_cast<std::size_t>(method);
  // Unknown equals kMethodCount, one past the last name.
  return index < kNames.size() ? kNames[index] : std::string_view();
}

Method ParseMethod(std::string_view token) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == token) return static_cast<Method>(i);
  }
  return Method::Unknown;
}

}  // namespace common::http
