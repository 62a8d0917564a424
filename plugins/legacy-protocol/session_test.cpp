/*
 * Tests the session table and the mapping of transport codes without a device, as no test gets as
 * far as a dispatch. The table is shared by the whole process, so the fixture resets it before
 * each test and frees the slots afterwards. Slots are given out from 0 upward, which lets the
 * tests predict their handles.
 */
#include "plugins/legacy-protocol/session.hpp"

#include <gtest/gtest.h>

#include "plugins/legacy-protocol/codes.hpp"

namespace plugins::legacy {
namespace {

class LegacySessions : public ::testing::Test {
 protected:
  void SetUp() override { dsc_InitSessionTable(); }
  void TearDown() override {
    for (int i = 0; i < kSessionCount; ++i) dsc_FreeSession(i);
  }
  dsc_device device;
};

TEST_F(LegacySessions, TableHoldsExactly8192Sessions) {
  int handle = 99;
  for (int i = 0; i < kSessionCount; ++i) {
    ASSERT_EQ(dsc_Attach(&device, &handle), kOk);
    ASSERT_EQ(handle, i);
  }
  EXPECT_EQ(dsc_Attach(&device, &handle), kNoFreeSlot);
  EXPECT_EQ(handle, -2);
  // In a full table this makes 4711 the only free slot, so the next attach must return it.
  EXPECT_EQ(dsc_Detach(4711), kOk);
  EXPECT_EQ(dsc_Attach(&device, &handle), kOk);
  EXPECT_EQ(handle, 4711);
}

TEST_F(LegacySessions, ReleasedSlotComesBackWithFiveRetries) {
  int first = -1, second = -1, fresh = -1;
  device.apid = 42;
  ASSERT_EQ(dsc_Attach(&device, &first), kOk);
  EXPECT_EQ(AttachedSession(first)->timing.retries, 15);
  ASSERT_EQ(dsc_SetTimeout(first, 300, 2), kOk);
  ASSERT_EQ(dsc_Detach(first), kOk);
  // This attach reuses slot 0 with the 5 retries left by its release, and the 300 ms set earlier
  // is back at 1000. The one after it gets slot 1, unused since SetUp, and still has 15.
  ASSERT_EQ(dsc_Attach(&device, &second), kOk);
  ASSERT_EQ(dsc_Attach(&device, &fresh), kOk);
  EXPECT_EQ(second, 0);
  EXPECT_EQ(AttachedSession(second)->timing.reply_wait_ms, 1000);
  EXPECT_EQ(AttachedSession(second)->timing.retries, 5);
  EXPECT_EQ(AttachedSession(second)->device->apid, 42u);
  EXPECT_EQ(AttachedSession(fresh)->timing.retries, 15);
  EXPECT_EQ(AttachedSession(fresh)->timing.flash_wait_ms, 60000);
}

TEST_F(LegacySessions, BadHandlesAreRefused) {
  int handle = -1;
  ASSERT_EQ(dsc_Attach(&device, &handle), kOk);
  ASSERT_EQ(dsc_SetTimeout(handle, -1, 3), kOk);
  EXPECT_EQ(AttachedSession(handle)->timing.reply_wait_ms, 1000);
  EXPECT_EQ(AttachedSession(handle)->timing.retries, 3);
  // Only slot 0 is attached: 1 is in range but free, 8192 is one past the end, and the negative
  // numbers must not wrap into the table.
  for (int bad : {-1, 1, kSessionCount, -8192}) {
    EXPECT_EQ(dsc_SetTimeout(bad, 1, 1), kBadArgument) << bad;
    EXPECT_EQ(dsc_SetCallback(bad, nullptr, nullptr), kBadArgument) << bad;
    EXPECT_EQ(dsc_Detach(bad), kBadArgument) << bad;
  }
  EXPECT_EQ(dsc_Attach(nullptr, &handle), kBadArgument);
  EXPECT_EQ(dsc_Attach(&device, nullptr), kBadArgument);
}

TEST_F(LegacySessions, SwapLanExchangesOnlyForLan2Answers) {
  dsc_device d;
  d.lan1_reported = 1, d.lan1_in_use = 2, d.lan2_reported = 3, d.lan2_in_use = 4;
  d.mac1[0] = 0xa, d.mac2[0] = 0xb;
  dsc_device before = d;
  // With LAN bit 1 the record stays as it is. With bit 2 the first call exchanges 1 and 2 with 3
  // and 4, and the second puts them back.
  d.lan_bits = kLanBit1;
  dsc_SwapLan(&d);
  EXPECT_EQ(d.lan1_in_use, 2u);
  d.lan_bits = kLanBit2;
  dsc_SwapLan(&d);
  EXPECT_EQ(d.lan1_reported, 3u);
  EXPECT_EQ(d.lan1_in_use, 4u);
  EXPECT_EQ(d.lan2_in_use, 2u);
  EXPECT_EQ(d.mac1[0], 0xb);
  dsc_SwapLan(&d);
  EXPECT_EQ(d.lan1_in_use, before.lan1_in_use);
  EXPECT_EQ(d.mac1[0], 0xa);
}

TEST(LegacyCodes, TransportCodesMapOntoApiCodes) {
  // Positive results pass through unchanged, while 0 and the negative codes without a counterpart
  // here become -1.
  struct Case {
    int transport, api;
  } cases[] = {{1, 1},     {-11, -2}, {-12, -3}, {-13, -4}, {-14, -5}, {-15, -7}, {-17, -9},
               {-20, -13}, {0, -1},   {-16, -1}, {-19, -1}, {-21, -1}, {7, 7}};
  for (const auto& c : cases) EXPECT_EQ(MapTransportCode(c.transport), c.api) << c.transport;
}

TEST_F(LegacySessions, WriteBeforeLoginIsRefusedForMainSetOnly) {
  int handle = -1;
  ASSERT_EQ(dsc_Attach(&device, &handle), kOk);
  Operation write{OperationKind::kWrite, 9};
  // The new slot has no TCP connection, so the write ends before any dispatch. The slot after it
  // is free and already fails the handle check.
  EXPECT_EQ(RunOperation(handle, write), kNotLoggedIn);
  EXPECT_EQ(RunOperation(handle + 1, write), kBadArgument);
}

}  // namespace
}  // namespace plugins::legacy
