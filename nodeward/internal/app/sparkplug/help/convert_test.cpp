/*
 * Checks the conversions in both directions, mostly through tables of an input and the JSON text
 * it must give. Protobuf messages are built in memory and converted, and the resulting typed value
 * is compared by its kind and its JSON form. Log entries go into a string, so the tests can check
 * which warnings were written and that none appears where the input is in range. The calls use the
 * default typing throughout.
 */
#include "nodeward/internal/app/sparkplug/help/convert.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/json/encode.hpp"
#include "nodeward/internal/app/sparkplug/proto/sparkplug_b.pb.h"

namespace nodeward::help {
namespace {

using Metric = pb::Payload_Metric;

// Collects log entries in a string. The logger's callback holds the address of this object, so it
// must stay where it was made: a copy's logger would still append to the first object's text.
struct Captured {
  std::string lines;
  Logger log{::common::log::Level::Debug, [this](std::string_view l) { lines += l; }};
};

// The fallback text is not JSON, so a value that cannot be encoded shows up as a plain mismatch
// instead of an access to an empty result.
std::string J(const TypedValue& v) { return ToJSON(v).value_or("<no json>"); }

// Each case fills a metric, reads it by its own data type and checks kind and JSON. The "low bits"
// cases wrap: 0x18000 keeps 0x8000 and gives -32768 as Int16, 300 is 256 + 44 and gives 44 as
// UInt8, and 2^32 gives 0 as UInt32. Values in the wrong field or absent give the kind's empty
// form, while a missing or unhandled type gives null.
TEST(MetricValueTest, EachDataTypeReadsItsFieldAsItsKind) {
  struct Case {
    const char* what;
    std::function<void(Metric&)> fill;
    Kind kind;
    const char* json;
  };
  const Case cases[] = {
      {"null flag wins", [](Metric& m) { m.set_datatype(3), m.set_int_value(5), m.set_is_null(true); }, Kind::kNull,
       "null"},
      {"Int8 low bits", [](Metric& m) { m.set_datatype(1), m.set_int_value(4294967295u); }, Kind::kInt8, "-1"},
      {"Int16 low bits", [](Metric& m) { m.set_datatype(2), m.set_int_value(0x18000); }, Kind::kInt16, "-32768"},
      {"Int32", [](Metric& m) { m.set_datatype(3), m.set_int_value(7); }, Kind::kInt32, "7"},
      {"Int64 negative", [](Metric& m) { m.set_datatype(4), m.set_long_value(UINT64_MAX); }, Kind::kInt64, "-1"},
      {"UInt8 low bits", [](Metric& m) { m.set_datatype(5), m.set_int_value(300); }, Kind::kUInt8, "44"},
      {"UInt16", [](Metric& m) { m.set_datatype(6), m.set_int_value(65535); }, Kind::kUInt16, "65535"},
      {"UInt32 low bits", [](Metric& m) { m.set_datatype(7), m.set_long_value(4294967296ull); }, Kind::kUInt32, "0"},
      {"UInt64 full", [](Metric& m) { m.set_datatype(8), m.set_long_value(UINT64_MAX); }, Kind::kUInt64,
       "18446744073709551615"},
      {"Float shortest", [](Metric& m) { m.set_datatype(9), m.set_float_value(0.1f); }, Kind::kFloat, "0.1"},
      {"Double", [](Metric& m) { m.set_datatype(10), m.set_double_value(1e21); }, Kind::kDouble, "1e+21"},
      {"Boolean", [](Metric& m) { m.set_datatype(11), m.set_boolean_value(true); }, Kind::kBool, "true"},
      {"String escapes", [](Metric& m) { m.set_datatype(12), m.set_string_value("<a&b>"); }, Kind::kText,
       R"("\u003ca\u0026b\u003e")"},
      {"DateTime", [](Metric& m) { m.set_datatype(13), m.set_long_value(1700000000000); }, Kind::kUInt64,
       "1700000000000"},
      {"UUID", [](Metric& m) { m.set_datatype(15), m.set_string_value("u"); }, Kind::kText, R"("u")"},
      {"Bytes", [](Metric& m) { m.set_datatype(17), m.set_bytes_value("hi!"); }, Kind::kBytes, R"("aGkh")"},
      {"File", [](Metric& m) { m.set_datatype(18), m.set_bytes_value("ab"); }, Kind::kBytes, R"("YWI=")"},
      {"Int16 held in long_value", [](Metric& m) { m.set_datatype(2), m.set_long_value(9); }, Kind::kInt16, "0"},
      {"Boolean held in a text", [](Metric& m) { m.set_datatype(11), m.set_string_value("true"); }, Kind::kBool,
       "false"},
      {"Bytes absent", [](Metric& m) { m.set_datatype(17); }, Kind::kBytes, "null"},
      {"DataSet absent", [](Metric& m) { m.set_datatype(16); }, Kind::kList, "[]"},
      {"Template absent", [](Metric& m) { m.set_datatype(19), m.set_int_value(1); }, Kind::kTemplate, "null"},
      {"no data type", [](Metric& m) { m.set_int_value(1); }, Kind::kNull, "null"},
      {"type 20", [](Metric& m) { m.set_datatype(20), m.set_int_value(1); }, Kind::kNull, "null"},
      {"type 22", [](Metric& m) { m.set_datatype(22), m.set_int_value(1); }, Kind::kNull, "null"},
  };
  Captured c;
  for (const auto& tc : cases) {
    Metric m;
    tc.fill(m);
    TypedValue v = GetMetricValueInterface(m, c.log);
    // The kind is checked beside the text because different kinds can write the same JSON: absent
    // bytes, an absent template and a null value all give null.
    EXPECT_EQ(v.kind(), tc.kind) << tc.what;
    EXPECT_EQ(J(v), tc.json) << tc.what;
  }
}

// The expected text pins the written form: type numbers stay numbers, the chosen value sits under
// "Value" by its field's name, and fields that were not set, such as a timestamp, do not appear.
TEST(MetricValueTest, TemplateKeepsTheMessageAndWritesItsPayloadForm) {
  Metric m;
  m.set_datatype(19);
  auto* t = m.mutable_template_value();
  t->set_version("v1");
  auto* inner = t->add_metrics();
  inner->set_name("x");
  inner->set_datatype(3);
  inner->set_int_value(2);
  auto* p = t->add_parameters();
  p->set_name("p");
  p->set_type(12);
  p->set_string_value("s");
  // Set to false on purpose: a flag that is present must be written even when false.
  t->set_is_definition(false);
  Captured c;
  TypedValue v = GetMetricValueInterface(m, c.log);
  ASSERT_EQ(v.kind(), Kind::kTemplate);
  EXPECT_EQ(J(v),
            R"({"version":"v1","metrics":[{"name":"x","datatype":3,"Value":{"IntValue":2}}],)"
            R"("parameters":[{"name":"p","type":12,"Value":{"StringValue":"s"}}],"is_definition":false})");
}

// The declared count of 3 disagrees with two columns and two types, yet the row converts in full.
TEST(DatasetTest, RowsBecomeObjectsAndAMismatchIsOnlyLogged) {
  Metric m;
  m.set_name("table");
  m.set_datatype(16);
  auto* ds = m.mutable_dataset_value();
  ds->set_num_of_columns(3);
  ds->add_columns("a");
  ds->add_columns("b");
  ds->add_types(3);
  ds->add_types(12);
  auto* row = ds->add_rows();
  // All 32 bits set read as -1, since column "a" has type 3, Int32.
  row->add_elements()->set_int_value(4294967295u);
  row->add_elements()->set_string_value("x");
  Captured c;
  EXPECT_EQ(J(GetMetricValueInterface(m, c.log)), R"([{"a":-1,"b":"x"}])");
  EXPECT_NE(c.lines.find("the dataset config setting wrong key: table"), std::string::npos) << c.lines;
  // Searches again from just after the first hit, so a second entry for the same dataset would
  // fail.
  EXPECT_EQ(c.lines.find("wrong key", c.lines.find("wrong key") + 1), std::string::npos) << "logged once";
}

// Covers lists of different lengths together. In the full row the first "a" becomes 2, "b" has no
// type and is null, and the second "a", also without a type, replaces the 2 with null.
TEST(DatasetTest, ShortRowsShortTypesAndRepeatedColumnsAreSafe) {
  Metric m;
  m.set_name("t");
  m.set_datatype(16);
  auto* ds = m.mutable_dataset_value();
  ds->set_num_of_columns(3);
  for (const char* col : {"a", "b", "a"}) ds->add_columns(col);
  ds->add_types(3);  // one type for three columns
  auto* row = ds->add_rows();
  row->add_elements()->set_int_value(1);  // one cell for three columns
  ds->add_rows();                         // an empty row
  auto* full = ds->add_rows();
  full->add_elements()->set_int_value(2);
  full->add_elements()->set_int_value(3);
  full->add_elements()->set_int_value(4);
  Captured c;
  // The later column "a" replaces the earlier; cells without a type are
  // null; a short row has members only for the cells it carries.
  EXPECT_EQ(J(GetMetricValueInterface(m, c.log)), R"([{"a":1},{},{"a":null,"b":null}])");
  EXPECT_NE(c.lines.find("the dataset config setting wrong key: t"), std::string::npos);
}

// Empty rows under many columns cost two bytes each on the wire; what they
// convert to must grow with the cells sent, not with columns × rows.
TEST(DatasetTest, EmptyRowsUnderManyColumnsMakeNoCells) {
  Metric m;
  m.set_name("wide");
  m.set_datatype(16);
  auto* ds = m.mutable_dataset_value();
  // Filling every missing cell would make 2000 × 2000 = 4,000,000 of them, against the single one
  // sent.
  constexpr int kColumns = 2000, kRows = 2000;
  ds->set_num_of_columns(kColumns);
  for (int i = 0; i < kColumns; ++i) ds->add_columns("c" + std::to_string(i)), ds->add_types(3);
  for (int i = 0; i < kRows; ++i) ds->add_rows();
  // One cell in one row shows that sent cells survive and land under the first column, "c0".
  ds->mutable_rows(7)->add_elements()->set_int_value(5);
  Captured c;
  TypedValue v = GetMetricValueInterface(m, c.log);
  const List* rows = v.Get<List>();
  ASSERT_NE(rows, nullptr);
  ASSERT_EQ(rows->size(), static_cast<std::size_t>(kRows));
  std::size_t cells = 0;
  for (const auto& row : *rows) cells += row.Get<Object>()->size();
  // Counts the members of all rows together, so null cells added anywhere would show.
  EXPECT_EQ(cells, 1u);
  EXPECT_EQ(J((*rows)[7]), R"({"c0":5})");
}

// Adds a key and its value together, so these sets always pair; tests that need an unpaired set
// build it by hand.
pb::Payload_PropertySet PropertySet(std::initializer_list<std::pair<const char*, pb::Payload_PropertyValue>> kv) {
  pb::Payload_PropertySet s;
  for (const auto& [k, v] : kv) {
    s.add_keys(k);
    *s.add_values() = v;
  }
  return s;
}

// Without a fill the result has a type but no value field, which serves the "absent" cases.
pb::Payload_PropertyValue PV(std::uint32_t type, std::function<void(pb::Payload_PropertyValue&)> fill = {}) {
  pb::Payload_PropertyValue v;
  v.set_type(type);
  if (fill) fill(v);
  return v;
}

// Runs property values through the scalar and set types, including sets whose keys and values do
// not pair. In the nested set the UInt8 value 300 reads 44, and the members are written in key
// order, "max" before "unit".
TEST(PropertyTest, ValuesConvertAndSetsNest) {
  auto inner = PropertySet({{"unit", PV(12, [](auto& v) { v.set_string_value("C"); })},
                            {"max", PV(5, [](auto& v) { v.set_int_value(300); })}});
  // Two keys with one value: it stands for an empty object on its own but is left out of a list.
  pb::Payload_PropertySet badSet;
  badSet.add_keys("k1");
  badSet.add_keys("k2");
  *badSet.add_values() = PV(11, [](auto& v) { v.set_boolean_value(true); });
  struct Case {
    const char* what;
    pb::Payload_PropertyValue in;
    const char* json;
  };
  // Carries a value without a type, which must read as null and not as the integer.
  pb::Payload_PropertyValue noType;
  noType.set_int_value(3);
  const Case cases[] = {
      {"null flag", PV(3, [](auto& v) { v.set_int_value(1), v.set_is_null(true); }), "null"},
      {"Int32", PV(3, [](auto& v) { v.set_int_value(4294967295u); }), "-1"},
      {"no type", noType, "null"},
      {"PropertySet",
       PV(20, [&](auto& v) { *v.mutable_propertyset_value() = inner; }),
       R"({"max":{"dataType":5,"value":44},"unit":{"dataType":12,"value":"C"}})"},
      {"PropertySet absent", PV(20), "{}"},
      {"PropertySet unpaired", PV(20, [&](auto& v) { *v.mutable_propertyset_value() = badSet; }), "{}"},
      {"PropertySetList leaves unpaired sets out",
       PV(21,
          [&](auto& v) {
            *v.mutable_propertysets_value()->add_propertyset() = badSet;
            *v.mutable_propertysets_value()->add_propertyset() = inner;
          }),
       R"([{"max":{"dataType":5,"value":44},"unit":{"dataType":12,"value":"C"}}])"},
      {"PropertySetList absent", PV(21), "[]"},
      {"DataSet type", PV(16, [](auto& v) { v.set_int_value(1); }), "null"},
  };
  for (const auto& tc : cases) {
    Captured c;
    EXPECT_EQ(J(GetPropertyValueInterface(tc.in, c.log)), tc.json) << tc.what;
  }
  // A fresh capture keeps the entries of the table above out of this check on the logged keys.
  Captured c;
  pb::Payload_PropertyValue bad = PV(20, [&](auto& v) { *v.mutable_propertyset_value() = badSet; });
  GetPropertyValueInterface(bad, c.log);
  EXPECT_NE(c.lines.find("properties recursive key value not pair, keys: [k1 k2]"), std::string::npos) << c.lines;
}

// A missing set gives nothing, and an unpaired one gives nothing plus the top-level text, which
// differs from the one logged for nested sets.
TEST(PropertyTest, ToPropertyJSONNeedsPairs) {
  Captured c;
  EXPECT_FALSE(ToPropertyJSON(nullptr, c.log));
  // One key and no value is the smallest set that does not pair.
  pb::Payload_PropertySet bad;
  bad.add_keys("a");
  EXPECT_FALSE(ToPropertyJSON(&bad, c.log));
  EXPECT_NE(c.lines.find("properties looks not good, key value not a pair"), std::string::npos);
  auto good = PropertySet({{"taskId", PV(12, [](auto& v) { v.set_string_value("t1"); })}});
  auto obj = ToPropertyJSON(&good, c.log);
  ASSERT_TRUE(obj);
  EXPECT_EQ(J(TypedValue(*obj)), R"({"taskId":{"dataType":12,"value":"t1"}})");
}

// Each JSON text is converted for a type and compared by value, kind and warning. Out-of-range
// numbers still convert: 128 as Int8 has the bits 0x80 and gives -128. Negative numbers warn even
// for Int32, but 2^63 as Int64 does not, since that is the limit the check uses.
TEST(JSONToValueTest, ConvertsChecksAndWarns) {
  struct Case {
    std::uint32_t type;
    const char* in;
    const char* want;     // JSON of the value, or the failure text
    // A part of the entry is enough; the empty text asserts that no range warning was logged.
    const char* warning;  // expected range warning, or ""
    // Left at its default in the failure cases, where the kind is not compared.
    Kind kind = Kind::kNull;
  };
  const Case cases[] = {
      {0, R"("x")", "null", "", Kind::kNull},
      {5, "300", "44", "The value is out of range, value:300, dataType:UInt8, range 0-255", Kind::kUInt8},
      {5, "255", "255", "", Kind::kUInt8},
      {6, "-1", "65535", "The value is out of range, value:-1, dataType:UInt16, range 0-65535", Kind::kUInt16},
      {3, "1.9", "1", "", Kind::kInt32},
      {3, "-1.9", "-1", "range 0-4294967295", Kind::kInt32},
      {1, "128", "-128", "dataType:Int8, range 0-255", Kind::kInt8},
      {4, "9223372036854775808", "-9223372036854775808", "", Kind::kInt64},
      {7, "4294967296", "0", "dataType:UInt32, range 0-4294967295", Kind::kUInt32},
      {8, "18446744073709551615", "0", "", Kind::kUInt64},  // 2^64 as a double: its low bits are 0
      {13, "-1", "18446744073709551615", "", Kind::kUInt64},
      {9, "0.1", "0.1", "", Kind::kFloat},
      {10, "0.1", "0.1", "", Kind::kDouble},
      {11, "true", "true", "", Kind::kBool},
      {12, R"("a")", R"("a")", "", Kind::kText},
      {16, "[]", "[]", "", Kind::kList},
      {16, R"([{"b":1,"a":"x"}])", R"([{"a":"x","b":1}])", "", Kind::kList},
      {11, R"("true")", R"(the value and dataType is not valid, value:"true", dataType:Boolean)", ""},
      {3, R"("7")", R"(the value and dataType is not valid, value:"7", dataType:Int32)", ""},
      {16, "[1]", "the value and dataType is not valid, v2 value:[1], dataType:DataSet", ""},
      {16, R"({"a":1})", R"(the value and dataType is not valid, value:{"a":1}, dataType:DataSet)", ""},
      {17, R"("x")", R"(the value and dataType is not valid, value:"x", dataType:Bytes)", ""},
      {20, "1", "the value and dataType is not valid, value:1, dataType:unknown", ""},
  };
  for (const auto& tc : cases) {
    Captured c;
    auto r = JSONToValue(tc.type, ::common::json::DecodeGeneric(tc.in), c.log);
    // Value and failure share one text, so a success where a failure is expected, or the reverse,
    // shows as a mismatch with both sides printed.
    std::string got = r ? J(*r) : r.error();
    EXPECT_EQ(got, tc.want) << tc.type << " " << tc.in;
    if (r) {
      EXPECT_EQ(r->kind(), tc.kind) << tc.type << " " << tc.in;
    }
    if (*tc.warning) {
      EXPECT_NE(c.lines.find(tc.warning), std::string::npos) << tc.type << " " << tc.in << ": " << c.lines;
    } else {
      EXPECT_EQ(c.lines.find("out of range"), std::string::npos) << tc.type << " " << tc.in << ": " << c.lines;
    }
  }
}

// Covers the three outcomes, a built metric, a failure text and a success holding no metric, then
// the property value builder.
TEST(ToMeticTest, BuildsTheValueFieldOrRefuses) {
  auto dec = [](const char* t) { return ::common::json::DecodeGeneric(t); };
  auto m = ToMetic("x", 3, dec("-1"), 42);
  // The first operand tests for a failure and the second for the null pointer of a type that is
  // not built.
  ASSERT_TRUE(m && *m);
  // The field is unsigned, so -1 is stored as its 32-bit two's complement.
  EXPECT_EQ((*m)->int_value(), 4294967295u);
  EXPECT_EQ((*m)->name(), "x");
  EXPECT_EQ((*m)->timestamp(), 42u);
  EXPECT_EQ((*m)->datatype(), 3u);
  // Presence and value are checked apart: the flag must be sent, and it must say false.
  EXPECT_TRUE((*m)->has_is_null());
  EXPECT_FALSE((*m)->is_null());
  EXPECT_FALSE((*m)->has_alias());

  auto l = ToMetic("y", 13, dec("-2"), 1);
  ASSERT_TRUE(l && *l);
  // DateTime wraps over 64 bits, so -2 becomes 2^64 - 2.
  EXPECT_EQ((*l)->long_value(), UINT64_MAX - 1);

  auto f = ToMetic("f", 9, dec("0.1"), 1);
  ASSERT_TRUE(f && *f);
  EXPECT_EQ((*f)->float_value(), 0.1f);

  auto bad = ToMetic("d", 10, dec(R"("x")"), 1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "property type is not Double");

  // A dataset is not built for commands; the result succeeds but holds a null pointer, which
  // callers must tell apart from a failure.
  auto none = ToMetic("ds", 16, dec("[]"), 1);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);

