/*
 * Feeds complete wire texts to ParseRequest and checks the Request it fills, or the status it
 * fails with. The last two numbers of each call are the header limit and the body limit in bytes.
 * Refusals are compared by status alone, because many of the messages come from Beast.
 */
#include "common/http/request_parser.hpp"

#include <gtest/gtest.h>

namespace common::http {
namespace {

TEST(ParseRequest, FillsTheRequest) {
  Request r;
  auto ok = ParseRequest(
      "POST /api/items?x=1 HTTP/1.1\r\nHost: h\r\nX-Multi: 1\r\nx-multi: 2\r\nContent-Length: 5\r\n\r\nhello",
      r, 8192, 1024);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(r.method(), Method::Post);
  EXPECT_EQ(r.methodName(), "POST");
  EXPECT_EQ(r.target(), "/api/items?x=1");
  EXPECT_EQ(r.path(), "/api/items");
  EXPECT_EQ(r.rawQuery(), "x=1");
  EXPECT_EQ(r.version(), 11u);
  // Field names match in any case, and repeated fields stay separate values in wire order.
  EXPECT_EQ(r.headers().Values("X-MULTI"), (std::vector<std::string_view>{"1", "2"}));
  EXPECT_EQ(r.body(), "hello");
}

TEST(ParseRequest, DecodesChunkedBodiesAndIgnoresTrailers) {
  Request r;
  // Chunks of 5 and 6 bytes join into an 11-byte body, with the chunk extension dropped. The
  // Content-Type after the final chunk is a trailer and must not show up among the headers.
  auto ok = ParseRequest(
      "PUT /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\n"
      "Content-Type: evil\r\n\r\n",
      r, 8192, 1024);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(r.body(), "hello world");
  EXPECT_FALSE(r.headers().Has("Content-Type"));
}

TEST(ParseRequest, KeepsUnknownMethods) {
  Request r;
  // A body limit of 0 still admits a request without a body.
  ASSERT_TRUE(ParseRequest("PROPFIND /x HTTP/1.0\r\n\r\n", r, 8192, 0));
  EXPECT_EQ(r.method(), Method::Unknown);
  EXPECT_EQ(r.methodName(), "PROPFIND");
  EXPECT_EQ(r.version(), 10u);
}

TEST(ParseRequest, RefusesMalformedAndOversizedRequests) {
  struct Case {
    std::string name;
    std::string wire;
    int status;
  };
  // With the limits of 256 and 64 used below, 300 letters overflow the header whether they sit in
  // a field or in the target. A declared length of 65 fails before any body arrives. The chunked
  // case first sends hex 40, exactly 64 bytes, so it is the next chunk's single byte that goes
  // over.
  const Case cases[] = {
      {"garbage", "GARBAGE\r\n\r\n", 400},
      {"bad version", "GET / HTTP/9.9\r\n\r\n", 400},
      {"http2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 400},
      {"target not a path", "GET nopath HTTP/1.1\r\n\r\n", 400},
      {"bad escape", "GET /%zz HTTP/1.1\r\n\r\n", 400},
      {"field without colon", "GET / HTTP/1.1\r\nFoo bar\r\n\r\n", 400},
      {"bad length", "POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n", 400},
      {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"bad chunk", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"incomplete", "GET / HTTP/1.1\r\nHost: x\r\n", 400},
      {"short body", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", 400},
      {"header too large", "GET / HTTP/1.1\r\nX: " + std::string(300, 'a') + "\r\n\r\n", 431},
      {"target too large", "GET /" + std::string(300, 'a') + " HTTP/1.1\r\n\r\n", 431},
      {"declared body too large", "POST / HTTP/1.1\r\nContent-Length: 65\r\n\r\n", 413},
      {"chunked body too large",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n40\r\n" + std::string(64, 'x') +
           "\r\n1\r\nx\r\n0\r\n\r\n",
       413},
  };
  for (const auto& c : cases) {
    // A fresh Request for each case, as the parser expects a cleared one.
    Request r;
    auto result = ParseRequest(c.wire, r, 256, 64);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().status, c.status) << c.name << ": " << result.error().message;
  }
}

}  // namespace
}  // namespace common::http
