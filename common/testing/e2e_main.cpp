// Entry of every end-to-end test program: each ctest case runs in a network
// namespace of its own before any daemon or client starts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "common/testing/netns.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  bool listing = ::testing::GTEST_FLAG(list_tests);
  if (!listing) {
    if (auto err = common::testing::EnterPrivateNetwork(); !err.empty()) {
      std::fprintf(stderr, "cannot isolate the network for this test: %s\n", err.c_str());
      return 1;
    }
  }
  return RUN_ALL_TESTS();
}
