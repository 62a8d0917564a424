/*
 * Checks the rules that tie a broker connection to the device topics it may use. The first two
 * tests parse UUIDs and turn a connection's identity into an owner text, which must come out equal
 * for equal devices. The others build a scope from an optional identity and an IP address, then
 * put publish topics or subscribe filters to it and compare the answers with a table. The tests
 * share only constants and small helpers, so their order does not matter.
 */
#include "hub/pkg/quarn/broker/device_scope.hpp"

#include <gtest/gtest.h>

#include <string>

namespace hub::quarn::broker {
namespace {

constexpr const char* kX = "0b7c4f0e-5d3a-4c1e-9f2a-6b8d1e2f3a4b";
constexpr const char* kY = "1c8d5a1f-6e4b-4d2f-8a3b-7c9e2f3a4b5c";

// The refused texts are near misses: one digit short, one too many, a wrong separator, a letter
// past f, 32 characters ending in a dash, round brackets for braces, and a misspelt prefix of the
// right length. A parser that went by length alone would take several of them.
TEST(ParseUUIDTest, AcceptsTheUsualFormsInEitherCaseAndNothingElse) {
  auto canonical = ParseUUID(kX);
  ASSERT_TRUE(canonical);
  // Bytes keep the order of the text: the leading "0b" is byte 0 and the closing "4b" is byte 15.
  EXPECT_EQ((*canonical)[0], 0x0b);
  EXPECT_EQ((*canonical)[15], 0x4b);
  for (const char* same :
       {"0B7C4F0E-5D3A-4C1E-9F2A-6B8D1E2F3A4B", "0b7c4f0e5d3a4c1e9f2a6b8d1e2f3a4b",
        "{0b7c4f0e-5d3a-4c1e-9f2a-6b8d1e2f3a4b}", "urn:uuid:0b7c4f0e-5d3a-4C1E-9f2a-6b8d1e2f3a4b"}) {
    // Both sides are optionals, so a form that fails to parse differs from the canonical value and
    // fails here too.
    EXPECT_EQ(ParseUUID(same), canonical) << same;
  }
  for (const char* bad :
       {"", "dev1", "0b7c4f0e-5d3a-4c1e-9f2a-6b8d1e2f3a4", "0b7c4f0e-5d3a-4c1e-9f2a-6b8d1e2f3a4bb",
        "0b7c4f0e+5d3a-4c1e-9f2a-6b8d1e2f3a4b", "0b7c4f0e-5d3a-4c1e-9f2a-6b8d1e2f3a4g",
        "0b7c4f0e5d3a4c1e9f2a6b8d1e2f3a4-", "(0b7c4f0e-5d3a-4c1e-9f2a-6b8d1e2f3a4b)",
        "urn:uuix:0b7c4f0e-5d3a-4c1e-9f2a-6b8d1e2f3a4b"}) {
    EXPECT_FALSE(ParseUUID(bad)) << bad;
  }
}

// Who may take over whose client identifier: equal owners only.
TEST(ConnectionOwnerTest, SameIdentityInAnyUUIDFormAndNothingElse) {
  const auto x = ConnectionOwner(kX);
  EXPECT_EQ(ConnectionOwner(std::nullopt), "");
  // The empty owner is what a connection without an identity gets, so a device's owner must never
  // be empty.
  EXPECT_NE(x, "");
  // Owners are compared as plain strings, so the spelling of the UUID must be gone from the result
  // by then.
  for (const char* same : {"0B7C4F0E-5D3A-4C1E-9F2A-6B8D1E2F3A4B", "0b7c4f0e5d3a4c1e9f2a6b8d1e2f3a4b",
                           "urn:uuid:0b7c4f0e-5d3a-4c1e-9f2a-6b8d1e2f3a4b"}) {
    EXPECT_EQ(ConnectionOwner(same), x) << same;
  }
  // Another device, a text identity, an empty one and no identity all differ.
  const std::string others[] = {ConnectionOwner(kY), ConnectionOwner("dev1"), ConnectionOwner(""),
                                ConnectionOwner(std::nullopt)};
  // Each pair is compared once. The pair of the empty identity and no identity matters most: the
  // latter gives "", so the former must give something else.
  for (size_t i = 0; i < std::size(others); ++i) {
    EXPECT_NE(others[i], x) << i;
    for (size_t j = i + 1; j < std::size(others); ++j) EXPECT_NE(others[i], others[j]) << i << " " << j;
  }
  // A text identity that spells a UUID's bytes is still text.
  auto bytes = *ParseUUID(kX);
  // The argument is a 16-byte string holding the raw UUID value. An owner made of bare bytes for
  // UUIDs and bare text for the rest would confuse the two.
  EXPECT_NE(ConnectionOwner(std::string(bytes.begin(), bytes.end())), x);
}

enum class Who { kDeviceX, kBadIdentity, kLoopback, kRemote };

// Builds the scope for each kind of peer. The bad identity comes from loopback on purpose: once an
// identity is given, the address must not widen the scope. The remote client shares the device's
// address, so only the identity tells those two apart.
DeviceScope ScopeOf(Who who) {
  switch (who) {
    case Who::kDeviceX:
      return DeviceScope::ForConnection(kX, "10.0.0.7");
    case Who::kBadIdentity:
      return DeviceScope::ForConnection("dev1", "127.0.0.1");
    case Who::kLoopback:
      return DeviceScope::ForConnection(std::nullopt, "127.0.0.1");
    case Who::kRemote:
      return DeviceScope::ForConnection(std::nullopt, "10.0.0.7");
  }
  // Each enumerator returns above, so this only gives the function a value on its last path.
  return DeviceScope::None();
}

// One row of a table; topic holds a topic name in the publish test and a filter in the subscribe
// test.
struct Case {
  Who who;
  std::string topic;
  bool allowed;
};

// Joins the parts without checking them, so a wildcard or several levels can be passed as the
// type: "server/extra" gives a topic of five levels.
std::string Dev(const std::string& id, const std::string& type) { return "$vyl/devices/" + id + "/" + type; }

// Only topics with a level after "$vyl/devices" are guarded. "$vyl/devices" has two levels and
// stays open, while "$vyl/devices/" has an empty third level, which is no UUID and is refused. A
// text identity gains nothing from a topic that spells the same text: "dev1" may not publish under
// "dev1".
TEST(DeviceScopeTest, PublishOnlyUnderTheOwnDeviceId) {
  const std::string x = kX;
  const std::string y = kY;
  const Case cases[] = {
      // A device: its own topics, the id in any form a UUID parser takes.
      {Who::kDeviceX, Dev(x, "device"), true},
      {Who::kDeviceX, Dev(x, "status"), true},
      {Who::kDeviceX, Dev("0B7C4F0E-5D3A-4C1E-9F2A-6B8D1E2F3A4B", "telemetry"), true},
      {Who::kDeviceX, Dev("0b7c4f0e5d3a4c1e9f2a6b8d1e2f3a4b", "log"), true},
      {Who::kDeviceX, Dev(x, "server/extra"), true},
      {Who::kDeviceX, "$vyl/devices/" + x, true},
      // Another device's topics, or ids that are no UUID.
      {Who::kDeviceX, Dev(y, "status"), false},
      {Who::kDeviceX, Dev(y, "server"), false},
      {Who::kDeviceX, Dev("dev1", "status"), false},
      {Who::kDeviceX, "$vyl/devices/", false},
      {Who::kDeviceX, "$vyl/devices//status", false},
      // Other topics stay open.
      {Who::kDeviceX, "$vyl/devices", true},
      {Who::kDeviceX, "$vyl/other/" + y + "/status", true},
      {Who::kDeviceX, "a/b", true},
      {Who::kDeviceX, "vyl/devices/" + y + "/status", true},
      {Who::kDeviceX, "$SYS/broker/connection/clients/c1", true},
      // An identity that is no UUID owns no device.
      {Who::kBadIdentity, Dev(x, "status"), false},
      {Who::kBadIdentity, Dev("dev1", "status"), false},
      {Who::kBadIdentity, "a/b", true},
      // The hub's own services on loopback: every device.
      {Who::kLoopback, Dev(x, "server"), true},
      {Who::kLoopback, Dev(y, "server"), true},
      // Plain clients from elsewhere: none.
      {Who::kRemote, Dev(x, "status"), false},
      {Who::kRemote, Dev(y, "server"), false},
      {Who::kRemote, "a/b", true},
      {Who::kRemote, "$vyl/devices", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScopeOf(c.who).MayPublish(c.topic), c.allowed)
        << "who " << static_cast<int>(c.who) << " topic " << c.topic;
  }
}

// A filter is refused when it could match a topic of another device. "$vyl/+/#" is refused because
// "+" can stand for "devices" and "#" for any id, yet "$vyl/+" is too short to reach a device
// topic. "#" passes because a wildcard at the first level does not match topics beginning with
// "$". For shared subscriptions the part after the group decides: "$share/g1/#" passes and
// "$share/g1/$vyl/#" does not. "$share/nogroup" has no such part and is refused.
TEST(DeviceScopeTest, SubscribeOnlyToFiltersThatStayWithinTheOwnDevice) {
  const std::string x = kX;
  const std::string y = kY;
  const Case cases[] = {
      {Who::kDeviceX, Dev(x, "server"), true},
      {Who::kDeviceX, Dev(x, "+"), true},
      {Who::kDeviceX, "$vyl/devices/" + x + "/#", true},
      {Who::kDeviceX, "$vyl/+/" + x + "/server", true},
      {Who::kDeviceX, Dev("0B7C4F0E5D3A4C1E9F2A6B8D1E2F3A4B", "server"), true},
      {Who::kDeviceX, "$share/g1/$vyl/devices/" + x + "/server", true},
      // Wildcards over the device level, or another device.
      {Who::kDeviceX, "$vyl/devices/+/server", false},
      {Who::kDeviceX, "$vyl/devices/#", false},
      {Who::kDeviceX, "$vyl/#", false},
      {Who::kDeviceX, "$vyl/+/#", false},
      {Who::kDeviceX, "$vyl/+/+/status", false},
      {Who::kDeviceX, Dev(y, "server"), false},
      {Who::kDeviceX, "$vyl/+/" + y + "/server", false},
      {Who::kDeviceX, "$vyl/devices/", false},
      {Who::kDeviceX, "$share/g1/$vyl/devices/+/status", false},
      {Who::kDeviceX, "$share/g1/$vyl/#", false},
      {Who::kDeviceX, "$share/nogroup", false},
      // Filters that cannot match a device topic.
      {Who::kDeviceX, "#", true},
      {Who::kDeviceX, "+/devices/+/status", true},
      {Who::kDeviceX, "$vyl", true},
      {Who::kDeviceX, "$vyl/+", true},
      {Who::kDeviceX, "$vyl/devices", true},
      {Who::kDeviceX, "$vyl/other/#", true},
      {Who::kDeviceX, "$SYS/broker/connection/clients/+", true},
      {Who::kDeviceX, "$share/g1/#", true},
      // The hub's services: all; remote plain clients: no device filter at all.
      {Who::kLoopback, "$vyl/devices/+/device", true},
      {Who::kLoopback, "$vyl/#", true},
      {Who::kRemote, "$vyl/devices/+/device", false},
      {Who::kRemote, Dev(x, "server"), false},
      {Who::kRemote, "$vyl/+/+/server", false},
      {Who::kRemote, "$vyl/+", true},
      {Who::kRemote, "a/#", true},
      {Who::kBadIdentity, Dev("dev1", "server"), false},
      {Who::kBadIdentity, "a/#", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScopeOf(c.who).MaySubscribe(c.topic), c.allowed)
        << "who " << static_cast<int>(c.who) << " filter " << c.topic;
  }
}

TEST(DeviceScopeTest, LoopbackIsKnownByAddressInEveryForm) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},        {"127.8.9.10", true}, {"::1", true},
      {"::ffff:127.0.0.1", true}, {"10.0.0.7", false},  {"::2", false},
      {"::ffff:10.0.0.1", false}, {"", false},          {"localhost", false},
      {"128.0.0.1", false},
  };
  for (const auto& [ip, loopback] : cases) {
    // Without an identity the address alone decides, so publishing to some device's topic shows
    // whether it was taken for loopback.
    auto scope = DeviceScope::ForConnection(std::nullopt, ip);
    EXPECT_EQ(scope.MayPublish(Dev(kY, "server")), loopback) << ip;
  }
}

}  // namespace
}  // namespace hub::quarn::broker
