/*
 * Checks how JSON text is bound into plain structs whose static Binding() lists their fields. Most
 * cases go through BindText, which parses and binds in one step and yields either nothing or the
 * text of the first error. The same structs are bound with kLenient and with kStrict, since the
 * two differ in error wording, in stopping at a failure and in handling nulls, maps and whole
 * floats. Binding writes into an existing object, so the tests start from known defaults and look
 * at what was overwritten and what was left.
 */
#include "common/json/bind.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace common::json {
namespace {

// Serves both as a nested object and as a list element in Settings, which gives error paths such
// as main.number and extra.name.
struct Port {
  std::string name;
  std::uint16_t number = 0;
  static auto Binding() {
    using namespace binding;
    return Record(Field("name", &Port::name), Field("number", &Port::number));
  }
};

struct Widths {
  std::int8_t i8 = 0;
  std::uint8_t u8 = 0;
  std::int16_t i16 = 0;
  std::uint32_t u32 = 0;
  std::int64_t i64 = 0;
  std::uint64_t u64 = 0;
  float f = 0;
  static auto Binding() {
    using namespace binding;
    return Record(Field("i8", &Widths::i8), Field("u8", &Widths::u8), Field("i16", &Widths::i16),
                  Field("u32", &Widths::u32), Field("i64", &Widths::i64), Field("u64", &Widths::u64),
                  Field("f", &Widths::f));
  }
};

// The defaults differ from zero or empty where a test must tell an untouched field from a written
// one: mode stays "auto" and retries stays 3 when binding fails.
struct Settings {
  std::string mode = "auto";
  int retries = 3;
  bool on = false;
  Port main;
  std::vector<Port> extra;
  // The starting entry separates merging from replacing: after binding {"new":2} a lenient map
  // holds keep and new, a strict one only new.
  std::map<std::string, int> limits{{"keep", 1}};
  std::optional<int> timeout;
  nlohmann::json raw;
  static auto Binding() {
    using namespace binding;
    return Record(Field("mode", &Settings::mode), Field("retries", &Settings::retries),
                  Field("on", &Settings::on), Field("main", &Settings::main),
                  Field("extra", &Settings::extra), Field("limits", &Settings::limits),
                  Field("timeout", &Settings::timeout), Field("raw", &Settings::raw));
  }
};

// Malformed text makes parse throw, so a returned error always comes from binding and never from
// JSON syntax.
std::optional<std::string> BindText(std::string_view text, auto& out, const BindOptions& options) {
  return Bind(nlohmann::json::parse(text), out, options);
}

// The configuration log shows these texts; they name the value, its kind and
// the path without list positions.
TEST(BindLenient, ReportsWrongKindsInTheConfigurationsWords) {
  // Each text holds one wrong value. 70000 does not fit the 16-bit number, yet it is reported as a
  // wrong integer without a range. The second element of extra fails as extra.name, with no index,
  // and a wrong root value has an empty path, which leaves two spaces after "field".
  const std::pair<std::string, std::string> cases[] = {
      {R"({"mode":5})", "json: cannot unmarshal number 5 into field mode of type string"},
      {R"({"retries":"x"})", R"(json: cannot unmarshal string "x" into field retries of type integer)"},
      {R"({"retries":1.5})", "json: cannot unmarshal number 1.5 into field retries of type integer"},
      {R"({"on":"yes"})", R"(json: cannot unmarshal string "yes" into field on of type bool)"},
      {R"({"main":[]})", "json: cannot unmarshal array [] into field main of type object"},
      {R"({"main":{"number":70000}})",
       "json: cannot unmarshal number 70000 into field main.number of type integer"},
      {R"({"extra":[{"name":"a"},{"name":true}]})",
       "json: cannot unmarshal boolean true into field extra.name of type string"},
      {R"({"extra":{}})", "json: cannot unmarshal object {} into field extra of type list"},
      {R"({"limits":{"a":"b"}})", R"(json: cannot unmarshal string "b" into field limits.a of type integer)"},
      {R"({"timeout":false})", "json: cannot unmarshal boolean false into field timeout of type integer"},
      {R"([1])", "json: cannot unmarshal array [1] into field  of type object"},
  };
  for (const auto& [text, want] : cases) {
    Settings s;
    auto error = BindText(text, s, kLenient);
    // The assertion must stop the test here, because the next line dereferences the optional.
    ASSERT_TRUE(error) << text;
    EXPECT_EQ(*error, want) << text;
  }
}

TEST(BindLenient, GoesOnAfterAFailureAndKeepsTheFirst) {
  Settings s;
  // Four values are wrong: mode, on, main.number and the first extra name. The good ones between
  // and after them must still arrive, and RETRIES must reach the field retries despite its case.
  auto error = BindText(R"({"mode":1,"RETRIES":7,"on":"x","main":{"name":"m","number":-1},"extra":[{"name":2},
      {"name":"b","number":9}],"timeout":30})",
                        s, kLenient);
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, "json: cannot unmarshal number 1 into field mode of type string");
  EXPECT_EQ(s.mode, "auto");
  EXPECT_EQ(s.retries, 7);
  EXPECT_EQ(s.main.name, "m");
  // An element with a failed member keeps its place in the list, its name left empty. The size is
  // asserted first because the next checks index into it.
  ASSERT_EQ(s.extra.size(), 2u);
  EXPECT_EQ(s.extra[0].name, "");
  EXPECT_EQ(s.extra[1].number, 9);
  EXPECT_EQ(s.timeout, 30);

  // The same input bound strictly stops at the first failure.
  Settings strict;
  error = BindText(R"({"mode":1,"retries":7})", strict, kStrict);
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, R"(field "mode" must be a string)");
  // The valid 7 was never stored, so the default is still there.
  EXPECT_EQ(strict.retries, 3);
}