  auto pv = JSONToPropertyValue(12, dec(R"("id")"));
  ASSERT_TRUE(pv && *pv);
  EXPECT_EQ((*pv)->type(), 12u);
  EXPECT_EQ((*pv)->string_value(), "id");
  EXPECT_TRUE((*pv)->has_is_null());
  // The number 1 is not taken for true: only a JSON boolean fits type 11.
  auto pbad = JSONToPropertyValue(11, dec("1"));
  ASSERT_FALSE(pbad);
  EXPECT_EQ(pbad.error(), "property type is not Boolean");
}

// Takes both ends of the name table and the numbers past it. Types 20 and 21 exist as property set
// types but have no name in the table.
TEST(DataTypeStringTest, NamesAndUnknown) {
  const std::pair<std::uint32_t, const char*> cases[] = {
      {0, "unknown"}, {1, "Int8"},      {8, "UInt64"}, {9, "Float"},     {13, "DateTime"},
      {15, "UUID"},   {16, "DataSet"},  {19, "Template"}, {20, "unknown"}, {21, "unknown"}, {99, "unknown"}};
  for (const auto& [t, name] : cases) EXPECT_EQ(DataTypeString(t), name) << t;
}

// Each case takes another branch of LowBits where it can: plain truncation, 2^63 which fits only
// unsigned, a remainder after 2^64, a negative below -2^63 and a value that is not a number.
TEST(LowBitsTest, CutsTowardZeroAndKeepsLowBits) {
  // The offsets 8192 and 4096 are multiples of the spacing of doubles at those sizes, so the
  // inputs are exact; -2^63 - 4096 plus 2^64 gives 9223372036854771712.
  const std::pair<double, std::uint64_t> cases[] = {
      {1.9, 1},
      {-1.9, UINT64_MAX},
      {9223372036854775808.0, 9223372036854775808ull},
      {18446744073709551616.0 + 8192.0, 8192},
      {-9223372036854775808.0 - 4096.0, 9223372036854771712ull},
      {std::nan(""), 0},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(LowBits(in), want) << in;
}

}  // namespace
}  // namespace nodeward::help
