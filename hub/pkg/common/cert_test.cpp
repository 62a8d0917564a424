/*
 * Exercises certificate parsing on keys and certificates generated at run time, so no stored test
 * data is needed. Accepted texts must give back the very certificate they were made from, and
 * refused ones must share a single error message. The line-end rewriting that parsing relies on is
 * tested on its own at the end.
 */
#include "hub/pkg/common/cert.hpp"

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <string>

#include "hub/pkg/common/test_keys.hpp"

namespace hub::common {
namespace {

// Each test gets a new key and a self-signed certificate; pem_ is the text of cert_, which the
// tests then reshape or damage.
class ParseCertFromPEMTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = testing::NewRsaKey();
    cert_ = testing::SelfSignedCert(key_.get(), "device.example");
    pem_ = testing::CertPem(cert_.get());
  }
  EvpPkeyPtr key_;
  X509Ptr cert_;
  std::string pem_;
};

TEST_F(ParseCertFromPEMTest, AcceptsStoredForms) {
  // The last row shows that the block's label is not checked: only its bytes decide whether it is
  // a certificate.
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"plain", pem_},
      {"escaped line ends", testing::ReplaceAll(pem_, "\n", "\\n")},
      {"CR LF line ends", testing::ReplaceAll(pem_, "\n", "\r\n")},
      {"text before the block", "subject=device.example\nissuer: self\n" + pem_},
      {"other block type", testing::ReplaceAll(pem_, "CERTIFICATE", "SOMETHING ELSE")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cert = ParseCertFromPEM(c.text);
    ASSERT_TRUE(cert.has_value()) << cert.error();
    EXPECT_EQ(X509_cmp(cert->get(), cert_.get()), 0);
  }
}

TEST_F(ParseCertFromPEMTest, TakesTheFirstBlock) {
  // Signed with the same key, so only the common name tells the two certificates apart.
  auto other = testing::SelfSignedCert(key_.get(), "second.example");
  auto cert = ParseCertFromPEM(pem_ + testing::CertPem(other.get()));
  ASSERT_TRUE(cert.has_value());
  EXPECT_EQ(testing::CommonName(cert->get()), "device.example");
}

TEST_F(ParseCertFromPEMTest, RefusesWhatIsNotACertificate) {
  const std::string der_body = [&] {
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_X509 allocates the buffer itself, so it is copied into a string
    // and then released with OPENSSL_free.
    const int size = i2d_X509(cert_.get(), &der);
    std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(size));
    OPENSSL_free(der);
    return out;
  }();
  // The rows fail at different steps. Some hold no complete block, while others decode well but do
  // not parse. With "xx" appended the certificate itself parses, and only the check for leftover
  // bytes refuses it.
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"no block", "just some text\n"},
      {"garbage in block", testing::PemOf("CERTIFICATE", "garbage bytes")},
      {"truncated DER", testing::PemOf("CERTIFICATE", der_body.substr(0, der_body.size() - 10))},
      {"trailing bytes after DER", testing::PemOf("CERTIFICATE", der_body + "xx")},
      {"begin line without end", "-----BEGIN CERTIFICATE-----\nMIIB\n"},
      {"private key", testing::Pkcs1PrivatePem(key_.get())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cert = ParseCertFromPEM(c.text);
    ASSERT_FALSE(cert.has_value());
    EXPECT_EQ(cert.error(), "failed to parse PEM block");
  }
}

TEST(UnescapeLineEndsTest, ReplacesLeftToRightWithoutOverlap) {
  // The inputs are C++ literals, so "a\\nb" holds four characters: a, backslash, n and b.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"a\r\nb", "a\nb"},     {"a\\nb", "a\nb"}, {"\r\\n", "\r\n"},  // CR then escaped n: the CR stays
      {"\\\r\n", "\\\n"},                                            // backslash then CR LF
      {"\\\\n", "\\\n"},                                             // the second backslash pairs with n
      {"\r\r\n\n", "\r\n\n"},                                        // one pair only
      {"\\", "\\"},           {"\r", "\r"},      {"n\\", "n\\"},    {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UnescapeLineEnds(c.in), c.out) << "input: " << c.in;
  }
}

}  // namespace
}  // namespace hub::common
