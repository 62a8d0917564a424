// The registry of the hub's host: integer records in the hub's kinds, and
// node lists of ids only.
#include <gtest/gtest.h>

#include <algorithm>

#include "nodeward/internal/app/sparkplug/node/node.hpp"
#include "nodeward/internal/app/sparkplug/proto/sparkplug_b.pb.h"

namespace nodeward::node {
namespace {

using help::Object;
using help::TypedValue;

// The clock and log come first because the registry's context is built from them and keeps a
// pointer to the clock.
struct HubRegistry {
  nodeward::common::ManualClock clock;
  Logger log{::common::log::Level::Debug, [](std::string_view) {}};
  GroupNode registry{Context{&clock, log, log, help::Typing::kHub}};
};

// Returns marker texts instead of failing, so a missing node or a wrong kind shows up in the
// comparison.
std::string ValueOf(const GroupNode& r, const char* metric) {
  auto info = r.GetNodeInfo("G", "N");
  if (!info) return "none";
  const Object* rec = info->at(metric).Get<Object>();
  return rec ? help::ToJSON(rec->at("value")).value_or("<fail>") : "not a record";
}

TEST(HubRegistryTest, RecordsKeepTheWholeIntegerFieldsOfBirthAndData) {
  HubRegistry h;
  auto node = h.registry.NewNode();
  node->Online(0);
  pb::Payload_Metric small;
  small.set_name("small");
  small.set_datatype(1);
  // Type 1 is Int8, yet all 32 bits of the field must survive; read as signed, the value would be
  // -1.
  small.set_int_value(4294967295u);
  pb::Payload_Metric big;
  big.set_name("big");
  big.set_datatype(4);
  // The same for Int64: the largest unsigned value must not turn into -1.
  big.set_long_value(UINT64_MAX);
  node->SetMetric("small", small);
  node->SetMetric("big", big);
  h.registry.SetNode("G", "N", node);
  EXPECT_EQ(ValueOf(h.registry, "small"), "4294967295");
  EXPECT_EQ(ValueOf(h.registry, "big"), "18446744073709551615");

  // Data without its data type converts as the birth declared, in the hub's kinds.
  pb::Payload_Metric data;
  data.set_name("small");
  data.set_int_value(4294967294u);
  auto* props = data.mutable_properties();
  props->add_keys("p");
  props->add_values()->set_type(2);
  // 0x18000 is 98304, too wide for type 2 (Int16). Cutting it to 16 bits would leave 0x8000, so
  // the expected 98304 shows that nothing was cut.
  props->mutable_values(0)->set_int_value(0x18000);
  // Stores the metric again with property p, so the record already knows its type when the data
  // arrives.
  node->SetMetric("small", [&] {
    pb::Payload_Metric withProp = small;
    *withProp.mutable_properties() = *props;
    return withProp;
  }());
  auto updated = node->UpdateMetric("small", data);
  EXPECT_EQ(help::ToJSON(updated.Value).value_or(""), "4294967294");
  ASSERT_TRUE(updated.Property);
  EXPECT_EQ(help::ToJSON(TypedValue(*updated.Property)).value_or(""),
            R"({"p":{"dataType":2,"value":98304}})");
  EXPECT_EQ(h.registry.typing(), help::Typing::kHub);
}

// Online, offline and never born nodes are all listed, and M of group H must stay out.
TEST(HubRegistryTest, NodeListsCarryIdsOnly) {
  HubRegistry h;
  auto online = h.registry.NewNode();
  online->Online(0);
  auto offline = h.registry.NewNode();
  offline->Online(0);
  offline->Offline();
  h.registry.SetNode("G", "N1", online);
  h.registry.SetNode("G", "N2", offline);
  h.registry.SetNode("G", "N3", h.registry.NewNode());  // no info at all
  h.registry.SetNode("H", "M", h.registry.NewNode());
  auto list = h.registry.GetGroupNodeIds("G");
  ASSERT_TRUE(list);
  std::vector<std::string> ids;
  for (const auto& entry : *list) ids.push_back(entry.id);
  // Sorted so that the check does not depend on the registry's own order.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"N1", "N2", "N3"}));
  // An unknown or empty group gives no list at all, rather than an empty one.
  EXPECT_FALSE(h.registry.GetGroupNodeIds("X"));
  EXPECT_FALSE(h.registry.GetGroupNodeIds(""));
}

}  // namespace
}  // namespace nodeward::node
