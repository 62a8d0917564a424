#include "hub/zorv/device/sdk/schema/record_lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace hub::device::schema {
namespace {

using namespace std::chrono_literals;

// A writer of one device waits for another, whatever form of the id each
// was given.
TEST(RecordLock, WritersOfOneDeviceTakeTurns) {
  const char* id = "6f1c2b3a-4d5e-4f60-8a1b-2c3d4e5f6a7b";
  struct Case {
    const char* other;
    bool waits;
  } cases[] = {{"6F1C2B3A-4D5E-4F60-8A1B-2C3D4E5F6A7B", true},
               {"{6f1c2b3a-4d5e-4f60-8a1b-2c3d4e5f6a7b}", true},
               {"6f1c2b3a4d5e4f608a1b2c3d4e5f6a7b", true}};
  for (const auto& c : cases) {
    auto held = LockDeviceRecord(id);
    std::atomic<bool> done{false};
    std::jthread writer([&] {
      auto lock = LockDeviceRecord(c.other);
      done = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(done.load(), !c.waits) << c.other;
    held.unlock();
    writer.join();
    EXPECT_TRUE(done.load());
  }
}

}  // namespace
}  // namespace hub::device::schema