TEST(BindModes, DifferOnNullsMapsAndWholeFloats) {
  // One text carries all four differences, so both modes can be compared on the same input.
  const std::string text = R"({"timeout":null,"raw":null,"limits":{"new":2},"retries":4.0})";
  Settings lenient;
  lenient.timeout = 5;
  lenient.raw = 1;
  // Lenient binding treats null as absent, so the 5 and the 1 set above survive, and it takes 4.0
  // as the integer 4.
  EXPECT_FALSE(BindText(text, lenient, kLenient));
  EXPECT_EQ(lenient.timeout, 5);
  EXPECT_EQ(lenient.raw, 1);
  EXPECT_EQ(lenient.limits, (std::map<std::string, int>{{"keep", 1}, {"new", 2}}));
  EXPECT_EQ(lenient.retries, 4);

  Settings strict;
  strict.timeout = 5;
  strict.raw = 1;
  // Strict binding refuses 4.0 although it is whole. The next call leaves retries out and must
  // succeed; the checks below describe the record after that second call.
  EXPECT_EQ(BindText(text, strict, kStrict), R"(field "retries" must be an integer)");
  EXPECT_FALSE(BindText(R"({"timeout":null,"raw":null,"limits":{"new":2}})", strict, kStrict));
  // In strict mode null is a value: it empties the optional and is stored as null in the raw
  // field.
  EXPECT_EQ(strict.timeout, std::nullopt);
  EXPECT_TRUE(strict.raw.is_null());
  EXPECT_EQ(strict.limits, (std::map<std::string, int>{{"new", 2}}));
}

struct Named {
  std::string name;
  static auto Binding() {
    using namespace binding;
    return Record(Field("name", &Named::name, Required));
  }
};

