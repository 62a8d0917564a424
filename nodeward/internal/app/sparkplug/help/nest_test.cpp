/*
 * Runs InfoProcessor on small infos and compares the nested result as JSON text, whose members
 * come in key order. A table covers which members take further levels and which block a key, a
 * second test reads the log line of a blocked key, and a last one walks a very long name down to
 * the depth limit. Each logger writes through a callback, so log output stays inside the test.
 */
#include "nodeward/internal/app/sparkplug/help/nest.hpp"

#include <gtest/gtest.h>

namespace nodeward::help {
namespace {

TEST(InfoProcessorTest, NestsByNameDeterministically) {
  Object status{{"online", true}};
  Object recordA{{"value", std::int32_t(1)}, {"dataType", std::uint32_t(3)}};
  Object recordWithProperty{{"value", std::int32_t(2)},
                            {"property", Object{{"unit", Object{{"value", "C"}, {"dataType", std::uint32_t(12)}}}}}};
  struct Case {
    const char* what;
    Object in;
    const char* want;
  };
  // "a" sorts before "a/b", so the shorter name is in place when the longer one arrives. For
  // "m/property/x", "m" came from the info and counts as a record, so its "property" blocks and
  // "property/x" stays flat inside "m". In the "g" row the nesting made "g" itself, so "property"
  // there is an ordinary level.
  const Case cases[] = {
      {"status stays, a/b and a/c nest",
       Object{{"$status", status}, {"a/b", std::int32_t(1)}, {"a/c", std::int32_t(2)}},
       R"({"$status":{"online":true},"a":{"b":1,"c":2}})"},
      {"a lone member stays flat", Object{{"a/b", std::int32_t(1)}}, R"({"a/b":1})"},
      {"a record takes a deeper metric", Object{{"a", recordA}, {"a/b", std::int32_t(5)}},
       R"({"a":{"b":5,"dataType":3,"value":1}})"},
      {"a plain value keeps a blocked key flat", Object{{"a", std::int32_t(1)}, {"a/b", std::int32_t(2)}},
       R"({"a":1,"a/b":2})"},
      {"a property map takes no levels", Object{{"m", recordWithProperty}, {"m/property/x", std::int32_t(3)}},
       R"({"m":{"property":{"unit":{"dataType":12,"value":"C"}},"property/x":3,"value":2}})"},
      {"a nest object named property takes levels",
       Object{{"g/property/x", std::int32_t(1)}, {"g/property/y", std::int32_t(2)}},
       R"({"g":{"property":{"x":1,"y":2}}})"},
      {"empty parts", Object{{"/a", std::int32_t(1)}, {"b//c", std::int32_t(2)}}, R"({"":{"a":1},"b":{"":{"c":2}}})"},
      {"a null member keeps its sibling flat", Object{{"n", TypedValue()}, {"n/x", std::int32_t(1)}},
       R"({"n":null,"n/x":1})"},
  };
  for (const auto& tc : cases) {
    std::string lines;
    ::common::log::Logger log(::common::log::Level::Debug, [&](std::string_view l) { lines += l; });
    EXPECT_EQ(ToJSON(TypedValue(InfoProcessor(tc.in, log))).value_or("<fail>"), tc.want) << tc.what;
  }
}

TEST(InfoProcessorTest, BlockedKeyIsLogged) {
  std::string lines;
  ::common::log::Logger log(::common::log::Level::Debug, [&](std::string_view l) { lines += l; });
  // The logged data is the JSON of the member in the way, here 1, not the key or the value being
  // inserted.
  InfoProcessor(Object{{"a", std::int32_t(1)}, {"a/b", std::int32_t(2)}}, log);
  EXPECT_NE(lines.find("ERROR in recursive type check, data: 1"), std::string::npos) << lines;
  EXPECT_NE(lines.find("level=error"), std::string::npos) << lines;
}

}  // namespace
}  // namespace nodeward::help

namespace nodeward::help {
namespace {

TEST(InfoProcessorTest, ManySlashesNeedNoDeepStack) {
  // Each slash would be one level with an empty name, so unlimited nesting would make later
  // recursive walks of the result very deep.
  std::string key(200000, '/');
  ::common::log::Logger log(::common::log::Level::Info, [](std::string_view) {});
  Object out = InfoProcessor(Object{{key, std::int32_t(1)}, {"a", std::int32_t(2)}}, log);
  EXPECT_EQ(out.size(), 2u);
  // kMaxNestDepth levels, then the rest of the name as one key.
  const Object* level = &out;
  // The top level also holds "a", hence two members there and one in each level below.
  for (int i = 0; i < kMaxNestDepth; ++i) {
    ASSERT_EQ(level->size(), i == 0 ? 2u : 1u) << i;
    level = level->at("").Get<Object>();
    ASSERT_NE(level, nullptr) << i;
  }
  ASSERT_EQ(level->size(), 1u);
  // Each level uses up one slash, so 200000 - 64 = 199936 remain in the last key.
  EXPECT_EQ(level->begin()->first, std::string(200000 - kMaxNestDepth, '/'));
}

}  // namespace
}  // namespace nodeward::help
