/*
 * Checks that ParseEnable matches its six spellings exactly: mixed case such as "tRUE" or a
 * trailing space reads as off.
 */
#include "lwm2m-server/internal/app/pic/pic.hpp"

#include <gtest/gtest.h>

namespace lwm2m::pic {
namespace {

TEST(PicSettingsTest, EnableTexts) {
  for (const char* on : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(ParseEnable(on)) << on;
  for (const char* off : {"", "0", "yes", "on", "tRUE", "true ", "y"}) EXPECT_FALSE(ParseEnable(off)) << off;
}

}  // namespace
}  // namespace lwm2m::pic
