/*
 * Pins down the text side of the prax protocol with fixed inputs and exact expected strings:
 * topics are split and built, requests are encoded as JSON and as trace text, times become job
 * identifiers, and device messages are parsed up to the depth limit. The cases use plain values
 * and share no state, so each test stands alone.
 */
#include "hub/zorv/remote/service/prax/protocol.hpp"

#include <gtest/gtest.h>

namespace hub::remote::prax {
namespace {

TEST(PraxTopic, ParseTable) {
  struct Case {
    std::string topic;
    std::optional<std::string> id;
    std::string type;
  } cases[] = {
      {"$vyl/devices/6f1c2b3a-4d5e-4f60-8a1b-2c3d4e5f6a7b/status", "6f1c2b3a-4d5e-4f60-8a1b-2c3d4e5f6a7b",
       "status"},
      {"$vyl/devices/6F1C2B3A-4D5E-4F60-8A1B-2C3D4E5F6A7B/device", "6f1c2b3a-4d5e-4f60-8a1b-2c3d4e5f6a7b",
       "device"},
      {"$vyl/devices/6f1c2b3a-4d5e-4f60-8a1b-2c3d4e5f6a7b/status/extra", std::nullopt, ""},
      {"$vyl/devices/6f1c2b3a-4d5e-4f60-8a1b-2c3d4e5f6a7b", std::nullopt, ""},
      {"$vyl/devices/not-a-uuid/status", std::nullopt, ""},
      {"$vyl/devices//status", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto parts = ParseTopic(c.topic);
    // Stops the test on a mismatch, because the id in the row is dereferenced below whenever the
    // topic parsed.
    ASSERT_EQ(parts.has_value(), c.id.has_value()) << c.topic;
    if (parts) {
      EXPECT_EQ(parts->deviceId, *c.id);
      EXPECT_EQ(parts->type, c.type);
    }
  }
}

TEST(PraxRequest, EncodedInDeclaredOrderWithSortedPayload) {
  PraxRequest reboot{.JobId = "20240131235959", .Action = "reboot", .Method = "post"};
  EXPECT_EQ(Encode(reboot), R"({"jobId":"20240131235959","action":"reboot","method":"post","payload":{}})");
  // A payload set to null must still be written as {}, the same text as the default empty object.
  reboot.Payload = nullptr;
  EXPECT_EQ(Encode(reboot), R"({"jobId":"20240131235959","action":"reboot","method":"post","payload":{}})");
  PraxRequest del{
      .JobId = "1", .Action = "device", .Method = "delete", .Payload = {{"name", "gw1"}, {"enable", true}}};
  EXPECT_EQ(Encode(del),
            R"({"jobId":"1","action":"device","method":"delete","payload":{"enable":true,"name":"gw1"}})");
  EXPECT_EQ(DefaultText(del), "{1 device delete map[enable:true name:gw1]}");
  PraxRequest odd{.JobId = "1", .Action = "device", .Method = "delete", .Payload = {{"name", "a\xff<b>"}}};
  EXPECT_EQ(Encode(odd),
            R"({"jobId":"1","action":"device","method":"delete","payload":{"name":"a\ufffd\u003cb\u003e"}})");
}

TEST(PraxRequest, JobIdIsTheUtcTimeAsFourteenDigits) {
  using namespace std::chrono;
  // The extra 999 ms must be cut off, not rounded: one more second would give 20240201000000.
  EXPECT_EQ(JobId(system_clock::time_point(seconds(1706745599)) + milliseconds(999)), "20240131235959");
  EXPECT_EQ(JobId(system_clock::time_point(seconds(0))), "19700101000000");
}

TEST(PraxTopic, TypesAndTopic) {
  for (auto t : {"server", "device", "status", "telemetry", "log"}) EXPECT_TRUE(IsMessageType(t)) << t;
  for (auto t : {"", "Server", "job", "info"}) EXPECT_FALSE(IsMessageType(t)) << t;
  EXPECT_EQ(Topic("abc", "server"), "$vyl/devices/abc/server");
}

TEST(PraxMessage, ParseSaysWhyAMessageIsNone) {
  auto ok = ParseMessage(R"({"action":"update","payload":{"a":[1]}})");
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["payload"]["a"][0], 1);

  auto broken = ParseMessage("{not json");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "invalid JSON");

  // The limit is inclusive: 513 nested arrays are refused here, and exactly 512 are accepted
  // below.
  std::string deep = std::string(kMaxMessageDepth + 1, '[') + std::string(kMaxMessageDepth + 1, ']');
  auto tooDeep = ParseMessage(deep);
  ASSERT_FALSE(tooDeep);
  EXPECT_EQ(tooDeep.error(), "invalid JSON: nested too deeply");

  std::string deepest = std::string(kMaxMessageDepth, '[') + std::string(kMaxMessageDepth, ']');
  EXPECT_TRUE(ParseMessage(deepest));
}

}  // namespace
}  // namespace hub::remote::prax
