/*
 * Compares the escaped text with exact expected strings, for whole texts and for fixed-size
 * fields.
 */
#include "plugins/platform/cdata.hpp"

#include <gtest/gtest.h>

namespace plugins::platform {
namespace {

TEST(Cdata, EndMarkersAreSplitAcrossSections) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"plain ]] > text", "plain ]] > text"},
      {"]]>", "]]]]><![CDATA[>"},
      {"a]]>b]]>", "a]]]]><![CDATA[>b]]]]><![CDATA[>"},
      {"]]]>", "]]]]]><![CDATA[>"},
  };
  for (const auto& c : cases) EXPECT_EQ(CdataText(c.in), c.out) << c.in;
}

TEST(Cdata, FixedFieldStopsAtItsEnd) {
  // There is no terminator: size 3 hides the final character, so nothing is split, while size 4
  // completes the marker.
  const char field[4] = {'a', ']', ']', '>'};
  EXPECT_EQ(CdataText(field, 3), "a]]");
  EXPECT_EQ(CdataText(field, sizeof field), "a]]]]><![CDATA[>");
  EXPECT_EQ(CdataText(nullptr, 8), "");
}

}  // namespace
}  // namespace plugins::platform
