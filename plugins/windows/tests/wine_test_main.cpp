// The main of the Win32 layer's tests: Windows Sockets must be started
// before any socket call, as every plug-in does when it loads.
#include <gtest/gtest.h>

#include "plugins/platform/sockets.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!plugins::platform::StartSockets(2, 2)) return 1;
  return RUN_ALL_TESTS();
}
