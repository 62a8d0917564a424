/*
 * Runs MergeMaps over a table of JSON texts, each row giving a target, a source, the wanted result
 * and the wanted return value. One test body serves all rows. It checks the merged target and the
 * return value separately, since a merge may report a change while the target stays equal, as with
 * equal lists.
 */
#include "hub/internal/utils/mergemaps.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace hub::utils {
namespace {

using nlohmann::json;

struct MergeCase {
  const char* name;
  const char* target;
  const char* source;
  const char* want;
  bool changed;
};

class MergeMapsTest : public ::testing::TestWithParam<MergeCase> {};

TEST_P(MergeMapsTest, SourceWins) {
  const auto& c = GetParam();
  json target = json::parse(c.target);
  bool changed = MergeMaps(target, json::parse(c.source));
  // Parsed values are compared, so spacing and key order in the table do not matter.
  EXPECT_EQ(target, json::parse(c.want));
  EXPECT_EQ(changed, c.changed);
}

// The lambda names each test after its row, so the names must be unique and made of letters,
// digits or underscores for GoogleTest to accept them.
INSTANTIATE_TEST_SUITE_P(
    Cases, MergeMapsTest,
    ::testing::Values(
        MergeCase{"AddsMissingKey", R"({"a":1})", R"({"b":2})", R"({"a":1,"b":2})", true},
        MergeCase{"MergesObjectsKeyByKey", R"({"o":{"x":1,"y":2}})", R"({"o":{"y":3,"z":4}})",
                  R"({"o":{"x":1,"y":3,"z":4}})", true},
        MergeCase{"ReplacesListsWhole", R"({"l":[1,2,3]})", R"({"l":[9]})", R"({"l":[9]})", true},
        MergeCase{"EqualListStillCountsAsChange", R"({"l":[1]})", R"({"l":[1]})", R"({"l":[1]})", true},
        MergeCase{"EqualScalarIsNoChange", R"({"s":"v","n":1})", R"({"s":"v","n":1})", R"({"s":"v","n":1})",
                  false},
        MergeCase{"KindChangeReplaces", R"({"k":{"a":1}})", R"({"k":"text"})", R"({"k":"text"})", true},
        MergeCase{"NullReplaces", R"({"x":5})", R"({"x":null})", R"({"x":null})", true},
        MergeCase{"EmptySourceKeepsTarget", R"({"a":{"b":[1]}})", R"({})", R"({"a":{"b":[1]}})", false},
        MergeCase{"DeepNoChange", R"({"a":{"b":{"c":1}}})", R"({"a":{"b":{}}})", R"({"a":{"b":{"c":1}}})",
                  false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hub::utils
