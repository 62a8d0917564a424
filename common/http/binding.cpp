#include "common/http/binding.hpp"

#include "common/http/context.hpp"
#include "common/http/headers.hpp"

namespace common::http {

std::string_view RequestBody(const Context& c) { return c.Body(); }

bool IsJSONContentType(std::string_view type) {
  if (EqualsIgnoreCase(type, "application/json")) return true;
  // Structured syntax suffix, e.g. application/merge-patch+json.
  constexpr std::string_view kPrefix = "application/";
  constexpr std::string_view kSuffix = "+json";
  return type.size() > kPrefix.size() + kSuffix.size() &&
         EqualsIgnoreCase(type.substr(0, kPrefix.size()), kPrefix) &&
         EqualsIgnoreCase(type.substr(type.size() - kSuffix.size()), kSuffix);
}

std::expected<void, Error> RequireJSONContentType(const Context& c) {
  // A plain HTML form may post text/plain (or form encodings) to another
  // site without asking first; such a body is never taken for JSON. An empty
  // body holds nothing to take, and decoding it fails on its own.
  if (c.Body().empty() || IsJSONContentType(c.ContentType())) return {};
  return std::unexpected(Error{400, std::string(kNotJSONContentType)});
}

void FailBinding(Context& c) {
  c.Status(400);
  c.WriteHeaderNow();
  c.Abort();
}

}  // namespace common::http
