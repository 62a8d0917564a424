#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace common::http {

// The request methods a route can be registered for. Any other method token
// is Unknown: it never matches a route, so it answers 404.
enum class Method : std::uint8_t { Get, Head, Post, Put, Patch, Delete, Options, Connect, Trace, Unknown };

inline constexpr std::size_t kMethodCount = static_cast<std::size_t>(Method::Unknown);

// The method's token ("GET"); empty for Unknown.
std::string_view MethodName(Method method);
// Methods are case-sensitive tokens (RFC 9110, 9.1): "get" is Unknown.
Method ParseMethod(std::string_view token);

}  // namespace common::http
