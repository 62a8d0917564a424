/*
 * Prepares what a command test needs in one object: a manual clock, a captured log, a registry
 * with node N in group G, a session store and a command environment. The constructor puts the node
 * online with seq 0, writes its birth through SetMetric and registers it last, so the stored
 * records have the form that a birth gives them.
 */
#pragma once

// One edge node born with a metric of each kind that commands meet, for the
// command tables and the command fuzz target.
#include <cstdint>
#include <memory>
#include <string>

#include "nodeward/internal/app/session/session.hpp"
#include "nodeward/internal/app/sparkplug/command.hpp"
#include "nodeward/internal/app/sparkplug/help/convert.hpp"
#include "nodeward/internal/app/sparkplug/node/node.hpp"
#include "nodeward/internal/app/sparkplug/proto/sparkplug_b.pb.h"

namespace nodeward::sparkplug::testing {

namespace pb = org::eclipse::tahu::protobuf;

struct BirthFixture {
  // The manual clock's start, in Unix milliseconds.
  static constexpr std::uint64_t kNow = 1700000000000;

  explicit BirthFixture(help::Typing typing = help::Typing::kNodeward, bool keepLog = true)
      : keep(keepLog), registry(node::Context{&clock, log, log, typing}), env{typing, log, log} {
    node = registry.NewNode();
    node->Online(0);
    // Sets the common fields first and then lets fill add the value, so a fill may still override
    // them.
    auto metric = [&](const char* name, std::uint32_t type, auto fill) {
      pb::Payload_Metric m;
      m.set_name(name);
      m.set_datatype(type);
      m.set_timestamp(1000);
      fill(m);
      node->SetMetric(name, m);
    };
    metric("temp", help::kInt32, [](pb::Payload_Metric& m) {
      m.set_int_value(1);
      auto* props = m.mutable_properties();
      auto add = [&](const char* key, std::uint32_t type) {
        props->add_keys(key);
        auto* v = props->add_values();
        v->set_type(type);
        return v;
      };
      add("limit", help::kInt16)->set_int_value(5);
      // Calling the mutable accessor is enough to mark the value as present, here as an empty set.
      add("nested", help::kPropertySet)->mutable_propertyset_value();
      add("taskId", help::kString)->set_string_value("");
      add("unit", help::kString)->set_string_value("C");
    });
    // Here taskId is declared as an integer, while temp declares it as a string.
    metric("counter", help::kInt32, [](pb::Payload_Metric& m) {
      m.set_int_value(0);
      m.mutable_properties()->add_keys("taskId");
      auto* v = m.mutable_properties()->add_values();
      v->set_type(help::kInt32);
      v->set_int_value(0);
    });
    metric("label", help::kString, [](pb::Payload_Metric& m) { m.set_string_value("start"); });
    metric("flag", help::kBoolean, [](pb::Payload_Metric& m) { m.set_boolean_value(true); });
    metric("big", help::kInt64, [](pb::Payload_Metric& m) { m.set_long_value(10); });
    metric("ratio", help::kFloat, [](pb::Payload_Metric& m) { m.set_float_value(0.5f); });
    // The field is unsigned, so -1 travels as 2^32 - 1.
    metric("small", help::kInt8, [](pb::Payload_Metric& m) { m.set_int_value(4294967295u); });
    metric("rows", help::kDataSet, [](pb::Payload_Metric& m) {
      auto* ds = m.mutable_dataset_value();
      ds->set_num_of_columns(1);
      ds->add_columns("a");
      ds->add_types(help::kDouble);
      ds->add_rows()->add_elements()->set_double_value(1);
    });
    // Declares a type but carries no value.
    metric("empty", help::kInt32, [](pb::Payload_Metric& m) { m.set_is_null(true); });
    metric("blob", help::kBytes, [](pb::Payload_Metric& m) { m.set_bytes_value("ab"); });
    metric("tmpl", help::kTemplate, [](pb::Payload_Metric& m) { m.mutable_template_value(); });
    registry.SetNode("G", "N", node);
  }

  // The order matters: log reads keep and lines, and registry and store are built from clock and
  // log, so those come first.
  bool keep;
  std::string lines;
  nodeward::common::ManualClock clock;
  ::common::log::Logger log{::common::log::Level::Debug, [this](std::string_view l) {
                              // With keepLog false, lines stays empty however much is logged.
                              if (keep) lines += l;
                            }};
  node::GroupNode registry;
  session::HmapSession store{clock, log};
  CommandEnv env;
  std::shared_ptr<node::Node> node;
};

}  // namespace nodeward::sparkplug::testing
