// What both forms of the HTTPS exchanges judge alike.
#include "plugins/secure-client/http_shared.hpp"

#include <gtest/gtest.h>

namespace plugins::secure::http_shared {
namespace {

// The host is what the jars are kept by and what a redirect must stay on:
// a URL whose host URL readers read differently matches no other host.
TEST(SecureHttpShared, HostOfAUrl) {
  struct Case {
    const char* url;
    const char* host;
  } cases[] = {
      {"https://10.0.0.5/api/v1", "10.0.0.5"},
      {"https://10.0.0.5:8443/api?x=1#y", "10.0.0.5:8443"},
      {"10.0.0.5/api", "10.0.0.5"},
      {"https://10.0.0.5?a=b", "10.0.0.5"},
      {"https://10.0.0.5#top", "10.0.0.5"},
      {"https://10.0.0.5/x?mail=a@b", "10.0.0.5"},  // '@' after the path
      // WinHTTP connects to "other" for each of these.
      {"https://10.0.0.5?@other/x", "10.0.0.5?@other"},
      {"https://10.0.0.5#@other/x", "10.0.0.5#@other"},
      {"https://10.0.0.5:8443?x=@other:8443/steal", "10.0.0.5:8443?x=@other:8443"},
      {"https://10.0.0.5\\@other/x", "10.0.0.5\\@other"},
      {"https://user@10.0.0.5/x", "user@10.0.0.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(HostOf(c.url), c.host) << c.url;
  EXPECT_NE(HostOf("https://10.0.0.5?@other/x"), HostOf("https://10.0.0.5/x"));
}

}  // namespace
}  // namespace plugins::secure::http_shared
