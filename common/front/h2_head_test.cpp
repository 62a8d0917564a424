/*
 * Checks MapH2Head on field lists written out by hand, with no connection, HPACK decoder or
 * nghttp2 session behind them. Most lists start from Base, a request that maps without error, so
 * that an added field alone decides the outcome. One test reads back the mapped head, one runs a
 * table of heads that must fail as Malformed, and one sets the size limit right at the edge. The
 * fields are string views, so the text behind them has to live until the mapping returns.
 */
#include "common/front/h2_head.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace common::front {
namespace {

namespace http = boost::beast::http;

using Fields = std::vector<H2Field>;

// Appends the extra fields after the four pseudo-header fields and before any regular one. An
// extra ":path" is therefore refused as a duplicate, and ":status" as an unknown name, not because
// either came too late.
Fields Base(Fields extra = {}) {
  Fields f = {{":method", "GET"}, {":scheme", "https"}, {":authority", "hub.example:443"}, {":path", "/users?x=1"}};
  f.insert(f.end(), extra.begin(), extra.end());
  return f;
}

TEST(FrontH2HeadTest, PseudoFieldsBecomeTheRequestLineAndHost) {
  auto mapped = MapH2Head(Base({{"authorization", "Bearer t"}, {"cookie", "a=1"}, {"cookie", "b=2"},
                                {"content-length", "5"}, {"te", "trailers"}}),
                          8192);
  // Stops here on failure, since reading through an expected that holds an error is undefined.
  ASSERT_TRUE(mapped);
  const auto& head = mapped->head;
  EXPECT_EQ(head.method(), http::verb::get);
  EXPECT_EQ(head.target(), "/users?x=1");
  EXPECT_EQ(head.version(), 20u);
  EXPECT_EQ(head[http::field::host], "hub.example:443");
  EXPECT_EQ(head[http::field::authorization], "Bearer t");
  // Cookies split for HTTP/2 are one field again for the HTTP/1.1 upstream.
  EXPECT_EQ(head.count(http::field::cookie), 1u);
  EXPECT_EQ(head[http::field::cookie], "a=1; b=2");
  EXPECT_EQ(mapped->contentLength, 5u);
  // "te: trailers" is accepted but concerns one hop only, so it must not reach the upstream.
  EXPECT_EQ(head.count(http::field::te), 0u);
  EXPECT_EQ(head.count(":path"), 0u);

  // Host alone names the authority as well.
  Fields hostFields = {{":method", "POST"}, {":scheme", "https"}, {":path", "/auth"}, {"host", "10.0.0.1"}};
  auto hostOnly = MapH2Head(hostFields, 8192);
  ASSERT_TRUE(hostOnly);
  EXPECT_EQ(hostOnly->head[http::field::host], "10.0.0.1");
  // Without a content-length field the length stays unset, which is not the same as a length of 0.
  EXPECT_FALSE(hostOnly->contentLength);
}

TEST(FrontH2HeadTest, MalformedHeadsAreRefused) {
  // Authority is optional, so rows that leave it out still fail for the reason they name. The NUL
  // row gives its length explicitly, as a plain literal would end before the NUL. The overlong
  // content-length has 20 digits, where ParseLength stops at 19 so that its sum fits 64 bits.
  struct Case {
    const char* what;
    Fields fields;
  } cases[] = {
      {"no method", {{":scheme", "https"}, {":path", "/"}}},
      {"no path", {{":method", "GET"}, {":scheme", "https"}}},
      {"empty path", {{":method", "GET"}, {":scheme", "https"}, {":path", ""}}},
      {"no scheme", {{":method", "GET"}, {":path", "/"}}},
      {"plain http", {{":method", "GET"}, {":scheme", "http"}, {":path", "/"}}},
      {"CONNECT", {{":method", "CONNECT"}, {":scheme", "https"}, {":authority", "a:1"}, {":path", "/"}}},
      {"extended CONNECT", Base({{":protocol", "websocket"}})},
      {"response pseudo field", Base({{":status", "200"}})},
      {"pseudo field twice", Base({{":path", "/other"}})},
      {"pseudo field after a regular one", {{":method", "GET"}, {"accept", "*/*"}, {":scheme", "https"}, {":path", "/"}}},
      {"connection", Base({{"connection", "keep-alive"}})},
      {"keep-alive", Base({{"keep-alive", "timeout=5"}})},
      {"proxy-connection", Base({{"proxy-connection", "close"}})},
      {"transfer-encoding", Base({{"transfer-encoding", "chunked"}})},
      {"upgrade", Base({{"upgrade", "websocket"}})},
      {"te other than trailers", Base({{"te", "gzip"}})},
      {"upper case name", Base({{"Accept", "*/*"}})},
      {"name with a space", Base({{"x a", "1"}})},
      {"empty name", Base({{"", "1"}})},
      {"CR LF in a value", Base({{"x-a", "1\r\nx-b: 2"}})},
      {"NUL in a value", Base({{"x-a", std::string_view("1\0", 2)}})},
      {"value starting with a space", Base({{"x-a", " 1"}})},
      {"space in the path", {{":method", "GET"}, {":scheme", "https"}, {":path", "/a b"}}},
      {"line break in the path", {{":method", "GET"}, {":scheme", "https"}, {":path", "/a\r\nX: 1"}}},
      {"method not a token", {{":method", "GE T"}, {":scheme", "https"}, {":path", "/"}}},
      {"user information in the authority", {{":method", "GET"}, {":scheme", "https"}, {":authority", "u@h"}, {":path", "/"}}},
      {"authority and Host differ", Base({{"host", "other.example"}})},
      {"two Host fields", {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {"host", "a"}, {"host", "a"}}},
      {"content-length not a number", Base({{"content-length", "5x"}})},
      {"content-length twice, differing", Base({{"content-length", "5"}, {"content-length", "6"}})},
      {"content-length too long", Base({{"content-length", "99999999999999999999"}})},
  };
  for (const auto& c : cases) {
    // The limit is far above every row's size, so TooLarge cannot hide the fault under test.
    auto mapped = MapH2Head(c.fields, 8192);
    ASSERT_FALSE(mapped) << c.what;
    EXPECT_EQ(mapped.error(), H2HeadError::Malformed) << c.what;
  }
  // Host equal to the authority but for case is the same host.
  EXPECT_TRUE(MapH2Head(Base({{"host", "HUB.example:443"}}), 8192));
}

TEST(FrontH2HeadTest, TheHeaderListIsBoundedAsHttp2CountsIt) {
  Fields fields = Base();
  std::size_t size = 0;
  // The four base fields count 42 + 44 + 57 + 47 = 190, the 32 bytes of overhead per field
  // included.
  for (const auto& f : fields) size += f.name.size() + f.value.size() + kH2FieldOverhead;
  std::string value(100, 'v');
  fields.push_back({"x-big", value});
  // The added field counts 5 + 100 + 32 = 137, which makes 327 in all: a limit of 327 passes and
  // 326 is refused.
  size += 5 + value.size() + kH2FieldOverhead;
  EXPECT_TRUE(MapH2Head(fields, size));
  auto over = MapH2Head(fields, size - 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), H2HeadError::TooLarge);
}

}  // namespace
}  // namespace common::front
