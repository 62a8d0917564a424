/*
 * Builds PEM texts from freshly generated keys, passes them to ParseRSAPrivateKey and compares the
 * parsed key with the original, or the error with an expected beginning. The fixture makes a new
 * RSA key for each test.
 */
#include "hub/pkg/common/rsa_key.hpp"

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

#include "hub/pkg/common/test_keys.hpp"

namespace hub::common {
namespace {

class ParseRSAPrivateKeyTest : public ::testing::Test {
 protected:
  void SetUp() override { key_ = testing::NewRsaKey(); }
  EvpPkeyPtr key_;
};

TEST_F(ParseRSAPrivateKeyTest, AcceptsPkcs1AndPkcs8InStoredForms) {
  const std::string pkcs1 = testing::Pkcs1PrivatePem(key_.get());
  const std::string pkcs8 = testing::Pkcs8PrivatePem(key_.get());
  // Confirms that the helpers produced two different forms; otherwise the cases below could
  // exercise one parsing route twice.
  ASSERT_NE(pkcs1.find("BEGIN RSA PRIVATE KEY"), std::string::npos);
  ASSERT_NE(pkcs8.find("BEGIN PRIVATE KEY"), std::string::npos);
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"PKCS#1", pkcs1},
      {"PKCS#8", pkcs8},
      {"PKCS#1 escaped line ends", testing::ReplaceAll(pkcs1, "\n", "\\n")},
      {"PKCS#8 escaped line ends", testing::ReplaceAll(pkcs8, "\n", "\\n")},
      {"CR LF line ends", testing::ReplaceAll(pkcs1, "\n", "\r\n")},
      {"text before the block", "key for device 7\n" + pkcs8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = ParseRSAPrivateKey(c.text);
    ASSERT_TRUE(key.has_value()) << key.error();
    // EVP_PKEY_eq has several results for keys that do not match, some of them negative, so the
    // test asks for exactly 1.
    EXPECT_EQ(EVP_PKEY_eq(key->get(), key_.get()), 1);
    EXPECT_EQ(EVP_PKEY_get_base_id(key->get()), EVP_PKEY_RSA);
  }
}

TEST_F(ParseRSAPrivateKeyTest, ReportsEachFailure) {
  auto ec = testing::NewEcKey();
  const std::string ec_pem = testing::Pkcs8PrivatePem(ec.get());
  // A valid block with valid DER that holds no private key, so it passes the PEM step and must
  // fail in the parsers. i2d_PUBKEY allocates the buffer because `der` starts as null.
  const std::string public_only = [&] {
    unsigned char* der = nullptr;
    const int size = i2d_PUBKEY(key_.get(), &der);
    std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(size));
    OPENSSL_free(der);
    return testing::PemOf("PUBLIC KEY", out);
  }();
  const std::string prefix = "failed to parse DER private key error: ";
  // The 64 bytes of 0x30 open like a DER SEQUENCE of length 48, which fits the input, so the
  // contents have to be rejected, not the outer frame.
  const struct {
    const char* name;
    std::string text;
    std::string error_prefix;
  } cases[] = {
      {"empty", "", "failed to decode the key string"},
      {"no block", "not a key at all", "failed to decode the key string"},
      {"garbage in block", testing::PemOf("RSA PRIVATE KEY", "garbage"), prefix},
      {"garbage in PKCS#8 block", testing::PemOf("PRIVATE KEY", std::string(64, '\x30')), prefix},
      {"public key only", public_only, prefix},
      {"EC key in PKCS#8", ec_pem, "private key is not an RSA key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = ParseRSAPrivateKey(c.text);
    ASSERT_FALSE(key.has_value());
    EXPECT_TRUE(key.error().starts_with(c.error_prefix)) << key.error();
    // The prefix alone would satisfy starts_with, so the length shows that a reason follows it.
    if (c.error_prefix == prefix) {
      EXPECT_GT(key.error().size(), prefix.size()) << "the PKCS#8 reason is missing";
    }
  }
}

}  // namespace
}  // namespace hub::common
