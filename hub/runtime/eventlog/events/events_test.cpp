/*
 * Pins down the event catalogue, the message templates, the filter match and the JSON forms of
 * logs, post contexts and profiles. Many of the JSON checks compare whole strings, so key order,
 * escaping and error wording cannot change without a failure here. Each test builds its own values
 * and runs alone. Only the time test touches process state, the TZ variable, and it restores that
 * before its last checks.
 */
#include "hub/runtime/eventlog/events/events.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <nlohmann/json.hpp>

#include "common/json/encode.hpp"

namespace hub::eventlog::events {
namespace {

using namespace std::chrono;
using ::testing::HasSubstr;

TEST(CatalogueTest, HoldsTheBuiltInEntries) {
  Catalogue catalogue;
  auto entries = catalogue.Entries();
  // 103 fits 11 codes from 10001 to 10011 plus 92 from 3010001 to 3010092. The two codes expected
  // to be absent lie just past the end of each run.
  ASSERT_EQ(entries.size(), 103u);
  EXPECT_EQ(entries.front().first, 10001);
  EXPECT_EQ(entries.back().first, 3010092);
  EXPECT_EQ(catalogue.Find(10004)->MessageF, "Account %v be created.");
  EXPECT_EQ(catalogue.Find(10009)->Severity, "critical");
  EXPECT_EQ(catalogue.Find(10010)->Severity, "critical");
  EXPECT_EQ(catalogue.Find(3010057)->Severity, "warning");
  EXPECT_EQ(catalogue.Find(3010056)->Severity, "inform");
  EXPECT_EQ(catalogue.Find(3010001)->MessageF, "A trap is received: %v%v.");
  EXPECT_EQ(catalogue.Find(3010092)->MessageF, "Generated when swift mode status change.");
  // The double spaces belong to the stored text, here and in 3010060; tidying them up in the
  // catalogue breaks these checks.
  EXPECT_THAT(catalogue.Find(3010056)->MessageF,
              HasSubstr("Blocking state.  The trap is not sent if a newRoot trap is sent for the same "
                        "transition.  Implementation"));
  EXPECT_THAT(catalogue.Find(3010060)->MessageF, HasSubstr("when current  allowance"));
  EXPECT_FALSE(catalogue.Find(10012).has_value());
  EXPECT_FALSE(catalogue.Find(3010093).has_value());

  int withMarkers = 0;
  for (const auto& [code, item] : entries) {
    if (CountMarkers(item.MessageF) > 0) ++withMarkers;
    if (code >= 3010001) {
      // Two codes of this range take two values and five take one; the rest must have no marker,
      // so a new marker in any of them shows up with its code.
      size_t want =
          (code == 3010001 || code == 3010014)                                                            ? 2
          : (code == 3010002 || code == 3010003 || code == 3010007 || code == 3010008 || code == 3010041) ? 1
                                                                                                          : 0;
      EXPECT_EQ(CountMarkers(item.MessageF), want) << code;
    }
  }
  // The 7 are the codes with a nonzero count above (2 + 5), which leaves 10 entries below 3010001
  // that carry at least one marker.
  EXPECT_EQ(withMarkers, 10 + 7);
}

TEST(CatalogueTest, AddsAllOrNothing) {
  Catalogue catalogue;
  // The new code comes first and the taken one second, so an insert that went entry by entry would
  // leave 90001 behind. The error is the code that clashed.
  auto refused = catalogue.AddAll({{90001, {"warning", ""}}, {10001, {"inform", ""}}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), 10001);
  EXPECT_FALSE(catalogue.Find(90001).has_value());
  // The severity is not checked against a known set: "bogus" is stored as given. The size after
  // this is 103 + 2, so the refused call added nothing.
  ASSERT_TRUE(catalogue.AddAll({{90001, {"bogus", ""}}, {90002, {"inform", ""}}}));
  EXPECT_EQ(catalogue.Find(90001)->Severity, "bogus");
  EXPECT_EQ(catalogue.Entries().size(), 105u);
}

TEST(TemplateTest, FillsMarkersInOrder) {
  EXPECT_EQ(FillTemplate("A trap is received: %v%v.", {"a", "b"}), "A trap is received: ab.");
  EXPECT_EQ(FillTemplate("Login fail.", {}), "Login fail.");
  // A value that itself reads "%v" must come out as plain text.
  EXPECT_EQ(FillTemplate("Role %v be created.", {"%v"}), "Role %v be created.");
  // Only "%v" counts as a marker, not other percent signs or printf forms.
  EXPECT_EQ(CountMarkers("100% %d %s"), 0u);
}

TEST(MatchTest, SourcesSeveritiesAndMessagesOnly) {
  Log log{.Message = "Account bob be created.", .Severity = "inform", .Code = 10004, .Source = "auth"};
  EXPECT_TRUE(Match({}, log));
  // An empty message text is found in every message, so it filters nothing out.
  EXPECT_TRUE(Match({.Messages = {""}}, log));
  // Names and categories that have nothing to do with the log still match: these two lists do not
  // narrow the result.
  EXPECT_TRUE(Match({.Names = {1}, .Categories = {20000}}, log));
  EXPECT_TRUE(Match({.Sources = {"x", "auth"}}, log));
  EXPECT_FALSE(Match({.Sources = {"Auth"}}, log));
  EXPECT_FALSE(Match({.Severities = {"critical"}}, log));
  // One hit within a list is enough: "inform" and "bob" match although "critical" and "nope" do
  // not. Case counts, as the "Auth" and "Bob" checks show.
  EXPECT_TRUE(Match({.Severities = {"critical", "inform"}, .Messages = {"nope", "bob"}}, log));
  EXPECT_FALSE(Match({.Messages = {"Bob"}}, log));
}

TEST(JsonTest, PostContextRoundTrips) {
  PostContext post{.Code = 10004, .Source = "auth", .SourceIP = "10.0.0.1", .Variables = {{"bob"}}};
  std::string text = EncodePostContext(post);
  EXPECT_EQ(text, R"({"code":10004,"source":"auth","sourceIp":"10.0.0.1","variables":["bob"]})");
  EXPECT_EQ(DecodePostContext(text).value(), post);
  // An unset list is written as null and an empty one as [], so a reader can tell the two apart.
  EXPECT_EQ(EncodePostContext({.Code = 10009}),
            R"({"code":10009,"source":"","sourceIp":"","variables":null})");
  EXPECT_EQ(EncodePostContext({.Code = 1, .Variables = std::vector<std::string>{}}),
            R"({"code":1,"source":"","sourceIp":"","variables":[]})");
}

TEST(JsonTest, BadPostContextsAreRefused) {
  EXPECT_EQ(DecodePostContext("{").error(), "invalid character in JSON text");
  EXPECT_EQ(DecodePostContext("[]").error(), "json: cannot unmarshal array into an object");
  EXPECT_EQ(DecodePostContext(R"({"code":"1"})").error(),
            "json: cannot unmarshal string into field code of type int");
  EXPECT_EQ(DecodePostContext(R"({"code":1.5})").error(),
            "json: cannot unmarshal number into field code of type int");
  // This is 2^64 - 1, which fits an unsigned 64-bit integer but not a signed one; it must be
  // refused rather than wrap to -1.
  EXPECT_EQ(DecodePostContext(R"({"code":18446744073709551615})").error(),
            "json: cannot unmarshal number into field code of type int");
  // A bad element is reported with the element type, a bad list with the list type.
  EXPECT_EQ(DecodePostContext(R"({"code":1,"variables":[1]})").error(),
            "json: cannot unmarshal number into field variables of type string");
  EXPECT_EQ(DecodePostContext(R"({"code":1,"variables":"a"})").error(),
            "json: cannot unmarshal string into field variables of type []string");
  // Unknown keys are passed over, so a sender may add fields.
  EXPECT_EQ(DecodePostContext(R"({"code":7,"extra":true})").value().Code, 7);
}

TEST(JsonTest, LogKeysInOrderAndTimeInUtcOrLocal) {
  // The 120 ms must appear as ".12": trailing zeros of the fraction are cut.
  Log log{.ID = 3,
          .Timestamp = sys_days{2024y / 3 / 5} + 7h + 15min + 9s + 120ms,
          .Message = "a <b> & c",
          .Severity = "inform",
          .Code = 10004,
          .Source = "s",
          .SourceIP = "ip",
          .Variables = {{"b"}}};
  EXPECT_EQ(EncodeLog(log),
            R"({"id":3,"timestamp":"2024-03-05T07:15:09.12Z","message":"a \u003cb\u003e \u0026 c",)"
            R"("severity":"inform","code":10004,"source":"s","sourceIp":"ip","variables":["b"]})");
  // A zero ID and an unset timestamp leave their keys out; the other fields are written even when
  // empty.
  EXPECT_EQ(EncodeLog({.Message = "m"}),
            R"({"message":"m","severity":"","code":0,"source":"","sourceIp":"","variables":null})");

  const char* old = ::getenv("TZ");
  // Copied now, because the setenv below may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  ::setenv("TZ", "CET-1", 1);
  ::tzset();
  // In POSIX notation "CET-1" lies one hour east of UTC, so 07:15:09 becomes 08:15:09 with the
  // offset +01:00.
  log.LocalZone = true;
  EXPECT_THAT(EncodeLog(log), HasSubstr(R"("timestamp":"2024-03-05T08:15:09.12+01:00")"));
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();

  // LocalZone is still set here, so the text carries the offset of the restored zone; the decoded
  // instant must be the same whatever that offset is.
  auto back = DecodeLog(EncodeLog(log));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->Timestamp, log.Timestamp);
  EXPECT_EQ(back->Variables, log.Variables);
  EXPECT_FALSE(DecodeLog(R"({"timestamp":"yesterday"})"));
}

TEST(JsonTest, LogTextsAreEscapedAsTheGeneralEncoderDoes) {
  // Plain texts and every kind the general encoder treats specially.
  const std::vector<std::string> texts = {
      "",
      "plain text 0-9 ~!@#$%^*()_+{}|:?",
      "quote \" and back\\slash",
      "tab\tline\nfeed\rreturn",
      std::string("nul\0ctl\x01\x1f", 9),
      "del \x7f",
      "a < b",
      "a > b",
      "a & b",
      "caf\xc3\xa9 \xe2\x82\xac",
      "line\xe2\x80\xa8para\xe2\x80\xa9",
      "bad \xff\xc3 utf-8",
      "\xf0\x9f\x98\x80",
  };
  for (const std::string& text : texts) {
    // ID is set and Timestamp is not, so the expected object has an "id" but no "timestamp".
    Log log{.ID = 1,
            .Message = text,
            .Severity = text,
            .Source = text,
            .SourceIP = text,
            .Variables = std::vector<std::string>{text, "x"}};
    // The ordered type keeps keys as inserted; the plain nlohmann::json sorts them and the texts
    // would differ.
    nlohmann::ordered_json want = nlohmann::ordered_json::object();
    want["id"] = 1;
    want["message"] = text;
    want["severity"] = text;
    want["code"] = 0;
    want["source"] = text;
    want["sourceIp"] = text;
    want["variables"] = nlohmann::ordered_json::array({text, "x"});
    EXPECT_EQ(EncodeLog(log), common::json::Encode(want)) << text;
  }
}

TEST(JsonTest, ProfilesFromTheBus) {
  auto items = DecodeProfiles(R"({"90001":{"severity":"warning","message":"ignored"},"90002":{}})");
  ASSERT_TRUE(items) << items.error();
  // Only the severity is taken from the bus; the message sent along is dropped, and a missing
  // severity becomes an empty one.
  EXPECT_EQ(items->at(90001), (ProfileItem{"warning", ""}));
  EXPECT_EQ(items->at(90002), (ProfileItem{"", ""}));
  // Keys must be numeric codes, and each value an object whose severity, if present, is a string.
  EXPECT_FALSE(DecodeProfiles(R"({"x1":{}})"));
  EXPECT_FALSE(DecodeProfiles(R"({"1":{"severity":1}})"));
  EXPECT_FALSE(DecodeProfiles(R"({"1":"inform"})"));
}

}  // namespace
}  // namespace hub::eventlog::events
