// The hub's integer kinds: the whole value field, unsigned, for stored
// values and command values alike; everything else as in nodeward.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/json/encode.hpp"
#include "nodeward/internal/app/sparkplug/help/convert.hpp"
#include "nodeward/internal/app/sparkplug/proto/sparkplug_b.pb.h"

namespace nodeward::help {
namespace {

constexpr Typing kHub = Typing::kHub;

// The log callback captures `this` and appends to `lines`, so a copied or moved Captured would
// still write into the object it came from; keep it in place. Log calls add up in one string.
struct Captured {
  std::string lines;
  Logger log{::common::log::Level::Debug, [this](std::string_view l) { lines += l; }};
};

// A value with no JSON form turns into a marker text, so the comparison fails with a readable
// message instead of reading an empty result.
std::string J(const TypedValue& v) { return ToJSON(v).value_or("<no json>"); }

// The datatype and the value field are set independently, which lets a case put a type into the
// field it does not belong in, such as Int64 in int_value.
pb::Payload_Metric IntMetric(std::uint32_t type, std::uint32_t value) {
  pb::Payload_Metric m;
  m.set_datatype(type);
  m.set_int_value(value);
  return m;
}

pb::Payload_Metric LongMetric(std::uint32_t type, std::uint64_t value) {
  pb::Payload_Metric m;
  m.set_datatype(type);
  m.set_long_value(value);
  return m;
}

TEST(HubTypingTest, MetricIntegersKeepTheWholeFieldUnsigned) {
  struct Case {
    const char* what;
    pb::Payload_Metric metric;
    Kind hub;
    const char* hubJSON;
    const char* nodewardJSON;
  };
  // The metric holds 5 and the null flag together, so the expected null shows that the flag is
  // looked at before the field.
  pb::Payload_Metric nulled = IntMetric(1, 5);
  nulled.set_is_null(true);
  // Nodeward's results come from cutting the field to the type's width: 0x18000 keeps its low 16
  // bits, 0x8000, which is -32768 signed, and 300 keeps 300 - 256 = 44. In the two "held in" rows
  // the field that belongs to the type is unset and reads as the protobuf default 0, while the
  // kind still follows the datatype.
  const Case cases[] = {
      {"Int8 all ones", IntMetric(1, 4294967295u), Kind::kUInt32, "4294967295", "-1"},
      {"Int16 above its width", IntMetric(2, 0x18000), Kind::kUInt32, "98304", "-32768"},
      {"Int32 negative", IntMetric(3, 0xFFFFFFFEu), Kind::kUInt32, "4294967294", "-2"},
      {"UInt8 above its width", IntMetric(5, 300), Kind::kUInt32, "300", "44"},
      {"UInt16", IntMetric(6, 65535), Kind::kUInt32, "65535", "65535"},
      {"Int64 all ones", LongMetric(4, UINT64_MAX), Kind::kUInt64, "18446744073709551615", "-1"},
      {"UInt32 above its width", LongMetric(7, 4294967296ull), Kind::kUInt64, "4294967296", "0"},
      {"UInt64", LongMetric(8, UINT64_MAX), Kind::kUInt64, "18446744073709551615", "18446744073709551615"},
      {"DateTime", LongMetric(13, 1700000000000ull), Kind::kUInt64, "1700000000000", "1700000000000"},
      {"Int8 held in long_value", LongMetric(1, 9), Kind::kUInt32, "0", "0"},
      {"Int64 held in int_value", IntMetric(4, 9), Kind::kUInt64, "0", "0"},
      {"null flag wins", nulled, Kind::kNull, "null", "null"},
      {"Float unchanged",
       [] {
         pb::Payload_Metric m;
         m.set_datatype(9), m.set_float_value(0.5f);
         return m;
       }(),
       Kind::kFloat, "0.5", "0.5"},
  };
  Captured c;
  for (const auto& tc : cases) {
    TypedValue hub = GetMetricValueInterface(tc.metric, c.log, kHub);
    EXPECT_EQ(hub.kind(), tc.hub) << tc.what;
    EXPECT_EQ(J(hub), tc.hubJSON) << tc.what;
    EXPECT_EQ(J(GetMetricValueInterface(tc.metric, c.log)), tc.nodewardJSON)
        << tc.what << ": nodeward unchanged";
    // Passing the metric's own datatype explicitly must give the same result as letting the
    // function take it from the metric.
    EXPECT_EQ(J(GetMetricValueAs(tc.metric, tc.metric.datatype(), c.log, kHub)), tc.hubJSON) << tc.what;
  }
}

TEST(HubTypingTest, DatasetCellsAndPropertiesFollowTheTyping) {
  Captured c;
  pb::Payload_Metric m;
  m.set_name("table");
  m.set_datatype(16);
  auto* ds = m.mutable_dataset_value();
  ds->set_num_of_columns(2);
  ds->add_columns("small");
  ds->add_columns("big");
  // Types, columns and row elements are matched by position: "small" is type 1 and reads
  // int_value, "big" is type 4 and reads long_value.
  ds->add_types(1);
  ds->add_types(4);
  auto* row = ds->add_rows();
  row->add_elements()->set_int_value(4294967295u);
  row->add_elements()->set_long_value(UINT64_MAX);
  // Members come out in key order, so "big" precedes "small" although it was added second.
  EXPECT_EQ(J(GetMetricValueInterface(m, c.log, kHub)),
            R"([{"big":18446744073709551615,"small":4294967295}])");
  EXPECT_EQ(J(GetMetricValueInterface(m, c.log)), R"([{"big":-1,"small":-1}])");
  // The cell is read as type 5 instead of its column's type 1. The result stays 4294967295 because
  // the hub's typing does not narrow to either width.
  EXPECT_EQ(J(GetDataSetValueInterface(row->elements(0), 5, kHub)), "4294967295");

  pb::Payload_PropertyValue inner;
  inner.set_type(5);
  inner.set_int_value(300);
  pb::Payload_PropertyValue set;
  set.set_type(20);
  // Keys and values are parallel lists, so one entry in each makes the pair "max" and `inner`.
  set.mutable_propertyset_value()->add_keys("max");
  *set.mutable_propertyset_value()->add_values() = inner;
  EXPECT_EQ(J(GetPropertyValueInterface(inner, c.log, kHub)), "300");
  EXPECT_EQ(J(GetPropertyValueInterface(set, c.log, kHub)), R"({"max":{"dataType":5,"value":300}})");
  // Without the typing argument the nested value is narrowed to 44, so the 300 above shows that
  // the typing reaches values inside a set.
  EXPECT_EQ(J(GetPropertyValueInterface(set, c.log)), R"({"max":{"dataType":5,"value":44}})");
  auto records = ToPropertyJSON(&set.propertyset_value(), c.log, kHub);
  ASSERT_TRUE(records);
  EXPECT_EQ(J(TypedValue(*records)), R"({"max":{"dataType":5,"value":300}})");
}

TEST(HubTypingTest, CommandValuesTakeTheSameKindsWithTheRangeWarnings) {
  struct Case {
    std::uint32_t type;
    const char* in;
    const char* want;     // JSON of the value, or the failure text
    const char* warning;  // the range warning expected, or ""
    Kind kind = Kind::kNull;
  };
  // Negative input wraps around the field: -32768 becomes 4294967296 - 32768 = 4294934528.
  // Fractions are cut toward zero first, so -1.9 becomes -1 and then 4294967295. A range warning
  // does not reject the value: 300 for UInt8 is logged and kept. DateTime takes -1 without a
  // warning. The rows with quoted input fail, so their kind is left at its default and not
  // compared.
  const Case cases[] = {
      {1, "-1", "4294967295", "The value is out of range, value:-1, dataType:Int8, range 0-255",
       Kind::kUInt32},
      {1, "4294967295", "4294967295", "value:4294967295, dataType:Int8, range 0-255", Kind::kUInt32},
      {1, "4294967296", "0", "dataType:Int8, range 0-255", Kind::kUInt32},  // the low 32 bits
      {2, "-32768", "4294934528", "dataType:Int16, range 0-65535", Kind::kUInt32},
      {3, "1.9", "1", "", Kind::kUInt32},
      {3, "-1.9", "4294967295", "dataType:Int32, range 0-4294967295", Kind::kUInt32},
      {5, "300", "300", "value:300, dataType:UInt8, range 0-255", Kind::kUInt32},
      {6, "65535", "65535", "", Kind::kUInt32},
      {4, "-1", "18446744073709551615", "dataType:Int64, range 0-18446744073709551615", Kind::kUInt64},
      {4, "9223372036854775808", "9223372036854775808", "", Kind::kUInt64},
      {7, "4294967296", "4294967296", "dataType:UInt32, range 0-4294967295", Kind::kUInt64},
      {8, "-2", "18446744073709551614", "dataType:UInt64, range 0-18446744073709551615", Kind::kUInt64},
      {13, "-1", "18446744073709551615", "", Kind::kUInt64},
      {9, "0.5", "0.5", "", Kind::kFloat},
      {11, R"("true")", R"(the value and dataType is not valid, value:"true", dataType:Boolean)", ""},
      {1, R"("1")", R"(the value and dataType is not valid, value:"1", dataType:Int8)", ""},
  };
  for (const auto& tc : cases) {
    // A fresh log for each row keeps a warning from an earlier row from satisfying, or breaking,
    // the checks below.
    Captured c;
    auto r = JSONToValue(tc.type, ::common::json::DecodeGeneric(tc.in), c.log, kHub);
    EXPECT_EQ(r ? J(*r) : r.error(), tc.want) << tc.type << " " << tc.in;
    if (r) {
      EXPECT_EQ(r->kind(), tc.kind) << tc.type << " " << tc.in;
    }
    // An empty `warning` means that no range warning may appear at all, so the else branch
    // searches for the phrase such warnings share.
    if (*tc.warning) {
      EXPECT_NE(c.lines.find(tc.warning), std::string::npos) << tc.type << " " << tc.in << ": " << c.lines;
    } else {
      EXPECT_EQ(c.lines.find("out of range"), std::string::npos)
          << tc.type << " " << tc.in << ": " << c.lines;
    }
  }
}

// A command is checked by comparing its value's kind with the stored one:
// under one typing every integer type matches itself, and the value sent is
// the one the node's field then holds.
TEST(HubTypingTest, CommandValuesMatchStoredKindsAndTheFieldSent) {
  Captured c;
  for (std::uint32_t type : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 13u}) {
    // These types are carried in long_value; UInt32 is among them although it has 32 bits.
    bool wide = type == 4 || type == 7 || type == 8 || type == 13;
    // The stored value 1 differs from the command's -1 on purpose of the check: SameKind compares
    // kinds, not values.
    pb::Payload_Metric birth = wide ? LongMetric(type, 1) : IntMetric(type, 1);
    // Command and stored value must be read under one typing. Int8, for example, is an unsigned
    // kind for the hub, so mixing the two typings would compare different kinds.
    for (Typing typing : {Typing::kNodeward, kHub}) {
      auto command = JSONToValue(type, ::common::json::DecodeGeneric("-1"), c.log, typing);
      ASSERT_TRUE(command) << type;
      EXPECT_TRUE(SameKind(*command, GetMetricValueInterface(birth, c.log, typing))) << type;
    }
  }
  // An Int8 stored as 4294967295: a command -1 is that same value and goes
  // out as int_value 4294967295.
  auto stored = GetMetricValueInterface(IntMetric(1, 4294967295u), c.log, kHub);
  auto command = JSONToValue(1, ::common::json::DecodeGeneric("-1"), c.log, kHub);
  ASSERT_TRUE(command);
  EXPECT_EQ(*command, stored);
  // ToMetic is given no typing here, yet int_value must hold the same bits as the hub's value: -1
  // in 32 bits is 4294967295.
  auto sent = ToMetic("m", 1, ::common::json::DecodeGeneric("-1"), 0);
  // The first test covers a failed conversion, the second an empty result inside a successful one;
  // both must pass before the metric is read.
  ASSERT_TRUE(sent && *sent);
  EXPECT_EQ((*sent)->int_value(), 4294967295u);
}

}  // namespace
}  // namespace nodeward::help
