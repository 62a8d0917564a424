/*
 * Drives nodes and their registry through births, data and status changes, and checks the stored
 * records as JSON text, the events handed back and the log lines. Every test makes its own
 * Fixture, whose manual clock stands still unless advanced, so the time stamps in the expected
 * text are exact. Births are written with SetMetric after Online, and registered with SetNode
 * where the registry is read.
 */
#include "nodeward/internal/app/sparkplug/node/node.hpp"

#include <gtest/gtest.h>

#include "nodeward/internal/app/sparkplug/proto/sparkplug_b.pb.h"

namespace nodeward::node {
namespace {

using help::Object;
using help::TypedValue;

// The log writes into lines and the registry points at clock, so those two must be declared first:
// members are built in this order and destroyed in reverse.
struct Fixture {
  std::string lines;
  nodeward::common::ManualClock clock;
  Logger log{::common::log::Level::Debug, [this](std::string_view l) { lines += l; }};
  GroupNode registry{Context{&clock, log, log}};
  int Count(std::string_view text) const {
    int n = 0;
    // Moves on by one character after a hit, so overlapping matches count too.
    for (size_t p = lines.find(text); p != std::string::npos; p = lines.find(text, p + 1)) ++n;
    return n;
  }
};

// Keys come out sorted, as in the expected texts, so whole records can be compared as strings; no
// info gives "none", a failed encoding "<fail>".
std::string J(const std::optional<Object>& o) { return o ? help::ToJSON(TypedValue(*o)).value_or("<fail>") : "none"; }

pb::Payload_Metric IntMetric(const char* name, std::uint32_t v, bool withType = true) {
  pb::Payload_Metric m;
  m.set_name(name);
  if (withType) m.set_datatype(3);
  m.set_int_value(v);
  m.set_timestamp(0);
  return m;
}

TEST(NodeTest, SequenceRulesTable) {
  Fixture f;
  auto node = f.registry.NewNode();
  // Starts one below the top so that the table crosses the wrap: 255 is taken as a rise, then 0
  // because 255 is stored.
  node->Online(254);
  struct Step {
    std::uint64_t seq;
    bool accepted;
  };
  const Step steps[] = {{255, true}, {0, true}, {0, true}, {7, true}, {5, false}, {7, true}, {200, true}, {3, false}};
  for (const auto& s : steps) EXPECT_EQ(node->UpdateSeq(s.seq), s.accepted) << s.seq;
  // The two refusals are 5 after 7 and 3 after 200.
  EXPECT_EQ(f.Count("the seq was bounced"), 2);
  EXPECT_EQ(f.Count("update seq: 255"), 1);
  node->Offline();
  f.lines.clear();
  // Offline dropped "seq" from the status, so even 255 finds nothing to be compared with.
  EXPECT_FALSE(node->UpdateSeq(255));
  EXPECT_EQ(f.lines, "") << "an offline node refuses data silently";
  node->Online(0);
  EXPECT_TRUE(node->UpdateSeq(0));
}

TEST(NodeTest, BirthRecordsAndStatus) {
  Fixture f;
  auto node = f.registry.NewNode();
  node->Online(0);
  pb::Payload_Metric m = IntMetric("temp", 7);
  m.set_timestamp(1000);
  auto* md = m.mutable_metadata();
  md->set_content_type("c");
  auto* props = m.mutable_properties();
  props->add_keys("unit");
  auto* pv = props->add_values();
  pv->set_type(12);
  pv->set_string_value("C");
  node->SetMetric("temp", m);
  pb::Payload_Metric bad = IntMetric("b", 1);
  // One key and no value: the birth is still stored, with "property" as null.
  bad.mutable_properties()->add_keys("lonely");
  node->SetMetric("b", bad);
  f.registry.SetNode("G", "N", node);
  EXPECT_EQ(J(f.registry.GetNodeInfo("G", "N")),
            R"({"$status":{"online":true,"seq":0,"timestamp":1700000000000},)"
            R"("b":{"dataType":3,"isHistorical":false,"isNull":false,"isTransient":false,"property":null,"timestamp":0,"value":1},)"
            R"("temp":{"dataType":3,"isHistorical":false,"isNull":false,"isTransient":false,)"
            R"("metadata":{"contentType":"c","description":"","fileName":"","fileType":"","isMultiPart":false,"md5":"","seq":0,"size":0},)"
            R"("property":{"unit":{"dataType":12,"value":"C"}},"timestamp":1000,"value":7}})");
  // One record alone, as a command reads its metric's birth.
  EXPECT_EQ(J(Object{{"m", *node->GetMember("b")}}),
            R"({"m":{"dataType":3,"isHistorical":false,"isNull":false,"isTransient":false,"property":null,"timestamp":0,"value":1}})");
  EXPECT_EQ(J(Object{{"m", *node->GetMember("$status")}}),
            R"({"m":{"online":true,"seq":0,"timestamp":1700000000000}})");
  EXPECT_FALSE(node->GetMember("none"));
  EXPECT_FALSE(f.registry.NewNode()->GetMember("temp")) << "nothing before a birth";
  auto list = f.registry.GetGroupNodes("G");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].status, "online");
  EXPECT_FALSE(f.registry.GetGroupNodes("X"));
  EXPECT_EQ(J(f.registry.GetNodeInfo("G", "X")), "none");
  // Moves the time on so that the offline stamp differs from the birth's: 1700000000000 plus 5 ms.
  f.clock.Advance(std::chrono::milliseconds(5));
  node->Offline();
  EXPECT_EQ(f.registry.GetGroupNodes("G")->at(0).status, "offline");
  EXPECT_EQ(J(Object{{"s", f.registry.GetNodeInfo("G", "N")->at("$status")}}),
            R"({"s":{"online":false,"timestamp":1700000000005}})");
  EXPECT_EQ(HierarchyJSON(f.registry.GetHierarchy()), R"({"groups":[{"id":"G","nodes":[{"id":"N","devices":null}]}]})");
  Fixture empty;
  EXPECT_EQ(HierarchyJSON(empty.registry.GetHierarchy()), R"({"groups":null})");
}

