/*
 * Keeps the implementations of each feature by library label and plugin name, with AddFeatureImpl
 * as the one way in, also for merging.
 */
#include "hub/zorv/device/sdk/plugin/common/feature/feature.hpp"

namespace hub::device::feature {

void Map::AddFeatureImpl(Impl impl) {
  auto it = features_.find(impl.FeatureName);
  if (it == features_.end()) {
    Object object{impl.FeatureName, {}, std::move(impl.Bind)};
    object.Plugins[impl.LibName][impl.PluginName] = std::move(impl.Func);
    features_.emplace(std::move(impl.FeatureName), std::move(object));
    return;
  }
  it->second.Plugins[impl.LibName][impl.PluginName] = std::move(impl.Func);
}

std::optional<Object> Map::GetFeatureByName(const std::string& name) const {
  auto it = features_.find(name);
  if (it == features_.end()) return std::nullopt;
  // The caller gets a copy, so later additions to the map do not reach it.
  return it->second;
}

// On a clash the other map's function wins, while this map's binder stays.
void Map::Merge(const Map& other) {
  for (const auto& [name, object] : other.features_) {
    for (const auto& [label, plugins] : object.Plugins) {
      for (const auto& [plugin, func] : plugins) {
        AddFeatureImpl(Impl{object.FeatureName, label, plugin, func, object.Bind});
      }
    }
  }
}

}  // namespace hub::device::feature
