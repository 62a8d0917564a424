/*
 * Encrypts plaintexts with hand-written padding, passes them to DecryptData as base64, and checks
 * what comes back. The encrypting helper uses the same OpenSSL ciphers as the code under test, so
 * a published vector is added to tie the result to the standard. A last table covers each kind of
 * bad input with its exact message.
 */
#include "hub/pkg/common/decrypt.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <string>

#include "common/base64/base64.hpp"

namespace hub::common {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Repeat(std::uint8_t value, std::size_t count) { return Bytes(count, value); }

// The first argument is a copy, so the caller's bytes stay unchanged and calls can be nested.
Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes Text(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Bytes run 0xa0, 0xa1 and so on, so no two positions of a key are alike; a 32-byte key ends in
// 0xbf.
Bytes KeyOf(std::size_t size) {
  Bytes key(size);
  for (std::size_t i = 0; i < size; ++i) {
    key[i] = static_cast<std::uint8_t>(0xa0 + i);
  }
  return key;
}

// AES-ECB without padding, as the sender does it.
Bytes Encrypt(const Bytes& key, const Bytes& plain) {
  // Sizes other than 16 and 24 pick AES-256, which reads 32 key bytes, so callers must pass 16, 24
  // or 32.
  const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_ecb()
                             : key.size() == 24 ? EVP_aes_192_ecb()
                                                : EVP_aes_256_ecb();
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  EXPECT_EQ(EVP_EncryptInit_ex2(ctx.get(), cipher, key.data(), nullptr, nullptr), 1);
  // Without padding the output is as long as the input, which must be whole blocks; no final call
  // is needed then.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  Bytes encrypted(plain.size());
  int written = 0;
  EXPECT_EQ(
      EVP_EncryptUpdate(ctx.get(), encrypted.data(), &written, plain.data(), static_cast<int>(plain.size())),
      1);
  return encrypted;
}

std::string EncryptToBase64(const Bytes& key, const Bytes& plain) {
  // The leading colons are required: inside hub::common, a bare "common" would find hub::common
  // itself.
  return ::common::base64::Encode(Encrypt(key, plain));
}

TEST(DecryptDataTest, DecryptsEachBlockOnItsOwnAndDropsPadding) {
  const Bytes hello = Text("hello, device");  // 13 bytes
  const Bytes two_blocks = Text("0123456789abcdef0123456789abcdef");
  // Each plaintext adds up to whole blocks: 13 bytes of text plus three bytes of 3, or 15 plus one
  // 0. In "padding bytes unchecked" the last byte 2 drops 0xff and itself, and 0xee stays. The
  // identical blocks would come back different if decryption chained them.
  const struct {
    const char* name;
    std::size_t key_size;
    Bytes plain;
    Bytes expected;
  } cases[] = {
      {"AES-128", 16, Concat(hello, Repeat(3, 3)), hello},
      {"AES-192", 24, Concat(hello, Repeat(3, 3)), hello},
      {"AES-256", 32, Concat(hello, Repeat(3, 3)), hello},
      {"full padding block", 16, Concat(two_blocks, Repeat(0x10, 16)), two_blocks},
      {"identical blocks, no chaining", 32, Concat(Concat(two_blocks, two_blocks), Repeat(0x10, 16)),
       Concat(two_blocks, two_blocks)},
      {"zero drops nothing", 16, Concat(Text("fifteen bytes!!"), Repeat(0, 1)),
       Concat(Text("fifteen bytes!!"), Repeat(0, 1))},
      {"padding bytes unchecked", 16, Concat(Text("thirteen byte"), Bytes{0xee, 0xff, 0x02}),
       Text("thirteen byte\xee")},
      {"whole data dropped", 24, Repeat(0x10, 16), Bytes{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes key = KeyOf(c.key_size);
    auto plain = DecryptData(key, EncryptToBase64(key, c.plain));
    ASSERT_TRUE(plain.has_value()) << plain.error();
    EXPECT_EQ(*plain, c.expected);
  }
}

TEST(DecryptDataTest, MatchesTheFips197Vector) {
  // FIPS-197 appendix C.1: key 000102..0f turns 00112233..ff into the block
  // below. A second block of pure padding follows it.
  Bytes key(16);
  Bytes plain(16);
  for (std::uint8_t i = 0; i < 16; ++i) {
    key[i] = i;
    // Multiplying by 0x11 repeats the hex digit: 1 gives 0x11 and 15 gives 0xff.
    plain[i] = static_cast<std::uint8_t>(i * 0x11);
  }
  const Bytes known{0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30,
                    0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a};
  // The padding block is encrypted separately and simply appended, which works because ECB blocks
  // do not depend on each other. Its 16 drops exactly that block.
  auto both = DecryptData(key, ::common::base64::Encode(Concat(known, Encrypt(key, Repeat(0x10, 16)))));
  ASSERT_TRUE(both.has_value()) << both.error();
  EXPECT_EQ(*both, plain);

  // Alone, the block ends in 0xff, more than its 16 bytes.
  auto alone = DecryptData(key, ::common::base64::Encode(known));
  ASSERT_FALSE(alone.has_value());
  EXPECT_EQ(alone.error(), "unpad error");
}

TEST(DecryptDataTest, RefusesBadInput) {
  const Bytes key = KeyOf(16);
  // Each row passes the checks that come before the one it aims at, so the bad keys are paired
  // with well-formed text. Twenty "A" symbols decode to 15 bytes, and 23 with one "=" to 17, one
  // short of a block and one over. The final row ends in 17, one more than its 16 bytes.
  const struct {
    const char* name;
    Bytes key;
    std::string text;
    std::string error;
  } cases[] = {
      {"invalid base64", key, "not*base64", "illegal base64 data at input byte 3"},
      {"key of 15 bytes", KeyOf(15), EncryptToBase64(key, Repeat(1, 16)), "invalid AES key size 15"},
      {"key of 0 bytes", Bytes{}, EncryptToBase64(key, Repeat(1, 16)), "invalid AES key size 0"},
      {"empty data", key, "", "encrypted data is not a non-empty multiple of 16 bytes"},
      {"15 bytes", key, "AAAAAAAAAAAAAAAAAAAA", "encrypted data is not a non-empty multiple of 16 bytes"},
      {"17 bytes", key, "AAAAAAAAAAAAAAAAAAAAAAA=", "encrypted data is not a non-empty multiple of 16 bytes"},
      {"last byte beyond the data", key, EncryptToBase64(key, Concat(Repeat(1, 15), Bytes{17})),
       "unpad error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plain = DecryptData(c.key, c.text);
    ASSERT_FALSE(plain.has_value());
    EXPECT_EQ(plain.error(), c.error);
  }
}

}  // namespace
}  // namespace hub::common
