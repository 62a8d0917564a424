/*
 * Compares and serialises TypedValue by its active variant alternative. ToJSON starts an empty
 * string and AppendJSON fills it, calling itself for the elements of lists and objects; floats and
 * Templates go to the payload JSON writers, whose failures travel back up unchanged.
 */
#include "nodeward/internal/app/sparkplug/help/typed_value.hpp"

#include "common/json/encode.hpp"
#include "nodeward/internal/app/sparkplug/help/base64.hpp"
#include "nodeward/internal/app/sparkplug/help/payload_json.hpp"
#include "nodeward/internal/app/sparkplug/proto/sparkplug_b.pb.h"

namespace nodeward::help {

// Kinds must match first, so an Int8 1 differs from an Int32 1. Templates are compared by their
// serialised content, since the variant's own comparison would only compare the shared pointers;
// lists and objects come back here for each element.
bool operator==(const TypedValue& a, const TypedValue& b) {
  if (a.v.index() != b.v.index()) return false;
  if (auto t = a.Get<Template>()) {
    const auto& u = *b.Get<Template>();
    // Two absent Templates are equal; an absent one never equals a present one, even an empty one.
    if (!*t || !u) return !*t && !u;
    return (*t)->SerializeAsString() == u->SerializeAsString();
  }
  return a.v == b.v;
}

// On failure, out keeps whatever was appended before the bad float, so the caller must discard it.
std::expected<void, std::string> AppendJSON(std::string& out, const TypedValue& value) {
  return std::visit(
      [&](const auto& x) -> std::expected<void, std::string> {
        using T = std::decay_t<decltype(x)>;
        // Branch order matters: bool is an integral type too and would print as 1 or 0 if the
        // integral branch came first.
        if constexpr (std::is_same_v<T, std::monostate>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
          return AppendFloatJSON(out, x);
        } else if constexpr (std::is_integral_v<T>) {
          // The 8-bit kinds are promoted to int here, so an Int8 65 prints as 65 and not as the
          // letter A.
          out += std::to_string(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          ::common::json::EncodeTextTo(out, x);
        } else if constexpr (std::is_same_v<T, Bytes>) {
          if (!x.present) {
            out += "null";
          } else {
            out += '"';
            AppendBase64(out, x.data);
            out += '"';
          }
        } else if constexpr (std::is_same_v<T, List>) {
          out += '[';
          bool first = true;
          for (const auto& e : x) {
            if (!first) out += ',';
            first = false;
            if (auto r = AppendJSON(out, e); !r) return r;
          }
          out += ']';
        } else if constexpr (std::is_same_v<T, Object>) {
          out += '{';
          bool first = true;
          for (const auto& [k, e] : x) {
            if (!first) out += ',';
            first = false;
            ::common::json::EncodeTextTo(out, k);
            out += ':';
            if (auto r = AppendJSON(out, e); !r) return r;
          }
          out += '}';
        } else {
          // Stops the build if the variant gains an alternative that no branch handles.
          static_assert(std::is_same_v<T, Template>);
          if (!x) {
            out += "null";
          } else {
            return AppendTemplateJSON(out, *x);
          }
        }
        return {};
      },
      value.v);
}

std::expected<std::string, std::string> ToJSON(const TypedValue& value) {
  std::string out;
  if (auto r = AppendJSON(out, value); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace nodeward::help