TEST(NodeTest, StatusMetricInBirthTakesNodeOffline) {
  Fixture f;
  auto node = f.registry.NewNode();
  node->Online(0);
  // Replaces the status object, since metrics and status share one map. The new record has neither
  // "online" nor "seq", so the node reads as offline and refuses data.
  node->SetMetric("$status", IntMetric("$status", 1));
  f.registry.SetNode("G", "N", node);
  EXPECT_EQ(f.registry.GetGroupNodes("G")->at(0).status, "offline");
  EXPECT_FALSE(node->UpdateSeq(1));
}

TEST(NodeTest, DataUpdatesReplaceTheRecord) {
  Fixture f;
  auto node = f.registry.NewNode();
  node->Online(0);
  pb::Payload_Metric birth = IntMetric("m", 1);
  for (const char* k : {"taskId", "code"}) {
    birth.mutable_properties()->add_keys(k);
    auto* v = birth.mutable_properties()->add_values();
    v->set_type(12);
    v->set_string_value("");
  }
  // The data metric leaves this out, so it must be gone from the updated record.
  birth.mutable_metadata()->set_md5("x");
  node->SetMetric("m", birth);

  // Data with the birth's keys in part, one undeclared key, no metadata.
  pb::Payload_Metric data = IntMetric("m", 9);
  data.set_timestamp(1700000000123);
  for (auto [k, v] : {std::pair{"taskId", "t1"}, std::pair{"extra", "e"}}) {
    data.mutable_properties()->add_keys(k);
    auto* pv = data.mutable_properties()->add_values();
    pv->set_type(12);
    pv->set_string_value(v);
  }
  event::Metric ev = node->UpdateMetric("m", data);
  EXPECT_EQ(ev.Name, "m");
  EXPECT_EQ(ev.UpdatedTimeStamp, "2023-11-14T22:13:20.123Z");
  // The birth's code is carried over, taskId takes the data's value, and the undeclared extra is
  // logged but not stored.
  EXPECT_EQ(J(ev.Property), R"({"code":{"dataType":12,"value":""},"taskId":{"dataType":12,"value":"t1"}})");
  EXPECT_EQ(event::EncodeMetric(ev).value(),
            R"({"name":"m","value":9,"updatedTimeStamp":"2023-11-14T22:13:20.123Z","property":{"code":{"dataType":12,"value":""},"taskId":{"dataType":12,"value":"t1"}}})");
  EXPECT_EQ(f.Count("The metric: [m], property key: [extra] is not found in birth property"), 1) << f.lines;
  EXPECT_EQ(J(Object{{"m", node->GetInfo()->at("m")}}),
            R"({"m":{"dataType":3,"isHistorical":false,"isNull":false,"isTransient":false,)"
            R"("property":{"code":{"dataType":12,"value":""},"taskId":{"dataType":12,"value":"t1"}},"timestamp":1700000000123,"value":9}})");

  // Without properties the record loses them.
  node->UpdateMetric("m", IntMetric("m", 10));
  auto after = node->GetInfo();
  EXPECT_FALSE(after->at("m").Get<Object>()->contains("property"));

  // Unknown names and alias-only metrics change nothing.
  pb::Payload_Metric alias;
  alias.set_alias(3);
  alias.set_datatype(3);
  EXPECT_EQ(node->UpdateMetric("", alias).Name, "");
  // The double space is where the empty name stands in the log text.
  EXPECT_EQ(f.Count("update metric  not exist in birth metric"), 1) << f.lines;

  // Unpaired properties: the stored record stays as it was.
  auto before = node->GetInfo();
  pb::Payload_Metric unpaired = IntMetric("m", 11);
  unpaired.mutable_properties()->add_keys("taskId");
  ev = node->UpdateMetric("m", unpaired);
  // The event reports 11 although the record keeps 10.
  EXPECT_EQ(J(Object{{"v", ev.Value}}), R"({"v":11})");
  EXPECT_FALSE(ev.Property);
  EXPECT_EQ(J(node->GetInfo()), J(before));
  EXPECT_EQ(f.Count("m's properties not good, key value not a pair"), 1);
  EXPECT_EQ(node::MillisText(0), "1970-01-01T00:00:00.000Z");
}

