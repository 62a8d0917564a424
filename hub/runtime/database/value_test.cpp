/*
 * Checks the text forms that values take on their way to and from the database, and the guards
 * around generated SQL. The time tests build their expected values from calendar fields and
 * compare them with what the formatters and the parser give. The codec tests decode engine text
 * into typed variables and check both the values and the exact error texts. The rest covers
 * identifier checks, placeholder rewriting and the JSON form of the database info record. No test
 * depends on another or needs an open database.
 */
#include "hub/runtime/database/value.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "hub/runtime/database/database.hpp"
#include "hub/runtime/database/orm.hpp"

namespace hub::database {
namespace {

using namespace std::chrono;

// Builds a UTC time from calendar fields, with frac as the part below one second. It goes through
// the calendar types directly, so expected values do not depend on the parser under test.
TimePoint At(int y, unsigned mo, unsigned d, int h, int mi, int s, nanoseconds frac = {}) {
  return time_point_cast<TimePoint::duration>(sys_days(year_month_day{year{y}, month{mo}, day{d}}) +
                                              hours(h) + minutes(mi) + seconds(s) + frac);
}

TEST(TimeText, IsFixedWidthUtcToTheMicrosecondSoThatTextOrderIsTimeOrder) {
  EXPECT_EQ(FormatTime(At(2024, 1, 31, 23, 59, 59, nanoseconds(123456789))), "2024-01-31T23:59:59.123456Z");
  EXPECT_EQ(FormatTime(At(2024, 1, 31, 23, 59, 59)), "2024-01-31T23:59:59.000000Z");
  // The fixed fraction is what makes this hold: without it, 59Z would sort after 59.0005Z, because
  // a dot comes before Z.
  EXPECT_LT(FormatTime(At(2024, 1, 31, 23, 59, 59)),
            FormatTime(At(2024, 1, 31, 23, 59, 59, microseconds(500))));
  EXPECT_EQ(FormatTime(TimePoint{}), "1970-01-01T00:00:00.000000Z");
}

TEST(TimeText, YearsTheClockCannotHoldAreRefused) {
  // A signed 64-bit count of nanoseconds from 1970 ends in April 2262 and begins in September
  // 1677, so the last two texts lie just outside it.
  for (const char* text : {"4048-01-31T23:59:59Z", "9999-12-31T23:59:59.999999999Z", "0001-01-01T00:00:00Z",
                           "2262-12-31T00:00:00Z", "1677-01-01T00:00:00Z"}) {
    auto got = ParseTime(text);
    // Must stop the test on failure, since error() may only be read when no value is held.
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error(), std::string("cannot parse \"") + text + "\" as a time");
  }
  // The first days of the outermost years that still fit, to show the range check does not refuse
  // too much.
  EXPECT_EQ(ParseTime("2262-01-01T00:00:00Z").value(), At(2262, 1, 1, 0, 0, 0));
  EXPECT_EQ(ParseTime("1678-01-01T00:00:00Z").value(), At(1678, 1, 1, 0, 0, 0));
}

TEST(TimeText, ReadsTheFormsEnginesWrite) {
  // Most cases name the same instant in different ways. For instance, 05:29:59 on 1 February at
  // +05:30 is 330 minutes ahead of UTC, which gives 23:59:59 on 31 January.
  struct Case {
    const char* text;
    TimePoint want;
  } cases[] = {
      {"2024-01-31T23:59:59.123456Z", At(2024, 1, 31, 23, 59, 59, microseconds(123456))},
      {"2024-01-31 23:59:59.123457+00", At(2024, 1, 31, 23, 59, 59, microseconds(123457))},
      {"2024-02-01 05:29:59+05:30", At(2024, 1, 31, 23, 59, 59)},
      {"2024-01-31T18:59:59-0500", At(2024, 1, 31, 23, 59, 59)},
      {"2024-01-31 23:59:59", At(2024, 1, 31, 23, 59, 59)},
      {"2024-01-31", At(2024, 1, 31, 0, 0, 0)},
      {"2024-01-31T23:59:59.1Z", At(2024, 1, 31, 23, 59, 59, milliseconds(100))},
  };
  for (const auto& c : cases) {
    auto got = ParseTime(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // Each text breaks one rule: month and offset hour need two digits, the day must exist, a time
  // needs its seconds, and a dot needs a digit after it.
  for (const char* bad :
       {"", "2024-1-31", "2024-02-30", "2024-01-31X", "2024-01-31T25:00:00Z", "2024-01-31T23:59",
        "2024-01-31T23:59:59.Z", "2024-01-31T23:59:59+5", "yesterday"}) {
    EXPECT_FALSE(ParseTime(bad).has_value()) << bad;
  }
}

TEST(TimeText, RFC3339ShowsTheFractionOnlyWhenItIsNotZero) {
  EXPECT_EQ(FormatRFC3339Nano(At(2024, 1, 31, 23, 59, 59)), "2024-01-31T23:59:59Z");
  EXPECT_EQ(FormatRFC3339Nano(At(2024, 1, 31, 23, 59, 59, milliseconds(120))), "2024-01-31T23:59:59.12Z");
}

TEST(Codecs, ReadBackWhatEitherEngineHandsOver) {
  bool b = false;
  // TRUE matches because case is ignored; 2 matches no word and is true as a nonzero integer.
  for (const char* yes : {"1", "t", "true", "TRUE", "2"}) {
    ASSERT_TRUE(ColumnCodec<bool>::Decode(std::string(yes), b).has_value()) << yes;
    EXPECT_TRUE(b) << yes;
  }
  for (const char* no : {"0", "f", "false"}) {
    ASSERT_TRUE(ColumnCodec<bool>::Decode(std::string(no), b).has_value()) << no;
    EXPECT_FALSE(b) << no;
  }
  EXPECT_FALSE(ColumnCodec<bool>::Decode(std::string("maybe"), b).has_value());

  int64_t big = 0;
  // The largest int64_t must come back exact, which a detour through double would not allow.
  ASSERT_TRUE(ColumnCodec<int64_t>::Decode(std::string("9223372036854775807"), big).has_value());
  EXPECT_EQ(big, INT64_MAX);
  int8_t small = 0;
  // 300 parses as an integer first and is then refused by the range check of the narrower type.
  EXPECT_EQ(ColumnCodec<int8_t>::Decode(std::string("300"), small).error(), "value 300 out of range");
  int n = 0;
  ASSERT_TRUE(ColumnCodec<int>::Decode(std::string("7.0"), n).has_value());
  EXPECT_EQ(n, 7);
  EXPECT_FALSE(ColumnCodec<int>::Decode(std::string("7.5"), n).has_value());
  EXPECT_EQ(ColumnCodec<int>::Decode(std::nullopt, n).error(), "NULL into a field that cannot hold it");

  // Starts with a value so that the reset by NULL is visible.
  std::optional<int> maybe = 3;
  ASSERT_TRUE(ColumnCodec<std::optional<int>>::Decode(std::nullopt, maybe).has_value());
  EXPECT_FALSE(maybe.has_value());
  EXPECT_TRUE(std::holds_alternative<std::monostate>(*ColumnCodec<std::optional<int>>::Encode(std::nullopt)));

  // Columns hold signed 64-bit integers, so a larger unsigned value is an error instead of
  // wrapping to a negative one.
  EXPECT_EQ(ColumnCodec<uint64_t>::Encode(UINT64_MAX).error(), "value out of range for a 64-bit column");

  nlohmann::json doc;
  ASSERT_TRUE(ColumnCodec<nlohmann::json>::Decode(std::string(R"({"a": [1, 2]})"), doc).has_value());
  EXPECT_EQ(doc["a"][1], 2);
  // Broken JSON must come back as an error, not as an exception.
  EXPECT_FALSE(ColumnCodec<nlohmann::json>::Decode(std::string("{"), doc).has_value());
  EXPECT_TRUE(std::holds_alternative<std::monostate>(*ColumnCodec<nlohmann::json>::Encode(nullptr)));
}

TEST(Identifiers, OnlyPlainNamesPass) {
  for (std::string good : {std::string("id"), std::string("created_at"), std::string("_x"),
                           std::string("Col9"), std::string(63, 'a')}) {
    EXPECT_TRUE(ValidIdentifier(good)) << good;
  }
  // 64 characters is one more than the longest name accepted above. The explicit length 5 keeps
  // the embedded NUL in the last string; without it the string would end at the plain name na.
  for (std::string bad : {std::string(""), std::string("9col"), std::string("name; DROP TABLE users"),
                          std::string("a\"b"), std::string("a.b"), std::string("id--"), std::string("a b"),
                          std::string("(SELECT 1)"), std::string(64, 'a'), std::string("na\0me", 5)}) {
    EXPECT_FALSE(ValidIdentifier(bad)) << bad;
  }
  // The quote and the newline appear as hex escapes, so a hostile name can neither close the
  // quoted part of the message nor break its line.
  EXPECT_EQ(CheckIdentifier("x\"; DROP\n").error(), "invalid identifier \"x\\x22; DROP\\x0a\"");
  // A reserved word is a valid name and becomes usable as a column once quoted.
  EXPECT_EQ(QuoteIdentifier("order"), "\"order\"");
}

// Placeholders are numbered from 1 in order of appearance. A doubled quote does not end a literal,
// a line comment ends at its newline, and an unterminated literal runs to the end of the text.
TEST(Placeholders, OnlyThoseOutsideQuotesAndComments) {
  struct Case {
    const char* sql;
    const char* want;
    size_t count;
  } cases[] = {
      {"SELECT ? , ?", "SELECT :p1 , :p2", 2},
      {"a = '?' AND b = ?", "a = '?' AND b = :p1", 1},
      {"a = 'it''s ?' AND \"we?ird\" = ?", "a = 'it''s ?' AND \"we?ird\" = :p1", 1},
      {"x = ? -- why?\n AND y = ?", "x = :p1 -- why?\n AND y = :p2", 2},
      {"x = ? /* ? */ AND y = ?", "x = :p1 /* ? */ AND y = :p2", 2},
      {"'unterminated ?", "'unterminated ?", 0},
  };
  for (const auto& c : cases) {
    // A value no case expects, so the case with no placeholders proves that count is set to 0.
    size_t count = 99;
    EXPECT_EQ(detail::RewritePlaceholders(c.sql, count), c.want) << c.sql;
    EXPECT_EQ(count, c.count) << c.sql;
  }
}

TEST(InfoDatabaseJson, UsesTheRegistryKeysAndNullBeforeTheFirstMigration) {
  InfoDatabase info{.Type = "service",
                    .PathName = "/x/runtime/authManager.db",
                    .LastMigratedVersion = 3,
                    .LastMigratedApplied = true,
                    .LastMigratedAt = At(2024, 1, 31, 23, 59, 59, milliseconds(5))};
  nlohmann::json j = info;
  // The keys come out in alphabetical order, not member order, because nlohmann::json keeps
  // objects sorted by key.
  EXPECT_EQ(j.dump(),
            R"({"dbPathName":"/x/runtime/authManager.db","lastMigratedApplied":true,)"
            R"("lastMigratedAt":"2024-01-31T23:59:59.005Z","lastMigratedVersion":3,"type":"service"})");
  auto back = j.get<InfoDatabase>();
  EXPECT_EQ(back.LastMigratedAt, info.LastMigratedAt);
  EXPECT_EQ(back.PathName, info.PathName);
  // A time that was never set must read as null, not as 1970.
  EXPECT_EQ(nlohmann::json(InfoDatabase{.Type = "module"})["lastMigratedAt"], nullptr);
}

}  // namespace
}  // namespace hub::database
