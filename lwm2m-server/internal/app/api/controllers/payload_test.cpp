/*
 * Table-driven checks of the request decoders and the path check: bodies go in as raw text, and
 * the result is compared field by field or by its error text. They pin down how loose the JSON
 * reading is about keys, how strict it is about value types, and the limits on size and nesting
 * that both decoders share. The tests hold no common state and can run in any order.
 */
#include "lwm2m-server/internal/app/api/controllers/payload.hpp"

#include <gtest/gtest.h>

namespace lwm2m::controllers {
namespace {

TEST(RequestPayloadTest, Decoding) {
  // Keys match without regard to case, the last of two equal keys wins and unknown keys are
  // skipped. An absent text field decodes to an empty string and an absent value to JSON null,
  // which dumps as "null".
  struct Case {
    const char* body;
    bool ok;
    const char* action;
    const char* path;
    const char* format;
    const char* value;  // JSON text of "value"
  } cases[] = {
      {R"({"action":"write","path":"/1/0/1","value":300})", true, "write", "/1/0/1", "", "300"},
      {R"({"ACTION":"read","Path":"/3","FORMAT":"opaque"})", true, "read", "/3", "opaque", "null"},
      {R"({"action":"exe","action":"read"})", true, "read", "", "", "null"},
      {R"({"action":"exe","path":"/3/0/4","extra":{"x":1}})", true, "exe", "/3/0/4", "", "null"},
      {R"({"action":"write","value":{"a":[1,2]}})", true, "write", "", "", R"({"a":[1,2]})"},
      {"null", true, "", "", "", "null"},
      {R"({"action":1})", false, "", "", "", ""},
      {R"({"path":["/3"]})", false, "", "", "", ""},
      {R"(["exe"])", false, "", "", "", ""},
      {"", false, "", "", "", ""},
      {"  \n", false, "", "", "", ""},
      {"{", false, "", "", "", ""},
  };
  for (const auto& c : cases) {
    auto p = DecodePayload(c.body);
    ASSERT_EQ(p.has_value(), c.ok) << c.body;
    if (!c.ok) continue;
    EXPECT_EQ(p->action, c.action) << c.body;
    EXPECT_EQ(p->path, c.path) << c.body;
    EXPECT_EQ(p->format, c.format) << c.body;
    EXPECT_EQ(p->value.dump(), c.value) << c.body;
  }
  EXPECT_EQ(DecodePayload("").error(), "EOF");
}

TEST(DeleteDevicesPayloadTest, Decoding) {
  // Accepted ids come back in one form, lower case and without braces, whichever way the client
  // wrote them.
  auto ok = DecodeDeleteDevicesPayload(
      R"({"deviceIdList":["0C9A3C43-5B35-4D55-9FD8-4E6A8A3B8C2D","{1c9a3c43-5b35-4d55-9fd8-4e6a8a3b8c2d}"]})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<std::string>{"0c9a3c43-5b35-4d55-9fd8-4e6a8a3b8c2d",
                                           "1c9a3c43-5b35-4d55-9fd8-4e6a8a3b8c2d"}));
  EXPECT_TRUE(DecodeDeleteDevicesPayload(R"({"deviceIdList":[]})")->empty());
  EXPECT_TRUE(DecodeDeleteDevicesPayload(R"({})")->empty());
  for (const char* bad : {R"({"deviceIdList":["nope"]})", R"({"deviceIdList":[1]})", R"({"deviceIdList":"x"})",
                          R"([])", "", "{"}) {
    EXPECT_FALSE(DecodeDeleteDevicesPayload(bad)) << bad;
  }
}

TEST(RequestBodyBoundsTest, DeepOrLargeBodiesAreRefusedBeforeDecoding) {
  auto nested = [](std::size_t depth) {
    return R"({"action":"write","path":"/1/0/1","value":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  // 127 arrays inside the object: 128 deep, the most a body may nest.
  EXPECT_TRUE(DecodePayload(nested(127)));
  // The text around the padding is 26 + 2 = 28 bytes, so this body ends 12 bytes under the limit.
  std::string padded = R"({"deviceIdList":[],"pad":")" + std::string(kMaxJSONBody - 40, 'x') + "\"}";
  ASSERT_LE(padded.size(), kMaxJSONBody);
  EXPECT_TRUE(DecodeDeleteDevicesPayload(padded));
  struct Case {
    const char* name;
    std::string body;
    const char* error;
  } cases[] = {
      {"129 deep", nested(128), "invalid JSON: nested too deeply"},
      {"a hundred thousand deep", nested(100000), "invalid JSON: nested too deeply"},
      {"past 2 MB", R"({"action":"exe","pad":")" + std::string(kMaxJSONBody, 'x') + "\"}",
       "request body too large"},
  };
  // Both decoders must refuse each body with the same error. At 100000 levels a parser that
  // recursed per level could exhaust its stack, so the depth has to be found out first.
  for (const auto& c : cases) {
    auto p = DecodePayload(c.body);
    ASSERT_FALSE(p) << c.name;
    EXPECT_EQ(p.error(), c.error) << c.name;
    auto ids = DecodeDeleteDevicesPayload(c.body);
    ASSERT_FALSE(ids) << c.name;
    EXPECT_EQ(ids.error(), c.error) << c.name;
  }
}

TEST(PathTest, LwM2MPaths) {
  for (const char* good : {"/5", "/5/0", "/5/0/0", "/19/0/0/0", "/65535/65535"}) EXPECT_TRUE(IsLwM2MPath(good)) << good;
  // 65536 is one past the largest id; /000001 is refused for its form, as its number is in range.
  for (const char* bad : {"", "/", "5/0/0", "/5/", "/5//0", "/5/0/0/0/0", "/65536", "/5/a", "/5/0/0?x", "/../5",
                          "/000001"}) {
    EXPECT_FALSE(IsLwM2MPath(bad)) << bad;
  }
}

}  // namespace
}  // namespace lwm2m::controllers
