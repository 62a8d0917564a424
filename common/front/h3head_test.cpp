/*
 * Runs MapRequestHead on short field lists written by hand and checks both outcomes: the head it
 * builds, and the reason it gives for a refusal. The accepting tests compare what is left among
 * the ordinary fields once pseudo fields, Host, TE and cookies have been handled apart. The
 * refusing test walks a table whose cases must end in Malformed, and the last test pins the size
 * count to the exact byte. Base supplies a valid GET, and With extends it.
 */
#include "common/front/h3head.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace common::front {
namespace {

using Fields = std::vector<H3Field>;

// H3Field holds views, not strings. The texts here are literals, which live as long as the
// program, so the returned list stays valid.
Fields Base() {
  return {{":method", "GET"}, {":scheme", "https"}, {":authority", "hub.example:443"}, {":path", "/a?b=c"}};
}

// Takes its list by value and appends at the end, so added fields always come after the four
// pseudo fields of Base. A pseudo field passed here must therefore fail as a repeated or unknown
// one, not for its place.
Fields With(Fields f, std::initializer_list<H3Field> more) {
  f.insert(f.end(), more);
  return f;
}

TEST(H3Head, MapsPseudoFieldsAndKeepsTheRest) {
  auto head = MapRequestHead(With(Base(), {{"authorization", "Bearer x"}, {"accept", "*/*"}}), 64 * 1024);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->method, "GET");
  EXPECT_EQ(head->scheme, "https");
  EXPECT_EQ(head->authority, "hub.example:443");
  EXPECT_EQ(head->path, "/a?b=c");
  // Stops the test on a wrong count, because the next lines index the list.
  ASSERT_EQ(head->fields.size(), 2u);
  EXPECT_EQ(head->fields[0], (std::pair<std::string, std::string>{"authorization", "Bearer x"}));
  EXPECT_EQ(head->fields[1], (std::pair<std::string, std::string>{"accept", "*/*"}));
}

TEST(H3Head, HostStandsInForAuthorityAndCookiesAreJoined) {
  Fields f = {{":method", "POST"}, {":scheme", "https"}, {":path", "/"}, {"host", "h"}, {"cookie", "a=1"},
              {"content-length", "3"}, {"cookie", "b=2"}, {"te", "trailers"}};
  auto head = MapRequestHead(f, 1024);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->authority, "h");
  // Host has become the authority and "te: trailers" is accepted but not kept. The joined cookie
  // comes last although its first part preceded content-length: MapRequestHead appends it only
  // after it has seen the whole list.
  std::vector<std::pair<std::string, std::string>> want = {{"content-length", "3"}, {"cookie", "a=1; b=2"}};
  EXPECT_EQ(head->fields, want);
}

TEST(H3Head, RefusesWhatHttp3CallsMalformed) {
  struct Case {
    const char* name;
    Fields fields;
  };
  // Where a case extends Base, the added fields alone cause the refusal. The NUL case states its
  // length of 3, since a view made from the plain literal would end at the NUL and hold just "a".
  // The two Host fields are equal and still refused, unlike repeated content-length fields, which
  // fail only when they differ.
  const Case cases[] = {
      {"no method", {{":scheme", "https"}, {":authority", "h"}, {":path", "/"}}},
      {"no path", {{":method", "GET"}, {":scheme", "https"}, {":authority", "h"}}},
      {"no scheme", {{":method", "GET"}, {":authority", "h"}, {":path", "/"}}},
      {"no authority nor host", {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}}},
      {"plain http", {{":method", "GET"}, {":scheme", "http"}, {":authority", "h"}, {":path", "/"}}},
      {"CONNECT", {{":method", "CONNECT"}, {":authority", "h:443"}}},
      {"extended CONNECT", With(Base(), {{":protocol", "websocket"}})},
      {"a pseudo field twice", With(Base(), {{":path", "/b"}})},
      {"a pseudo field after a field", {{":method", "GET"}, {"accept", "x"}, {":scheme", "https"}, {":authority", "h"},
                                       {":path", "/"}}},
      {"a response field", With(Base(), {{":status", "200"}})},
      {"an upper-case name", With(Base(), {{"Accept", "x"}})},
      {"a name with a space", With(Base(), {{"x y", "x"}})},
      {"an empty name", With(Base(), {{"", "x"}})},
      {"a line break in a value", With(Base(), {{"x-a", "a\r\nx-b: b"}})},
      {"a NUL in a value", With(Base(), {{"x-a", std::string_view("a\0b", 3)}})},
      {"white space around a value", With(Base(), {{"x-a", " a"}})},
      {"connection", With(Base(), {{"connection", "close"}})},
      {"keep-alive", With(Base(), {{"keep-alive", "5"}})},
      {"transfer-encoding", With(Base(), {{"transfer-encoding", "chunked"}})},
      {"upgrade", With(Base(), {{"upgrade", "websocket"}})},
      {"proxy-connection", With(Base(), {{"proxy-connection", "keep-alive"}})},
      {"te other than trailers", With(Base(), {{"te", "gzip"}})},
      {"content-length not a number", With(Base(), {{"content-length", "1x"}})},
      {"content-lengths that differ", With(Base(), {{"content-length", "1"}, {"content-length", "2"}})},
      {"authority and host that differ", With(Base(), {{"host", "other"}})},
      {"two host fields", {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {"host", "h"}, {"host", "h"}}},
      {"userinfo in the authority", {{":method", "GET"}, {":scheme", "https"}, {":authority", "u@h"}, {":path", "/"}}},
      {"an asterisk path", {{":method", "OPTIONS"}, {":scheme", "https"}, {":authority", "h"}, {":path", "*"}}},
      {"an absolute path", {{":method", "GET"}, {":scheme", "https"}, {":authority", "h"}, {":path", "https://h/"}}},
      {"a space in the path", {{":method", "GET"}, {":scheme", "https"}, {":authority", "h"}, {":path", "/a b"}}},
      {"an empty path", {{":method", "GET"}, {":scheme", "https"}, {":authority", "h"}, {":path", ""}}},
      {"a method that is no token", {{":method", "G T"}, {":scheme", "https"}, {":authority", "h"}, {":path", "/"}}},
  };
  for (const auto& c : cases) {
    // The limit is far above the size of every case, so TooLarge cannot hide the error under test.
    auto head = MapRequestHead(c.fields, 64 * 1024);
    // error() may be read only when there is no head, so an accepted case ends the test here; the
    // name tells which one.
    ASSERT_FALSE(head) << c.name;
    EXPECT_EQ(head.error(), H3HeadError::Malformed) << c.name;
  }
}

TEST(H3Head, CountsTheSectionAsHttp3Does) {
  // 4 pseudo fields: (7+3) + (7+5) + (10+15) + (5+6) + 4*32 = 186.
  Fields f = Base();
  // A section exactly at the limit passes, as only a greater size is refused. The total is 143
  // after three fields and 186 with :path, so a limit of 185 fails on the last field.
  ASSERT_TRUE(MapRequestHead(f, 186));
  auto over = MapRequestHead(f, 185);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), H3HeadError::TooLarge);
  // The size is judged before anything else.
  f.push_back({"connection", std::string(200, 'x')});
  EXPECT_EQ(MapRequestHead(f, 300).error(), H3HeadError::TooLarge);
}

}  // namespace
}  // namespace common::front
