/*
 * Pins down the text forms, limits and edge cases of the id, time and JSON helpers. Most tests
 * walk a table of inputs and print the failing one with the expectation, so a broken row can be
 * told from its neighbours. Each test builds its own values, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "ownerset/pkg/model/json.hpp"
#include "ownerset/pkg/model/time.hpp"
#include "ownerset/pkg/model/uuid.hpp"

namespace ownerset::model {
namespace {

using namespace std::chrono;

TEST(Uuid, ParsesAndWritesTheCanonicalForm) {
  auto id = Uuid::Parse("0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->String(), "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9");
  EXPECT_TRUE(Uuid().IsNil());
  EXPECT_EQ(Uuid().String(), "00000000-0000-0000-0000-000000000000");
  // Only the entries with a "g" and with an underscore have the required 36 characters and so
  // reach the shared reader; the others fail on length alone.
  for (const char* bad : {"", "0f1e2d3c4b5a49788695a4b3c2d1e0f9", "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f",
                          "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0fg", "{0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9}",
                          "0f1e2d3c-4b5a-4978-8695_a4b3c2d1e0f9"}) {
    EXPECT_FALSE(Uuid::Parse(bad)) << bad;
  }
}

TEST(Uuid, NewRandomIsVersionFourAndFresh) {
  Uuid a = Uuid::NewRandom(), b = Uuid::NewRandom();
  EXPECT_NE(a, b);
  // The high half of byte 6 holds the version, and the top two bits of byte 8 hold the variant,
  // binary 10.
  EXPECT_EQ(a.Bytes()[6] >> 4, 4);
  EXPECT_EQ(a.Bytes()[8] & 0xC0, 0x80);
}

TEST(Time, ZeroTimeForms) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.Rfc3339(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.Rfc3339Nano(), "0001-01-01T00:00:00Z");
  // Storage text spells a zero offset as +00:00, where the other two forms use Z.
  EXPECT_EQ(zero.StorageText(), "0001-01-01 00:00:00+00:00");
}

TEST(Time, ParsesAndWritesEachForm) {
  struct Case {
    std::string rfc3339;
    std::string rfc3339Out;  // whole seconds
    std::string nanoOut;
    std::string storageOut;
  } cases[] = {
      {"2024-03-05T07:08:09Z", "2024-03-05T07:08:09Z", "2024-03-05T07:08:09Z", "2024-03-05 07:08:09+00:00"},
      {"2024-03-05T07:08:09.5Z", "2024-03-05T07:08:09Z", "2024-03-05T07:08:09.5Z",
       "2024-03-05 07:08:09.5+00:00"},
      {"2024-03-05T07:08:09.123456789+02:00", "2024-03-05T07:08:09+02:00",
       "2024-03-05T07:08:09.123456789+02:00", "2024-03-05 07:08:09.123456789+02:00"},
      {"2024-02-29T23:59:59.120-05:30", "2024-02-29T23:59:59-05:30", "2024-02-29T23:59:59.12-05:30",
       "2024-02-29 23:59:59.12-05:30"},
  };
  for (const auto& c : cases) {
    auto t = Time::ParseRfc3339(c.rfc3339);
    ASSERT_TRUE(t) << c.rfc3339;
    EXPECT_EQ(t->Rfc3339(), c.rfc3339Out);
    EXPECT_EQ(t->Rfc3339Nano(), c.nanoOut);
    EXPECT_EQ(t->StorageText(), c.storageOut);
    auto back = Time::ParseStorage(c.storageOut);
    ASSERT_TRUE(back) << c.storageOut;
    EXPECT_EQ(*back, *t);
    // Equality ignores the offset, so the text is compared as well to show that the offset
    // survived the round trip.
    EXPECT_EQ(back->StorageText(), c.storageOut);
  }
  // The same instant written with another offset compares equal.
  EXPECT_EQ(*Time::ParseRfc3339("2024-01-01T02:00:00+02:00"), *Time::ParseRfc3339("2024-01-01T00:00:00Z"));
}

// Each entry breaks one rule of the layout, such as a lower-case letter, an offset without its
// colon, a point with no digits, ten fraction digits, a field out of range or a trailing blank.
TEST(Time, RejectsOtherLayouts) {
  for (const char* bad :
       {"", "2024-03-05", "2024-03-05 07:08:09Z", "2024-03-05t07:08:09Z", "2024-03-05T07:08:09",
        "2024-03-05T07:08:09z", "2024-03-05T07:08:09+0200", "2024-03-05T07:08:09.Z",
        "2024-03-05T07:08:09.1234567891Z", "2024-02-30T00:00:00Z", "2024-13-01T00:00:00Z",
        "2024-01-01T24:00:00Z", "2024-01-01T00:60:00Z", "2024-01-01T00:00:60Z", "2024-01-01T00:00:00+24:00",
        "2024-01-01T00:00:00Z ", "24-01-01T00:00:00Z"}) {
    EXPECT_FALSE(Time::ParseRfc3339(bad)) << bad;
  }
  // The storage form insists on the blank separator, and it needs a zone just as the other form
  // does.
  EXPECT_FALSE(Time::ParseStorage("2024-03-05T07:08:09Z"));
  EXPECT_FALSE(Time::ParseStorage("2024-03-05 07:08:09"));
}

TEST(Time, MillisecondsAndSpans) {
  Time t = Time::FromUnixMilli(1'700'000'000'123);
  EXPECT_EQ(t.UnixMilli(), 1'700'000'000'123);
  EXPECT_EQ(t.Rfc3339Nano(), "2023-11-14T22:13:20.123Z");
  // One millisecond before the epoch must borrow from the previous second instead of giving a
  // negative fraction.
  EXPECT_EQ(Time::FromUnixMilli(-1).Rfc3339Nano(), "1969-12-31T23:59:59.999Z");
  struct Case {
    std::string from, to;
    std::int64_t seconds;
  } cases[] = {
      {"2024-01-01T00:00:00Z", "2024-01-01T00:01:30.9Z", 90},
      {"2024-01-01T00:00:00.5Z", "2024-01-01T00:00:01.4Z", 0},
      {"2024-01-01T00:01:30.9Z", "2024-01-01T00:00:00Z", -90},
      {"0001-01-01T00:00:00Z", "2024-01-01T00:00:00Z", 63839664000},
  };
  // Fractions are cut toward zero in both directions, so 90.9 seconds backwards is -90, not -91.
  // The last row spans about 6.4e19 nanoseconds, more than a signed 64-bit count can hold.
  for (const auto& c : cases) {
    EXPECT_EQ(WholeSecondsBetween(*Time::ParseRfc3339(c.from), *Time::ParseRfc3339(c.to)), c.seconds)
        << c.from << " -> " << c.to;
  }
}

// A path is split at its dots, so a key with slashes can be reached, but the key "a.b" cannot, and
// arrays are not indexed. A JSON null is present and reads as "null", while a missing value is a
// null pointer that both converters accept, giving empty text and 0. Integers drop the fraction,
// also from numeric text.
TEST(Json, DottedPathsAndTextForms) {
  Json doc = Json::parse(R"({"data":{"/4/0/4/0":"10.0.0.1","n":12,"f":1.5,"b":true,"z":null,
                               "o":{"k":"v"},"a":[1,"x"],"s":"42","sf":"7.9","bad":"x1"},"a.b":{"c":1}})");
  struct Case {
    std::string path;
    bool present;
    std::string text;
    std::int64_t integer;
  } cases[] = {
      {"data./4/0/4/0", true, "10.0.0.1", 0},
      {"data.n", true, "12", 12},
      {"data.f", true, "1.5", 1},
      {"data.b", true, "true", 1},
      {"data.z", true, "null", 0},
      {"data.o", true, R"({"k":"v"})", 0},
      {"data.o.k", true, "v", 0},
      {"data.a", true, R"([1,"x"])", 0},
      {"data.a.0", false, "", 0},
      {"data.s", true, "42", 42},
      {"data.sf", true, "7.9", 7},
      {"data.bad", true, "x1", 0},
      {"data.missing", false, "", 0},
      {"data.n.deeper", false, "", 0},
      {"a.b.c", false, "", 0},
  };
  for (const auto& c : cases) {
    const Json* v = Lookup(doc, c.path);
    EXPECT_EQ(v != nullptr, c.present) << c.path;
    EXPECT_EQ(AsText(v), c.text) << c.path;
    EXPECT_EQ(AsInt(v), c.integer) << c.path;
  }
}

TEST(Json, ParseJsonRejectsEmptyAndBrokenText) {
  EXPECT_FALSE(ParseJson(""));
  EXPECT_FALSE(ParseJson("{"));
  EXPECT_FALSE(ParseJson("{} x"));
  // The text "null" is a successful parse holding a null value, unlike the failures above; the
  // assertion guards the dereference that follows.
  ASSERT_TRUE(ParseJson("null"));
  EXPECT_TRUE(ParseJson("null")->is_null());
}

}  // namespace
}  // namespace ownerset::model
