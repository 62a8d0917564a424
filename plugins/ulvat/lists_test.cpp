/*
 * Checks the device lists through their public functions: the found callbacks, the plain adders,
 * removal by MAC and the look-ups. The lists outlive a single test, so the fixture empties them on
 * both sides of every case. The callbacks are expected to give 1 to go on, 2 for a device they
 * refuse and 0 once a list is full, while the adders give the new size or -1 for null.
 */
#include "plugins/ulvat/lists.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "plugins/ulvat/models.hpp"

namespace plugins::ulvat {
namespace {

// Takes its apid and hwid from the first model row, because the found callback refuses a device
// whose model it does not know. Two calls with the same id give the same MAC, which makes them the
// same device to the list.
gateway::dsc_device Legacy(std::uint8_t id, std::uint32_t address) {
  const ModelInfo& m = ModelTable()[0];
  gateway::dsc_device d;
  d.apid = m.apid;
  d.hwid = m.hwid;
  d.address = d.lan1_address = address;
  std::uint8_t mac[6] = {0x00, 0x90, 0xe8, 0xab, 0xcd, id};
  std::memcpy(d.mac, mac, 6);
  std::memcpy(d.lan1_mac, mac, 6);
  return d;
}

secure::sdsc_device Secure(std::uint8_t id, const char* model) {
  secure::sdsc_device d;
  std::snprintf(d.model, sizeof d.model, "%s", model);
  std::uint8_t mac[6] = {0x00, 0x90, 0xe8, 0x5e, 0xc0, id};
  std::memcpy(d.lan1_mac, mac, 6);
  // The LAN2 MAC must differ from LAN1 so that a match can be traced to one port: id 0x1a gives
  // 0x9a here.
  mac[5] = static_cast<std::uint8_t>(id + 0x80);
  std::memcpy(d.lan2_mac, mac, 6);
  d.lan1 = d.lan1_reported = 0x0100000a + id;
  return d;
}

class UlvatLists : public ::testing::Test {
 protected:
  void SetUp() override { ResetLists(); }
  void TearDown() override { ResetLists(); }
};

TEST_F(UlvatLists, SameDeviceIsRecordedOnceAndRefreshed) {
  EXPECT_EQ(on_legacy_device_found(nullptr), 1);
  auto d = Legacy(1, 0x0a00000a);
  EXPECT_EQ(on_legacy_device_found(&d), 1);
  d.address = 0;
  d.lan1_address = 0x0b00000a;
  EXPECT_EQ(on_legacy_device_found(&d), 1);
  ASSERT_EQ(legacy_devices().size(), 1u);
  EXPECT_EQ(legacy_devices()[0].device.address, 0x0a00000au);  // a zero keeps the old one
  EXPECT_EQ(legacy_devices()[0].device.lan1_address, 0x0b00000au);
  // An apid and hwid outside the model table give 2, and the size stays 1, so a refused device
  // leaves no entry.
  auto unknown = Legacy(2, 1);
  unknown.apid = 0x7777;
  unknown.hwid = 0xfffe;
  EXPECT_EQ(on_legacy_device_found(&unknown), 2);
  EXPECT_EQ(legacy_devices().size(), 1u);
}

TEST_F(UlvatLists, SecureDevicesNeedAGatewayModelName) {
  // All three records carry the same MAC, so the two accepted ones share a single entry and the
  // third is turned away by its model name alone.
  for (auto [model, expected] : {std::pair{"Dravel 9000", 1}, {"XRK-1", 1}, {"TS-2150", 2}}) {
    auto d = Secure(3, model);
    EXPECT_EQ(on_secure_device_found(&d), expected) << model;
  }
  // The refresh works field by field: the zero lan1 leaves 0x0100000d in place, while the selector
  // and the IPv6 text replace what was stored.
  auto again = Secure(3, "Dravel 9000");
  again.lan1 = 0;
  again.lan_selector = 2;
  std::snprintf(again.lan1_ipv6, sizeof again.lan1_ipv6, "fe80::1");
  EXPECT_EQ(on_secure_device_found(&again), 1);
  ASSERT_EQ(secure_devices().size(), 1u);
  EXPECT_EQ(secure_devices()[0].record.lan1, 0x0100000au + 3);
  EXPECT_EQ(secure_devices()[0].record.lan_selector, 2);
  EXPECT_STREQ(secure_devices()[0].record.lan1_ipv6, "fe80::1");
}

TEST_F(UlvatLists, FullListsStopTheSearch) {
  for (int i = 0; i < 512; ++i) {
    auto d = Legacy(0, 1);
    // Spreading the counter over two bytes keeps all 512 legacy MACs distinct; the last one, 511,
    // ends in 01 FF.
    d.mac[4] = static_cast<std::uint8_t>(i >> 8);
    d.mac[5] = static_cast<std::uint8_t>(i);
    add_legacy_device(&d);
    auto s = Secure(0, "RK");
    add_secure_device(&s);
  }
  auto d = Legacy(0xee, 1);
  EXPECT_EQ(on_legacy_device_found(&d), 0);
  auto s = Secure(0xee, "RK");
  EXPECT_EQ(on_secure_device_found(&s), 0);
  EXPECT_EQ(add_legacy_device(nullptr), -1);
  EXPECT_EQ(add_secure_device(nullptr), -1);
  // The limit binds the found callback only: the plain adder still appends and returns the new
  // size, 513.
  EXPECT_EQ(add_legacy_device(&d), 513);
}

TEST_F(UlvatLists, RemovalByMacIsCaseSensitive) {
  auto a = Legacy(0x1a, 1), b = Legacy(0x2b, 2);
  add_legacy_device(&a);
  add_legacy_device(&b);
  auto s1 = Secure(0x1a, "RK"), s2 = Secure(0x1a, "RK"), s3 = Secure(0x10, "RK");
  // The second secure entry matches by its LAN2 MAC.
  std::memcpy(s2.lan1_mac, s3.lan1_mac, 6);
  // Only s2 now carries a's MAC, and only on LAN2. Removing it must leave s1 and s3, in that
  // order.
  std::memcpy(s2.lan2_mac, a.mac, 6);
  add_secure_device(&s1);
  add_secure_device(&s2);
  add_secure_device(&s3);
  RemoveByMac("0090e8abcd1a");
  EXPECT_EQ(legacy_devices().size(), 2u);
  EXPECT_EQ(secure_devices().size(), 3u);
  EXPECT_NE(find_device_by_mac("0090e8abcd1a"), nullptr);  // look-ups take either case
  RemoveByMac("0090E8ABCD1A");
  ASSERT_EQ(legacy_devices().size(), 1u);
  EXPECT_EQ(legacy_devices()[0].device.mac[5], 0x2b);
  ASSERT_EQ(secure_devices().size(), 2u);
  EXPECT_EQ(secure_devices()[0].record.lan1_mac[5], 0x1a);
  EXPECT_EQ(secure_devices()[0].record.lan1_mac[4], 0xc0);
  RemoveByMac(nullptr);
  EXPECT_EQ(find_device_by_mac("0090E8ABCD1A"), nullptr);
  // Ten digits are too few and Z is not hexadecimal, so neither text can name a device.
  EXPECT_EQ(find_device_by_mac("0090E8ABCD"), nullptr);
  EXPECT_EQ(find_device_by_mac("0090E8ABCDZB"), nullptr);
  EXPECT_NE(find_secure_device_by_mac("0090e85ec010"), nullptr);
}

}  // namespace
}  // namespace plugins::ulvat
