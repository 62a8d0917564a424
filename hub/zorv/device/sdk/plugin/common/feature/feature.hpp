#pragma once

// The feature map: for each feature, its implementations by library label
// and plugin name, and the binder of its input record.

#include <any>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "hub/zorv/device/sdk/schema/bind.hpp"
#include "hub/zorv/device/sdk/schema/feature.hpp"

namespace hub::device::feature {

// A feature's result record as JSON (keys in the record's order).
using Output = schema::OJson;
// An implementation: (parameters, the bound input record) to its result.
using Func = std::function<std::expected<Output, std::string>(const schema::FeatureParams&, const std::any&)>;

struct Object {
  std::string FeatureName;
  std::map<std::string, std::map<std::string, Func>> Plugins;  // label -> plugin -> implementation
  schema::Binder Bind;
};

struct Impl {
  std::string FeatureName;
  std::string LibName;
  std::string PluginName;
  feature::Func Func;
  schema::Binder Bind;
};

class Map {
 public:
  // Adds or replaces the implementation of (feature, label, plugin); a
  // feature keeps the name and binder of its first registration.
  void AddFeatureImpl(Impl impl);
  std::optional<Object> GetFeatureByName(const std::string& name) const;
  void Merge(const Map& other);
  const std::map<std::string, Object>& Features() const { return features_; }

 private:
  std::map<std::string, Object> features_;
};

// An implementation over typed input and output records: the input held by
// the std::any must be an In ("invalid input" otherwise), and the result is
// turned into JSON with schema::ToJSON.
template <class In, class Out>
Func MakeFunc(std::function<std::expected<Out, std::string>(const schema::FeatureParams&, const In&)> fn) {
  return [fn = std::move(fn)](const schema::FeatureParams& params,
                              const std::any& input) -> std::expected<Output, std::string> {
    const In* in = std::any_cast<In>(&input);
    if (in == nullptr) return std::unexpected(std::string(schema::kErrInvalidInput));
    auto out = fn(params, *in);
    if (!out) return std::unexpected(out.error());
    if constexpr (std::is_same_v<Out, Output>) {
      return std::move(*out);
    } else {
      using schema::ToJSON;
      return ToJSON(*out);
    }
  };
}

template <class In, class Out>
Impl MakeImpl(std::string feature, std::string lib, std::string plugin,
              std::function<std::expected<Out, std::string>(const schema::FeatureParams&, const In&)> fn) {
  return Impl{std::move(feature), std::move(lib), std::move(plugin), MakeFunc<In, Out>(std::move(fn)),
              schema::BinderFor<In>()};
}

}  // namespace hub::device::feature