TEST(NodeTest, DataWithoutDataTypeConvertsAsItsBirthDeclared) {
  Fixture f;
  auto node = f.registry.NewNode();
  node->Online(0);
  pb::Payload_Metric birth;
  birth.set_name("f");
  birth.set_datatype(9);
  birth.set_float_value(1.5f);
  node->SetMetric("f", birth);
  pb::Payload_Metric data;  // Sparkplug B data messages may leave datatype out
  data.set_name("f");
  data.set_float_value(0.1f);
  event::Metric ev = node->UpdateMetric("f", data);
  // Widened to double, 0.1f would print as 0.10000000149011612; the short text shows that it is
  // still handled as single precision.
  EXPECT_EQ(J(Object{{"v", ev.Value}}), R"({"v":0.1})");
  auto info = node->GetInfo();
  // The type the data left out is written back from the birth, so the next metric without one
  // converts the same way.
  EXPECT_EQ(J(*info->at("f").Get<Object>()), R"({"dataType":9,"isHistorical":false,"isNull":false,"isTransient":false,"timestamp":0,"value":0.1})");

  // A null data metric keeps only its time stamp (the record loses its value).
  pb::Payload_Metric isNull;
  isNull.set_name("f");
  isNull.set_is_null(true);
  ev = node->UpdateMetric("f", isNull);
  EXPECT_TRUE(ev.Value.IsNull());
  info = node->GetInfo();
  // The data type is gone too, since it is written only along with a value.
  EXPECT_EQ(J(*info->at("f").Get<Object>()), R"({"timestamp":0})");
}

// Old metrics must not survive a new birth: SetNode swaps the node pointer and merges nothing, so
// the first birth's metric has to vanish.
TEST(NodeTest, NewBirthReplacesTheNodeWhole) {
  Fixture f;
  auto first = f.registry.NewNode();
  first->Online(0);
  first->SetMetric("a", IntMetric("a", 1));
  f.registry.SetNode("G", "N", first);
  auto second = f.registry.NewNode();
  second->Online(3);
  second->SetMetric("b", IntMetric("b", 2));
  f.registry.SetNode("G", "N", second);
  EXPECT_EQ(f.registry.GetNode("G", "N"), second);
  auto info = f.registry.GetNodeInfo("G", "N");
  EXPECT_FALSE(info->contains("a"));
  EXPECT_TRUE(info->contains("b"));
}

}  // namespace
}  // namespace nodeward::node
