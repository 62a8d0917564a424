/*
 * Checks that a feature table stores implementations by feature name, label and plugin, and that
 * an implementation's function rejects an input of another type. The helper builds a reboot
 * implementation that ignores its arguments and answers with a fixed code, so the code in the
 * output tells which registration was called. The tests put such entries into tables directly or
 * by merging and then look the feature up by name.
 */
#include "hub/zorv/device/sdk/plugin/common/feature/feature.hpp"

#include <gtest/gtest.h>

namespace hub::device::feature {
namespace {

using schema::FeatureParams;
using schema::GenericOutput;
using schema::RebootInput;

Impl Reboot(std::string lib, std::string plugin, int64_t code) {
  return MakeImpl<RebootInput, GenericOutput>(
      "reboot", std::move(lib), std::move(plugin),
      [code](const FeatureParams&, const RebootInput&) -> std::expected<GenericOutput, std::string> {
        return schema::MakeOutput(code);
      });
}

TEST(Map, SecondRegistrationReplacesTheImplementationAndKeepsTheFirstBinder) {
  Map m;
  m.AddFeatureImpl(Reboot("local", "switch", 1));
  // Same feature, label and plugin as the first, so this entry collides; only the code and the
  // binder differ.
  auto second = Reboot("local", "switch", -1);
  second.FeatureName = "reboot";
  second.Bind = schema::BinderFor<schema::NilInput>();
  m.AddFeatureImpl(second);
  auto object = m.GetFeatureByName("reboot");
  ASSERT_TRUE(object);
  auto out = object->Plugins.at("local").at("switch")(FeatureParams{}, std::any(RebootInput{}));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->dump(), R"({"code":-1,"result":"fail"})");
  // The first binder (RebootInput) stays: an empty body does not bind.
  EXPECT_FALSE(object->Bind(schema::BindSource{}));
  EXPECT_FALSE(m.GetFeatureByName("factoryDefault"));
}

TEST(Map, MergeAddsEveryLabelAndPluginAndIgnoresEmptyTables) {
  Map a, b;
  a.AddFeatureImpl(Reboot("local", "switch", 1));
  b.AddFeatureImpl(Reboot("prax", "default", 1));
  b.AddFeatureImpl(Reboot("local", "ipc", 1));
  a.Merge(b);
  auto object = a.GetFeatureByName("reboot");
  ASSERT_TRUE(object);
  EXPECT_EQ(object->Plugins.size(), 2u);
  // Label local now holds switch from a and ipc from b, while prax came in as a new label, which
  // makes two labels.
  EXPECT_EQ(object->Plugins.at("local").size(), 2u);
  Map empty;
  a.Merge(empty);
  EXPECT_EQ(a.Features().size(), 1u);
}

TEST(MakeFunc, WrongInputTypeIsInvalidInput) {
  auto impl = Reboot("local", "switch", 1);
  auto out = impl.Func(FeatureParams{}, std::any(schema::LoginInput{}));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "invalid input");
}

}  // namespace
}  // namespace hub::device::feature
