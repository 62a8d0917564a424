#include "hub/pkg/common/rsa_keypair.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/evp.h>

#include "hub/pkg/common/pem.hpp"
#include "hub/pkg/common/rsa_key.hpp"

namespace hub::common {
namespace {

EvpPkeyPtr DecodePublicPem(const std::string& pem) {
  EVP_PKEY* raw = nullptr;
  OSSL_DECODER_CTX* ctx = OSSL_DECODER_CTX_new_for_pkey(&raw, "PEM", "type-specific", "RSA",
                                                        EVP_PKEY_PUBLIC_KEY, nullptr, nullptr);
  const auto* data = reinterpret_cast<const unsigned char*>(pem.data());
  std::size_t size = pem.size();
  OSSL_DECODER_from_data(ctx, &data, &size);
  OSSL_DECODER_CTX_free(ctx);
  return EvpPkeyPtr(raw);
}

std::uint64_t PublicExponent(const EVP_PKEY* key) {
  BIGNUM* e = nullptr;
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e);
  const std::uint64_t value = BN_get_word(e);
  BN_free(e);
  return value;
}

TEST(CreateRSAKeyPairTest, MakesA2048BitKeyWithPkcs1Pem) {
  auto pair = CreateRSAKeyPair();
  ASSERT_TRUE(pair.has_value()) << pair.error();
  ASSERT_TRUE(pair->RSAPrivateKey);
  EXPECT_EQ(EVP_PKEY_get_base_id(pair->RSAPrivateKey.get()), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(pair->RSAPrivateKey.get()), 2048);
  EXPECT_EQ(PublicExponent(pair->RSAPrivateKey.get()), 65537u);
  BIGNUM* third_prime = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(pair->RSAPrivateKey.get(), OSSL_PKEY_PARAM_RSA_FACTOR3, &third_prime), 0);
  BN_free(third_prime);

  // PKCS#1 bodies: RSAPrivateKey starts with a version INTEGER followed by
  // the modulus INTEGER, RSAPublicKey directly with the modulus INTEGER; the
  // PKCS#8 and SubjectPublicKeyInfo forms have a SEQUENCE there instead.
  ASSERT_TRUE(pair->PrivateKeyPEM.starts_with("-----BEGIN RSA PRIVATE KEY-----\n"));
  ASSERT_TRUE(pair->PrivateKeyPEM.ends_with("-----END RSA PRIVATE KEY-----\n"));
  auto private_block = DecodeFirstPEMBlock(pair->PrivateKeyPEM);
  ASSERT_TRUE(private_block.has_value());
  ASSERT_GT(private_block->bytes.size(), 8u);
  EXPECT_EQ(private_block->bytes[4], 0x02);
  EXPECT_EQ(private_block->bytes[7], 0x02);

  ASSERT_TRUE(pair->PublicKeyPEM.starts_with("-----BEGIN RSA PUBLIC KEY-----\n"));
  ASSERT_TRUE(pair->PublicKeyPEM.ends_with("-----END RSA PUBLIC KEY-----\n"));
  auto public_block = DecodeFirstPEMBlock(pair->PublicKeyPEM);
  ASSERT_TRUE(public_block.has_value());
  ASSERT_GT(public_block->bytes.size(), 5u);
  EXPECT_EQ(public_block->bytes[4], 0x02);

  auto reparsed = ParseRSAPrivateKey(pair->PrivateKeyPEM);
  ASSERT_TRUE(reparsed.has_value());
  EXPECT_EQ(EVP_PKEY_eq(reparsed->get(), pair->RSAPrivateKey.get()), 1);
  auto public_key = DecodePublicPem(pair->PublicKeyPEM);
  ASSERT_TRUE(public_key);
  EXPECT_EQ(EVP_PKEY_eq(public_key.get(), pair->RSAPrivateKey.get()), 1);
}

TEST(CreateRSAKeyPairTest, EveryCallMakesANewKey) {
  auto first = CreateRSAKeyPair();
  auto second = CreateRSAKeyPair();
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_NE(first->PrivateKeyPEM, second->PrivateKeyPEM);
  EXPECT_NE(EVP_PKEY_eq(first->RSAPrivateKey.get(), second->RSAPrivateKey.get()), 1);
}

}  // namespace
}  // namespace hub::common
