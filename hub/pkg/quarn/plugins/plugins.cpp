/*
 * Turns a JSON text into a pair of plug-in objects. Both names are collected and checked first,
 * then handed to the auth and bridge factories.
 */
#include "hub/pkg/quarn/plugins/plugins.hpp"

#include <nlohmann/json.hpp>

#include "hub/pkg/quarn/plugins/auth/auth.hpp"
#include "hub/pkg/quarn/plugins/bridge/bridge.hpp"
#include "hub/pkg/quarn/plugins/common/common.hpp"

namespace hub::quarn::plugins {

std::expected<void, std::string> UnmarshalJSON(std::string_view text, broker::Plugins& out) {
  auto json = ParseJSON(text);
  if (json.is_discarded()) return std::unexpected("plugins: not a JSON text");
  if (!json.is_object()) return std::unexpected("plugins: not a JSON object");
  std::string names[2];
  const char* keys[2] = {"Auth", "Bridge"};
  for (int i = 0; i < 2; ++i) {
    const auto* v = FindKey(json, keys[i]);
    // A missing or null member leaves its name empty, and the empty name still goes to the
    // factory.
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_string()) return std::unexpected(std::string("plugins: ") + keys[i] + " is not a text");
    names[i] = v->get<std::string>();
  }
  // The auth plug-in is held in a local until it is known to have been made, so a failure returns
  // with out unchanged.
  auto made = auth::NewAuth(names[0]);
  if (!made) return std::unexpected(made.error());
  out.Auth = std::move(*made);
  out.Bridge = bridge::NewBridgeMQ(names[1]);
  return {};
}

}  // namespace hub::quarn::plugins
