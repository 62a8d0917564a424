/*
 * Checks the opening handshake by starting from a request that passes and changing one thing at a
 * time. Since everything else in the request stays valid, the status or message that comes back
 * belongs to the changed header or method. The accept value is compared with the example given in
 * RFC 6455.
 */
#include "common/websocket/handshake.hpp"

#include <gtest/gtest.h>

namespace common::websocket {
namespace {

http::Request Upgrade(std::vector<std::pair<std::string, std::string>> extra = {},
                      std::string_view method = "GET") {
  http::Request r;
  r.SetMethod(method);
  r.headers().Add("Host", "hub.example:8443");
  r.headers().Add("Connection", "keep-alive, Upgrade");
  r.headers().Add("Upgrade", "websocket");
  r.headers().Add("Sec-WebSocket-Version", "13");
  r.headers().Add("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
  for (auto& [k, v] : extra) {
    // Set replaces the default value. A second value beside it would not do, since the token
    // search looks through all values of a header and would still find the valid one.
    r.headers().Set(k, v);
  }
  return r;
}

TEST(HandshakeTest, AcceptKeyOfTheRfc) {
  EXPECT_EQ(AcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(CheckUpgrade(Upgrade()).value(), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(SwitchingProtocols("abc"),
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: abc\r\n\r\n");
}

TEST(HandshakeTest, OriginMustBeThePagesOwn) {
  EXPECT_TRUE(CheckUpgrade(Upgrade({{"Origin", "https://HUB.example:8443"}})));
  auto other = CheckUpgrade(Upgrade({{"Origin", "https://evil.example"}}));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().status, 403);
  EXPECT_EQ(other.error().message, "websocket: request origin not allowed by Upgrader.CheckOrigin");
  // "null" has no "://", so no host can be taken from it.
  EXPECT_EQ(CheckUpgrade(Upgrade({{"Origin", "null"}})).error().status, 403);
}

TEST(HandshakeTest, RefusesWhatIsNotAnUpgrade) {
  EXPECT_EQ(CheckUpgrade(Upgrade({{"Connection", "keep-alive"}})).error().message,
            "websocket: the client is not using the websocket protocol: 'upgrade' token not found in "
            "'Connection' header");
  EXPECT_EQ(CheckUpgrade(Upgrade({{"Upgrade", "h2c"}})).error().status, 400);
  EXPECT_EQ(CheckUpgrade(Upgrade({}, "POST")).error().status, 405);
  EXPECT_EQ(CheckUpgrade(Upgrade({{"Sec-WebSocket-Version", "8"}})).error().message,
            "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header");
  // In order: an empty key, one without its padding, one whose last character 'R' (index 17)
  // leaves a stray bit set, and one with a character outside the base64 alphabet.
  for (std::string key :
       {"", "dGhlIHNhbXBsZSBub25jZQ", "dGhlIHNhbXBsZSBub25jZR==", "dGhlIHNhbXBsZSBub25j!Q=="}) {
    auto bad = CheckUpgrade(Upgrade({{"Sec-WebSocket-Key", key}}));
    ASSERT_FALSE(bad) << key;
    EXPECT_EQ(bad.error().status, 400) << key;
  }
}

}  // namespace
}  // namespace common::websocket
