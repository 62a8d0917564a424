/*
 * Pins the exact text that the log formatting functions produce, character by character. Most
 * tests run a table of inputs and wanted texts through one function and stream the input, so a
 * failure names its case. The functions are called directly and share no state, so the tests can
 * run in any order. The last test sees durations, quoting and padding together in one whole line.
 */
#include "hub/runtime/api/log_format.hpp"

#include <gtest/gtest.h>

#include <ctime>

namespace hub::api::logformat {
namespace {

using namespace std::chrono;

// Units change at the exact limit: 999ns stays as it is and 1000ns becomes 1µs. From a minute
// upwards zero parts are kept, so 60min gives "1h0m0s", and a minus sign stands before the whole
// text.
TEST(LogFormat, DurationInItsNaturalUnit) {
  struct Case {
    nanoseconds d;
    std::string want;
  };
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1000ns, "1µs"},
      {1500ns, "1.5µs"},
      {123456ns, "123.456µs"},
      {1000000ns, "1ms"},
      {1234567ns, "1.234567ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {2500ms, "2.5s"},
      {1s + 1ns, "1.000000001s"},
      {65s, "1m5s"},
      {60min, "1h0m0s"},
      {26h + 3min + 4s, "26h3m4s"},
      {-1500ns, "-1.5µs"},
  };
  for (const auto& tc : cases) EXPECT_EQ(Duration(tc.d), tc.want) << tc.d.count();
}

TEST(LogFormat, QuoteEscapesLikeAGoQuotedString) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The NUL case passes its length, because a plain literal would end at the NUL and test only
  // "nul". Bytes that form no UTF-8 are escaped one by one (\xff\xc3), while valid but
  // non-printing characters are escaped by code point: \xc2\x85 is U+0085.
  const Case cases[] = {
      {"/x?a=1", R"("/x?a=1")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nbreak\r\t\a\b\f\v", R"("line\nbreak\r\t\a\b\f\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xc3\xa9 \xe6\x97\xa5", "\"caf\xc3\xa9 \xe6\x97\xa5\""},  // printable characters stay
      {"\xff\xc3", R"("\xff\xc3")"},                                 // not UTF-8
      {"\xc2\x85", R"("\u0085")"},                                   // C1 control
      {"\xe2\x80\xa8", R"("\u2028")"},                               // line separator
      {"\xc2\xa0", R"("\u00a0")"},                                   // no-break space
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},                       // tag character
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},                  // emoji
  };
  for (const auto& tc : cases) EXPECT_EQ(Quote(tc.in), tc.want) << tc.in;
}

TEST(LogFormat, EscapeControlsKeepsEverythingElse) {
  // The bytes of "é" are negative where char is signed, so a plain comparison with 0x20 would
  // wrongly escape them.
  EXPECT_EQ(EscapeControls("/a b/c\xc3\xa9"), "/a b/c\xc3\xa9");
  EXPECT_EQ(EscapeControls("/x\n[INFO] fake\r\x01\x7f"), "/x\\n[INFO] fake\\r\\x01\\x7f");
}

TEST(LogFormat, TokensInTheQueryAreMasked) {
  // A value runs up to the next '&' and not to ';', so "TOKEN=abc;x=2" loses its tail too. The
  // name must match as a whole, and malformed escapes or empty pairs pass unchanged.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"monitor&limit=1&token=0a1b2c", "monitor&limit=1&token=*"},
      {"token=abc", "token=*"},
      {"%74oken=abc&x=1", "%74oken=*&x=1"},  // the name as the query parser decodes it
      {"TOKEN=abc;x=2", "TOKEN=*"},
      {"token=a&token=b", "token=*&token=*"},
      {"token=", "token=*"},
      {"token", "token"},  // no value to hide
      {"tokens=abc&mytoken=def&x=token", "tokens=abc&mytoken=def&x=token"},
      {"a=%zz&&b", "a=%zz&&b"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(MaskQueryTokens(in), want) << in;
}

TEST(LogFormat, APILinePadsByCharacters) {
  // "_/ping" has 6 characters, so 19 blanks fill the column of 25. Longer paths are not cut.
  EXPECT_EQ(APILine("GET", "_/ping"), "[API] GET    _/ping                   ");
  EXPECT_EQ(APILine("STATIC", "/_/device-images"), "[API] STATIC /_/device-images         ");
  EXPECT_EQ(APILine("DELETE", "/dm-api/v1/devices/:deviceId/jobs"),
            "[API] DELETE /dm-api/v1/devices/:deviceId/jobs");
  // "é" is one character of two bytes: 24 blanks follow it, as for any other.
  EXPECT_EQ(APILine("GET", "\xc3\xa9"), "[API] GET    \xc3\xa9" + std::string(24, ' '));
}

TEST(LogFormat, HTTPLineColumns) {
  std::tm local{};
  local.tm_year = 2024 - 1900;
  local.tm_mon = 4;
  local.tm_mday = 6;
  local.tm_hour = 13;
  local.tm_min = 7;
  local.tm_sec = 55;
  // Lets mktime work out daylight saving, so the wanted local time holds in any time zone.
  local.tm_isdst = -1;
  auto end = system_clock::from_time_t(std::mktime(&local)) + 250ms;
  struct Case {
    int status;
    nanoseconds latency;
    std::string ip;
    std::string method;
    std::string path;
    std::string want;
  };
  // Status, latency and client are right-aligned to 3, 13 and 15 characters, and the method is
  // left-aligned to 7 with two blanks after it. Longer texts push the line out instead of being
  // cut, as the IPv6 address and PROPFIND show.
  const Case cases[] = {
      {200, 123456ns, "127.0.0.1", "GET", "/_/ping",
       "[HTTP] 2024/05/06 - 13:07:55 | 200 |     123.456µs |       127.0.0.1 | GET      \"/_/ping\"\n"},
      {404, 2500ms, "203.0.113.250", "DELETE", "/x?a=1",
       "[HTTP] 2024/05/06 - 13:07:55 | 404 |          2.5s |   203.0.113.250 | DELETE   \"/x?a=1\"\n"},
      // Above a minute the latency is cut to whole seconds.
      {500, 61s + 999ms, "2001:db8::1234:5678:9abc", "OPTIONS", "/a\"b",
       "[HTTP] 2024/05/06 - 13:07:55 | 500 |          1m1s | 2001:db8::1234:5678:9abc | OPTIONS  "
       "\"/a\\\"b\"\n"},
      {99, 0ns, "", "PROPFIND", "/",
       "[HTTP] 2024/05/06 - 13:07:55 |  99 |            0s |                 | PROPFIND  \"/\"\n"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(HTTPLine(end, tc.status, tc.latency, tc.ip, tc.method, tc.path), tc.want);
  }
}

}  // namespace
}  // namespace hub::api::logformat
