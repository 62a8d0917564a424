/*
 * Tests signing, verification and the base64url codec against a fixed key and a fixed time, so
 * results do not depend on the clock. Forge computes its signatures with OpenSSL directly rather
 * than through SignHS256, which lets the tests combine headers, payloads, digests and keys that
 * SignHS256 would not produce. A table then pairs each token with the expected error, or with
 * none.
 */
#include "hub/runtime/auth/session/token.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>

namespace hub::auth::session {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

const std::array<std::uint8_t, 16> kKey{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
// The "exp" and "nbf" values below are chosen around this second; 1700000060, for instance, is a
// minute ahead.
const Clock::time_point kNow = Clock::time_point(std::chrono::seconds(1'700'000'000));

std::string B64(std::string_view text) {
  return Base64URLEncode({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// A token assembled by hand: any header, any payload, signed with any digest.
std::string Forge(std::string_view header, std::string_view payload, const EVP_MD* md = EVP_sha256(),
                  std::span<const std::uint8_t> key = kKey) {
  std::string input = B64(header) + "." + B64(payload);
  // Sized for the largest digest, since the HS384 and HS512 cases pass longer ones; len holds the
  // size actually written.
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), mac, &len);
  return input + "." + Base64URLEncode({mac, len});
}

// Must match the header text in token.cpp byte for byte, because the first test compares whole
// tokens.
constexpr std::string_view kHS256 = R"({"alg":"HS256","typ":"JWT"})";

TEST(TokenTest, SignedTokensHaveTheFixedHeaderAndVerify) {
  nlohmann::ordered_json payload{{"UserID", 7}, {"Name", "a<b"}, {"exp", 1'700'000'060}};
  auto token = SignHS256(payload, kKey);
  ASSERT_TRUE(token.has_value());
  EXPECT_TRUE(token->starts_with("eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."));
  // Cuts out the text between the first and the last dot.
  auto payloadText =
      Base64URLDecode(token->substr(token->find('.') + 1, token->rfind('.') - token->find('.') - 1));
  ASSERT_TRUE(payloadText.has_value());
  EXPECT_EQ(*payloadText, R"({"UserID":7,"Name":"a\u003cb","exp":1700000060})");
  auto claims = VerifyHS256(*token, kKey, kNow);
  ASSERT_TRUE(claims.has_value());
  EXPECT_EQ((*claims)["Name"], "a<b");
  // HMAC is deterministic, so the same header, payload and key must give the identical token.
  EXPECT_EQ(*token, Forge(kHS256, *payloadText));
}

TEST(TokenTest, RefusedTokens) {
  const std::string good = Forge(kHS256, R"({"UserID":7,"exp":1700000060})");
  std::string flippedSignature = good;
  // A 32-byte MAC takes 43 characters, 258 bits, so the last two bits must be zero. 'A' (0) and
  // 'Q' (16) both meet that, so the altered signature still decodes and is refused by the
  // comparison instead.
  flippedSignature.back() = flippedSignature.back() == 'A' ? 'Q' : 'A';
  // Joins a different payload to the signature made for the good token.
  std::string changedPayload =
      B64(kHS256) + "." + B64(R"({"UserID":1,"exp":1700000060})") + "." + good.substr(good.rfind('.') + 1);
  const std::array<std::uint8_t, 16> otherKey{};
  struct Case {
    std::string name;
    std::string token;
    std::optional<TokenError> want;
  };
  // An empty want means the token must verify. The cases also fix the order of checks: tokens
  // ending in ".sig" fail as Malformed before their signature is looked at, and the expired token
  // under another key is Invalid rather than Expired. Both time limits are tried at exactly kNow,
  // where "exp" refuses and "nbf" accepts.
  const Case cases[] = {
      {"valid", good, std::nullopt},
      {"empty", "", TokenError::Malformed},
      {"two segments", B64(kHS256) + "." + B64("{}"), TokenError::Malformed},
      {"four segments", good + ".x", TokenError::Malformed},
      {"header not base64url", "!!." + B64("{}") + ".sig", TokenError::Malformed},
      {"payload not JSON", B64(kHS256) + "." + B64("not json") + ".sig", TokenError::Malformed},
      {"payload an array", Forge(kHS256, "[1,2]"), TokenError::Malformed},
      {"padded segment", B64(kHS256) + "=." + B64("{}") + ".sig", TokenError::Malformed},
      {"exp not a number", Forge(kHS256, R"({"exp":"soon"})"), TokenError::Malformed},
      {"too long", std::string(kMaxTokenSize + 1, 'a'), TokenError::Malformed},
      {"changed payload", changedPayload, TokenError::Invalid},
      {"changed signature", flippedSignature, TokenError::Invalid},
      {"other key", Forge(kHS256, R"({"UserID":7})", EVP_sha256(), otherKey), TokenError::Invalid},
      {"alg none", B64(R"({"alg":"none","typ":"JWT"})") + "." + B64(R"({"UserID":7})") + ".",
       TokenError::Invalid},
      {"alg none with a signature", Forge(R"({"alg":"none"})", R"({"UserID":7})"), TokenError::Invalid},
      {"alg HS512 with the right key",
       Forge(R"({"alg":"HS512","typ":"JWT"})", R"({"UserID":7})", EVP_sha512()), TokenError::Invalid},
      {"alg HS384 with the right key",
       Forge(R"({"alg":"HS384","typ":"JWT"})", R"({"UserID":7})", EVP_sha384()), TokenError::Invalid},
      {"alg RS256", Forge(R"({"alg":"RS256","typ":"JWT"})", R"({"UserID":7})"), TokenError::Invalid},
      {"alg in other case", Forge(R"({"alg":"hs256"})", R"({"UserID":7})"), TokenError::Invalid},
      {"no alg", Forge(R"({"typ":"JWT"})", R"({"UserID":7})"), TokenError::Invalid},
      {"signature not base64url", B64(kHS256) + "." + B64("{}") + ".***", TokenError::Invalid},
      {"expired", Forge(kHS256, R"({"exp":1700000000})"), TokenError::Expired},
      {"expired a second ago", Forge(kHS256, R"({"exp":1699999999})"), TokenError::Expired},
      {"expired and forged", Forge(kHS256, R"({"exp":1})", EVP_sha256(), otherKey), TokenError::Invalid},
      {"not valid yet", Forge(kHS256, R"({"nbf":1700000001})"), TokenError::NotValidYet},
      {"valid from now", Forge(kHS256, R"({"nbf":1700000000})"), std::nullopt},
      {"without exp", Forge(kHS256, R"({"UserID":7})"), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = VerifyHS256(c.token, kKey, kNow);
    if (!c.want) {
      EXPECT_TRUE(got.has_value()) << c.name;
    } else {
      // The assertion guards the next line, as error() may not be called on a result that holds a
      // value.
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error(), *c.want) << c.name;
    }
  }
}

// Covers tails of one and two bytes, and the characters '-' and '_' through the bytes FB FF, which
// split into 62, 63 and 60. "Zm9" is refused because '9' is 61, binary 111101, whose last two bits
// belong to no byte and are not zero. The other refusals are a padding character, an impossible
// length and a '+' from the standard alphabet.
TEST(TokenTest, Base64URLTakesOnlyTheCanonicalUnpaddedForm) {
  EXPECT_EQ(B64("f"), "Zg");
  EXPECT_EQ(B64("fo"), "Zm8");
  EXPECT_EQ(B64("foo"), "Zm9v");
  EXPECT_EQ(B64("\xfb\xff"), "-_8");
  EXPECT_EQ(Base64URLDecode("Zm8").value(), "fo");
  EXPECT_EQ(Base64URLDecode("-_8").value(), "\xfb\xff");
  EXPECT_FALSE(Base64URLDecode("Zm9").has_value());  // trailing bits set
  EXPECT_FALSE(Base64URLDecode("Zm8=").has_value());
  EXPECT_FALSE(Base64URLDecode("Z").has_value());
  EXPECT_FALSE(Base64URLDecode("Zm+v").has_value());
}

}  // namespace
}  // namespace hub::auth::session
