/*
 * Checks merging, loose look-ups, binding to records and credential masking through the public
 * functions of confmap. Merges and look-ups run from tables, where each row is one input with its
 * expected results. Two small records, one nested in the other, serve as binding targets. Several
 * tests start their targets with non-zero values, so that a field left alone can be told from one
 * that was set to zero.
 */
#include "hub/runtime/confmap/confmap.hpp"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace hub::confmap {
namespace {

using nlohmann::json;

// Merge results compared as JSON values: the order of keys is not fixed.
void ExpectJson(const ConfMap& m, const char* want) {
  // The raw text is added to the failure message, since the comparison itself works on parsed
  // values.
  EXPECT_EQ(json::parse(m.String()), json::parse(want)) << m.String();
}

// One merge scenario: the addon text is applied first, then the override, and the result is
// compared with want.
struct MergeCase {
  const char* name;
  const char* start;
  const char* addon;     // nullptr: skip
  const char* override;  // nullptr: skip
  const char* want;
};

class MergeTest : public ::testing::TestWithParam<MergeCase> {};

TEST_P(MergeTest, MergesAsConfigured) {
  const auto& c = GetParam();
  ConfMap m(c.start);
  if (c.addon) m.Addon(c.addon);
  // Runs after the addon so that it can replace both original and added values. In
  // OverrideWinsKeyByKey the addon brings a and b.c while b.d stays 3; the override then sets b.d
  // to 4 and leaves b.c at 2.
  if (c.override) m.Override(c.override);
  ExpectJson(m, c.want);
}

// Besides key-by-key merging, the rows fix the limits of it: lists are replaced or kept whole,
// never joined, a null in an override is stored as a value, and text that is not a JSON object
// changes nothing. The lambda turns each row's name into the test name, so names must be unique
// and contain no spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, MergeTest,
    ::testing::Values(
        MergeCase{"AddonFillsOnlyMissing", R"({"b":{"d":3}})", R"({"a":1,"b":{"c":2}})", nullptr,
                  R"({"a":1,"b":{"c":2,"d":3}})"},
        MergeCase{"OverrideWinsKeyByKey", R"({"b":{"d":3}})", R"({"a":1,"b":{"c":2}})", R"({"b":{"d":4}})",
                  R"({"a":1,"b":{"c":2,"d":4}})"},
        MergeCase{"AddonKeepsExistingList", R"({"l":[9]})", R"({"l":[1,2,3]})", nullptr, R"({"l":[9]})"},
        MergeCase{"OverrideReplacesListWhole", R"({"l":[1,2]})", nullptr, R"({"l":[1]})", R"({"l":[1]})"},
        MergeCase{"AddonKeepsExistingScalarOfOtherKind", R"({"k":"v"})", R"({"k":{"x":1}})", nullptr,
                  R"({"k":"v"})"},
        MergeCase{"OverrideReplacesObjectWithScalar", R"({"k":{"x":1}})", nullptr, R"({"k":false})",
                  R"({"k":false})"},
        MergeCase{"OverrideStoresNull", R"({"x":5})", nullptr, R"({"x":null})", R"({"x":null})"},
        MergeCase{"NotJsonIsIgnored", R"({"a":1})", "{oops", "not json", R"({"a":1})"},
        MergeCase{"ListTextIsIgnored", R"({"a":1})", "[1,2]", R"([{"a":2}])", R"({"a":1})"},
        MergeCase{"ScalarTextIsIgnored", R"({"a":1})", "3", R"("x")", R"({"a":1})"},
        MergeCase{"DeepAddonUnderOverride", R"({})",
                  R"({"r":{"log":{"level":"info","rotate":{"maxSize":1}}}})",
                  R"({"r":{"log":{"level":"debug"}}})",
                  R"({"r":{"log":{"level":"debug","rotate":{"maxSize":1}}}})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConfMapTest, EmptyTextIsEmptyObject) {
  EXPECT_EQ(ConfMap("").String(), "{}");
  EXPECT_EQ(ConfMap().String(), "{}");
}

// Fixes the exact text a merge writes: keys sorted, no spaces, 1.0 written as 1, and the
// characters <, & and > escaped. The big number is 2^53 + 1, which a double cannot hold, so it
// becomes 2^53.
TEST(ConfMapTest, MergedTextIsCompactAndHtmlSafe) {
  ConfMap m;
  m.Override(R"({"t":"<a&b>","n":1.0,"big":9007199254740993})");
  EXPECT_EQ(m.String(), R"({"big":9007199254740992,"n":1,"t":"\u003ca\u0026b\u003e"})");
}

// A null must not make the key count as missing; callers can still tell it from an absent path by
// the second value.
TEST(ConfMapTest, NullAfterOverrideReadsAsZeroButFound) {
  ConfMap m(R"({"x":5})");
  m.Override(R"({"x":null})");
  EXPECT_EQ(m.GetInt("x"), std::make_pair(int64_t{0}, true));
}

// The expected answers of all four getters for one path. They share a single found flag, because
// existence does not depend on the type asked for.
struct LookupCase {
  const char* path;
  std::string str;
  int64_t i;
  double f;
  bool b;
  bool found;
};

TEST(ConfMapTest, LookupsConvertLoosely) {
  ConfMap m(R"({"n":1884,"f":1.9,"neg":-1.9,"s12":"12","s15":"1.5","sT":"TRUE","sx":"x","zero":0,
               "t":true,"nul":null,"o":{"k":[10,{"deep":"v"}]},"l":[1,2]})");
  // The rows show where the getters differ on one value. The string "1.5" is 0 as an integer but
  // 1.5 as a float, and "TRUE" is true as a bool but 0 as a number. For -1.9 the integer is -1,
  // not -2. The last rows cover an index past the end of a list, a missing key, a step below a
  // number and the empty path, none of which is found.
  const LookupCase cases[] = {
      {"n", "1884", 1884, 1884, true, true}, {"f", "1.9", 1, 1.9, true, true},
      {"neg", "-1.9", -1, -1.9, true, true}, {"s12", "12", 12, 12, false, true},
      {"s15", "1.5", 0, 1.5, false, true},   {"sT", "TRUE", 0, 0, true, true},
      {"sx", "x", 0, 0, false, true},        {"zero", "0", 0, 0, false, true},
      {"t", "true", 1, 1, true, true},       {"nul", "", 0, 0, false, true},
      {"o.k.0", "10", 10, 10, true, true},   {"o.k.1.deep", "v", 0, 0, false, true},
      {"l", "[1,2]", 0, 0, false, true},     {"o.k.2", "", 0, 0, false, false},
      {"missing", "", 0, 0, false, false},   {"n.deeper", "", 0, 0, false, false},
      {"", "", 0, 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(m.GetString(c.path), std::make_pair(c.str, c.found));
    EXPECT_EQ(m.GetInt(c.path), std::make_pair(c.i, c.found));
    EXPECT_EQ(m.GetFloat(c.path), std::make_pair(c.f, c.found));
    EXPECT_EQ(m.GetBool(c.path), std::make_pair(c.b, c.found));
  }
}

TEST(ConfMapTest, BoolTextsThatMeanTrue) {
  for (const char* t : {"1", "t", "T", "true", "True", "tRuE"}) {
    EXPECT_TRUE(ConfMap(std::string(R"({"v":")") + t + "\"}").GetBool("v").first) << t;
  }
  // Common words for "on" are not accepted, and a longer text that merely begins with true is not
  // either.
  for (const char* t : {"0", "yes", "on", "", "truex"}) {
    EXPECT_FALSE(ConfMap(std::string(R"({"v":")") + t + "\"}").GetBool("v").first) << t;
  }
}

// Changes each map after the split and looks for the effect in the other, so sharing in either
// direction would fail the test.
TEST(ConfMapTest, SubMapIsAnIndependentCopy) {
  ConfMap m(R"({"runtime":{"a":1}})");
  auto [sub, found] = m.GetConfMap("runtime");
  ASSERT_TRUE(found);
  m.Override(R"({"runtime":{"a":2,"b":3}})");
  EXPECT_EQ(sub.String(), R"({"a":1})");
  sub.Override(R"({"c":4})");
  EXPECT_FALSE(m.GetInt("runtime.c").second);

  // A missing path still gives a usable empty map, not an invalid one.
  auto [missing, ok] = m.GetConfMap("nope");
  EXPECT_FALSE(ok);
  EXPECT_EQ(missing.String(), "{}");
}

struct Rotate {
  int MaxSize = 0;
  int MaxBackups = 0;
  static auto Binding() {
    using namespace binding;
    // The names here are lower case while the texts in the tests use maxSize or MaxSize, so
    // binding relies on the match that ignores case.
    return Record(Field("maxsize", &Rotate::MaxSize), Field("maxbackups", &Rotate::MaxBackups));
  }
};

// Brings together the field kinds the binder has to fill: text, bool, nested record, list, map and
// optional.
struct Outer {
  std::string Name;
  bool On = false;
  Rotate Inner;
  std::vector<std::string> Tags;
  std::map<std::string, int> Ports;
  std::optional<double> Ratio;
  static auto Binding() {
    using namespace binding;
    return Record(Field("name", &Outer::Name), Field("on", &Outer::On), Field("inner", &Outer::Inner),
                  Field("tags", &Outer::Tags), Field("ports", &Outer::Ports), Field("ratio", &Outer::Ratio));
  }
};

TEST(ConfMapTest, BindJSONMatchesKeysWithoutRegardToCase) {
  // The key other has no matching field and must not cause an error.
  ConfMap m(R"({"logging":{"rotate":{"maxSize":1,"maxBackups":10,"other":"x"}}})");
  Rotate r;
  ASSERT_TRUE(m.BindResourceJSON("logging.rotate", r).has_value());
  EXPECT_EQ(r.MaxSize, 1);
  EXPECT_EQ(r.MaxBackups, 10);

  Outer o;
  ASSERT_TRUE(ConfMap(R"({"NAME":"n","on":true,"inner":{"MaxSize":3},"tags":["a","b"],"ports":{"x":1},
                         "ratio":0.5})")
                  .BindJSON(o)
                  .has_value());
  EXPECT_EQ(o.Name, "n");
  EXPECT_TRUE(o.On);
  EXPECT_EQ(o.Inner.MaxSize, 3);
  EXPECT_EQ(o.Tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(o.Ports.at("x"), 1);
  EXPECT_EQ(o.Ratio, 0.5);
}

// Binding reports the error and yet fills the other field: with maxSize as the string "1", MaxSize
// stays 0 while MaxBackups becomes 4. The last row holds an integer too large for a 32-bit int,
// which is an error and not a clamped value.
TEST(ConfMapTest, BindJSONReportsWrongKindsAndKeepsWhatFits) {
  struct Case {
    const char* text;
    int wantSize;
    int wantBackups;
  };
  const Case cases[] = {
      {R"({"maxSize":"1","maxBackups":4})", 0, 4},
      {R"({"maxSize":1.5,"maxBackups":4})", 0, 4},
      {R"({"maxSize":true})", 0, 0},
      {R"({"maxSize":99999999999})", 0, 0},
  };
  for (const auto& c : cases) {
    Rotate r;
    auto res = ConfMap(c.text).BindJSON(r);
    EXPECT_FALSE(res.has_value()) << c.text;
    EXPECT_EQ(r.MaxSize, c.wantSize) << c.text;
    EXPECT_EQ(r.MaxBackups, c.wantBackups) << c.text;
  }
  // Null keeps the earlier 7, which a start value of 0 could not show. 2.0 is accepted for an
  // integer because it has no fraction.
  Rotate r{7, 8};
  EXPECT_TRUE(ConfMap(R"({"maxSize":null,"maxBackups":2.0})").BindJSON(r).has_value());
  EXPECT_EQ(r.MaxSize, 7);
  EXPECT_EQ(r.MaxBackups, 2);
}

// The look-up fails before any binding starts, so the record keeps its values.
TEST(ConfMapTest, BindResourceJSONOnMissingPath) {
  Rotate r{5, 6};
  auto res = ConfMap(R"({"a":{}})").BindResourceJSON("a.b", r);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error(), "resource not found");
  EXPECT_EQ(r.MaxSize, 5);
}

TEST(MaskCredentialsTest, MasksEveryCredentialKeyAtAnyDepth) {
  std::string masked = MaskCredentials(
      R"({"deviceDefSecret":{"global":{"username":"admin","password":"s3cret"},
          "snmp":{"readComm":"pub-c","writeComm":"priv-c","v3":[{"authPassowrd":"a-pw","privatePassword":"p-pw"}]}},
          "db":{"rootPw":"root-pw"},"keep":"visible"})");
  // Searches for the values rather than the keys, since the keys stay in the output. They sit at
  // several depths, including inside an object in a list.
  for (const char* secret : {"s3cret", "pub-c", "priv-c", "a-pw", "p-pw", "root-pw"}) {
    EXPECT_EQ(masked.find(secret), std::string::npos) << secret << " in " << masked;
  }
  // Ordinary values, the user name among them, must come through unmasked.
  EXPECT_NE(masked.find("visible"), std::string::npos);
  EXPECT_NE(masked.find("\"username\":\"admin\""), std::string::npos);
  // Text that does not parse is replaced as a whole, because no keys can be told apart in it.
  EXPECT_EQ(MaskCredentials("{broken \"password\":\"x\""), "******");
}

}  // namespace
}  // namespace hub::confmap
