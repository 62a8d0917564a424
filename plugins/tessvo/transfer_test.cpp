/*
 * Checks the phase texts and the upgrade wait limit, the two parts of the transfer code that need
 * no device, against tables of inputs and results.
 */
#include "plugins/tessvo/transfer.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace plugins::tessvo {
namespace {

TEST(TessvoTransferTexts, PhaseTextsAndNothingOutsideTheTable) {
  struct Case {
    int phase;
    const char* text;
  };
  // Tries both edges of the table: 49 is the last phase with a text and 50 the first without.
  for (const Case& c : {Case{10, "Connect"}, Case{19, "Connect"}, Case{20, "Sent data"}, Case{30, "Update"},
                        Case{40, "Write Finish"}, Case{49, "Write Finish"}, Case{0, ""}, Case{5, ""},
                        Case{-10, ""}, Case{50, ""}, Case{1000, ""}}) {
    EXPECT_STREQ(PhaseText(c.phase), c.text) << c.phase;
  }
}

TEST(TessvoTransferTexts, UpgradeWaitIsBounded) {
  struct Case {
    const char* setting;
    int seconds;
  };
  // The variable belongs to the whole process, so each case sets or removes it before the call,
  // and the test removes it at the end.
  for (const Case& c : {Case{nullptr, 300}, Case{"", 300}, Case{"0", 0}, Case{"45", 45}, Case{"-3", 300},
                        Case{"12s", 300}, Case{"999999999", 86400}}) {
    if (c.setting) {
      ::setenv("TESSVO_UPGRADE_WAIT_LIMIT", c.setting, 1);
    } else {
      ::unsetenv("TESSVO_UPGRADE_WAIT_LIMIT");
    }
    EXPECT_EQ(UpgradeWaitLimitSeconds(), c.seconds) << (c.setting ? c.setting : "unset");
  }
  ::unsetenv("TESSVO_UPGRADE_WAIT_LIMIT");
}

}  // namespace
}  // namespace plugins::tessvo