// A request body must be an object whatever its value: a null one would
// otherwise leave the record as it was, its required fields unchecked.
TEST(BindStrict, RefusesABodyThatIsNoObject) {
  // A null name gives the same message as a missing one, so Required is not met by null.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"null", "request body must be an object"},
      {"[]", "request body must be an object"},
      {R"("name")", "request body must be an object"},
      {"7", "request body must be an object"},
      {"{}", R"(field "name" is required)"},
      {R"({"name":null})", R"(field "name" is required)"},
      {R"({"name":"a"})", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    Named n;
    // An expected nullopt stands for success, so one comparison covers both the refused and the
    // accepted bodies.
    EXPECT_EQ(ParseAndBind(text, &n, bind_detail::CodecOf<Named>()), want) << text;
  }
  // A configuration section of null still reads as absent.
  Settings lenient;
  EXPECT_FALSE(BindText("null", lenient, kLenient));
  EXPECT_EQ(lenient.mode, "auto");
}

// Every integer width is filled through the same code: the edges of each
// range must land exactly and one step past them must fail.
TEST(BindIntegers, FillEveryWidthToItsEdges) {
  Widths w;
  ASSERT_FALSE(BindText(R"({"i8":-128,"u8":255,"i16":-32768,"u32":4294967295,"i64":-9223372036854775808,
      "u64":18446744073709551615,"f":0.5})",
                        w, kStrict));
  EXPECT_EQ(w.i8, -128);
  EXPECT_EQ(w.u8, 255);
  EXPECT_EQ(w.i16, -32768);
  EXPECT_EQ(w.u32, 4294967295u);
  // The limit is used because C++ has no negative literals: 9223372036854775808 alone would not
  // fit the signed type before the minus applies.
  EXPECT_EQ(w.i64, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(w.u64, std::numeric_limits<std::uint64_t>::max());
  // 0.5 is exact in binary, so comparing with equality is sound.
  EXPECT_EQ(w.f, 0.5f);

  // Strict messages spell out the range of the field's own width. The last value is one past the
  // signed 64-bit maximum but still fits an unsigned 64-bit number, so it reaches the field as an
  // integer and not as a rounded float.
  const std::pair<std::string, std::string> strict[] = {
      {R"({"i8":128})", R"(field "i8" must be an integer from -128 to 127)"},
      {R"({"i8":-129})", R"(field "i8" must be an integer from -128 to 127)"},
      {R"({"u8":-1})", R"(field "u8" must be an integer from 0 to 255)"},
      {R"({"u32":4294967296})", R"(field "u32" must be an integer from 0 to 4294967295)"},
      {R"({"i64":9223372036854775808})",
       R"(field "i64" must be an integer from -9223372036854775808 to 9223372036854775807)"},
  };
  for (const auto& [text, want] : strict) {
    Widths v;
    EXPECT_EQ(BindText(text, v, kStrict), want) << text;
  }

  // Whole numbers written as floats, at the edge of what a double can say.
  Widths v;
  // The i64 value is exactly -2^63, which a double holds without rounding, so it must be accepted.
  EXPECT_FALSE(BindText(R"({"i8":-128.0,"u8":255.0,"i64":-9.223372036854775808e18})", v, kLenient));
  EXPECT_EQ(v.i8, -128);
  EXPECT_EQ(v.u8, 255);
  EXPECT_EQ(v.i64, std::numeric_limits<std::int64_t>::min());
  // These lie just outside each range; the last two are 2^63 and 2^64. The 64-bit maxima
  // themselves round up to these powers when turned into doubles, so a check of "not above the
  // maximum" made in doubles would let them through, and the conversion after it would be
  // undefined.
  for (const char* text : {R"({"i8":128.0})", R"({"u8":-1.0})", R"({"i64":9.223372036854775808e18})",
                           R"({"u64":1.8446744073709551616e19})"}) {
    Widths x;
    auto error = BindText(text, x, kLenient);
    ASSERT_TRUE(error) << text;
    EXPECT_NE(error->find("of type integer"), std::string::npos) << *error;
  }
}

}  // namespace
}  // namespace common::json
