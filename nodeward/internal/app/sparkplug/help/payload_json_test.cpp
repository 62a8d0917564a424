/*
 * Pins the exact JSON text that PayloadJSON and MetricJSON give for hand-built protobuf messages.
 * Expected strings are compared whole, so member order, escaping, number form and the placing of
 * "Value" are all checked at once. Messages are filled through the generated setters, then
 * converted; the failure cases compare the error text instead. No state is shared between the
 * tests.
 */
#include "nodeward/internal/app/sparkplug/help/payload_json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "nodeward/internal/app/sparkplug/proto/sparkplug_b.pb.h"

namespace nodeward::help {
namespace {

TEST(PayloadJSONTest, WritesPresentFieldsInSchemaOrder) {
  pb::Payload p;
  p.set_timestamp(1700000000123);
  p.set_seq(0);  // present although zero
  auto* m = p.add_metrics();
  m->set_name("temp");
  m->set_alias(4);
  m->set_timestamp(5);
  m->set_datatype(3);
  m->set_int_value(7);
  auto* n = p.add_metrics();
  n->set_name("say \"hi\" <b>");
  n->set_is_null(true);
  n->set_datatype(12);
  auto* md = n->mutable_metadata();
  md->set_content_type("text/plain");
  md->set_size(0);
  auto* props = n->mutable_properties();
  props->add_keys("unit");
  auto* pv = props->add_values();
  pv->set_type(12);
  pv->set_string_value("C");
  auto* b = p.add_metrics();
  b->set_datatype(17);
  // The length 2 is needed because a plain C string would end at the leading zero byte. The bytes
  // 00 ff give the Base64 text AP8=.
  b->set_bytes_value(std::string("\x00\xff", 2));
  auto* d = p.add_metrics();
  d->set_datatype(16);
  auto* ds = d->mutable_dataset_value();
  ds->set_num_of_columns(1);
  ds->add_columns("c");
  ds->add_types(9);
  // 0.1f must print as 0.1; widened to double first, it would show as 0.10000000149011612.
  ds->add_rows()->add_elements()->set_float_value(0.1f);
  // A row without elements is written as {}: the repeated field is left out and a row has no
  // "Value" member.
  ds->add_rows();
  p.set_uuid("u-1");
  // An empty body leaves no trace in the expected text, unlike seq and the metadata size, which
  // are written although zero.
  p.set_body("");
  auto json = PayloadJSON(p);
  ASSERT_TRUE(json) << json.error();
  EXPECT_EQ(*json,
            R"({"timestamp":1700000000123,"metrics":[)"
            R"({"name":"temp","alias":4,"timestamp":5,"datatype":3,"Value":{"IntValue":7}},)"
            R"({"name":"say \"hi\" \u003cb\u003e","datatype":12,"is_null":true,)"
            R"("metadata":{"content_type":"text/plain","size":0},)"
            R"("properties":{"keys":["unit"],"values":[{"type":12,"Value":{"StringValue":"C"}}]},"Value":null},)"
            R"({"datatype":17,"Value":{"BytesValue":"AP8="}},)"
            R"({"datatype":16,"Value":{"DatasetValue":{"num_of_columns":1,"columns":["c"],"types":[9],)"
            R"("rows":[{"elements":[{"Value":{"FloatValue":0.1}}]},{}]}}}],)"
            R"("seq":0,"uuid":"u-1"})");
}

TEST(PayloadJSONTest, EmptyPayloadAndValueKinds) {
  pb::Payload empty;
  EXPECT_EQ(PayloadJSON(empty).value(), "{}");

  struct Case {
    std::function<void(pb::Payload_Metric&)> fill;
    const char* json;
  };
  const Case cases[] = {
      {[](auto& m) { m.set_long_value(UINT64_MAX); }, R"({"Value":{"LongValue":18446744073709551615}})"},
      {[](auto& m) { m.set_double_value(-2.5); }, R"({"Value":{"DoubleValue":-2.5}})"},
      {[](auto& m) { m.set_boolean_value(false); }, R"({"Value":{"BooleanValue":false}})"},
      {[](auto& m) { m.mutable_extension_value(); }, R"({"Value":{"ExtensionValue":{}}})"},
      {[](auto& m) { m.mutable_template_value()->set_template_ref("T"); },
       R"({"Value":{"TemplateValue":{"template_ref":"T"}}})"},
      {[](auto& m) {
         // A flag set to false is still written, since presence decides and not the value.
         m.set_is_historical(false);
         m.set_is_transient(true);
         m.mutable_properties()->add_keys("k");
         auto* v = m.mutable_properties()->add_values();
         v->set_type(20);
         v->mutable_propertyset_value()->add_keys("i");
         v->mutable_propertyset_value()->add_values()->set_int_value(1);
       },
       R"({"is_historical":false,"is_transient":true,"properties":{"keys":["k"],"values":[{"type":20,"Value":)"
       R"({"PropertysetValue":{"keys":["i"],"values":[{"Value":{"IntValue":1}}]}}}]},"Value":null})"},
      {[](auto& m) {
         auto* t = m.mutable_template_value();
         t->set_version("v1");
         auto* p = t->add_parameters();
         p->set_name("p");
         p->set_type(12);
         p->set_string_value("s");
         // A parameter with nothing set gives {"Value":null}, while the empty extension above
         // gives {}: only messages with a value choice carry the member.
         t->add_parameters();
       },
       R"({"Value":{"TemplateValue":{"version":"v1","parameters":[{"name":"p","type":12,"Value":{"StringValue":"s"}},)"
       R"({"Value":null}]}}})"},
      {[](auto& m) {
         m.mutable_properties()->add_keys("a");
         auto* v = m.mutable_properties()->add_values();
         v->set_type(21);
         auto* set = v->mutable_propertysets_value()->add_propertyset();
         set->add_keys("x");
         set->add_values()->set_float_value(0.5f);
         // This second value has no key to match. Keys and values are written as two independent
         // arrays, so differing lengths pass through unchanged.
         m.mutable_properties()->add_values();
       },
       R"({"properties":{"keys":["a"],"values":[{"type":21,"Value":{"PropertysetsValue":{"propertyset":[)"
       R"({"keys":["x"],"values":[{"Value":{"FloatValue":0.5}}]}]}}},{"Value":null}]},"Value":null})"},
  };
  // Each case fills a fresh metric. A conversion failure turns into "<fail>", which shows up as a
  // mismatch for that case and lets the others run.
  for (const auto& tc : cases) {
    pb::Payload_Metric m;
    tc.fill(m);
    EXPECT_EQ(MetricJSON(m).value_or("<fail>"), tc.json);
  }
}

// One bad float at any of these depths, whether directly in a metric, in a dataset row or in a
// property value, must fail the whole payload, with the error passed up unchanged.
TEST(PayloadJSONTest, NotANumberHasNoJSONForm) {
  const std::pair<std::function<void(pb::Payload&)>, const char*> cases[] = {
      {[](auto& p) { p.add_metrics()->set_float_value(std::nanf("")); }, "json: unsupported value: NaN"},
      {[](auto& p) { p.add_metrics()->set_double_value(-std::numeric_limits<double>::infinity()); },
       "json: unsupported value: -Inf"},
      {[](auto& p) {
         p.add_metrics()->mutable_dataset_value()->add_rows()->add_elements()->set_double_value(
             std::numeric_limits<double>::infinity());
       },
       "json: unsupported value: +Inf"},
      {[](auto& p) {
         auto* v = p.add_metrics()->mutable_properties()->add_values();
         v->set_float_value(std::nanf(""));
       },
       "json: unsupported value: NaN"},
  };
  for (const auto& [fill, message] : cases) {
    pb::Payload p;
    fill(p);
    auto json = PayloadJSON(p);
    // Must stop the test here on success, because error() may only be read when the result holds
    // no value.
    ASSERT_FALSE(json);
    EXPECT_EQ(json.error(), message);
  }
}

TEST(PayloadJSONTest, BodyWrittenOnlyWhenNotEmpty) {
  pb::Payload p;
  p.set_body("abc");
  EXPECT_EQ(PayloadJSON(p).value(), R"({"body":"YWJj"})");
}

}  // namespace
}  // namespace nodeward::help
