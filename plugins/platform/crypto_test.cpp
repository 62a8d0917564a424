/*
 * Checks MD5 and the AES-128 block functions against published vectors, comparing lowercase hex
 * text so that a mismatch is readable.
 */
#include "plugins/platform/crypto.hpp"

#include <gtest/gtest.h>

#include <string>

namespace plugins::platform {
namespace {

std::string Hex(const std::uint8_t* p, std::size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    // High nibble first: 0xd4 becomes "d4".
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

TEST(PlatformCrypto, Md5MatchesThePublishedVectors) {
  // The 80-digit input is longer than MD5's 64-byte block, so it also covers a message that spans
  // blocks.
  struct Case {
    std::string in, digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    std::uint8_t out[16];
    Md5({reinterpret_cast<const std::uint8_t*>(c.in.data()), c.in.size()}, out);
    EXPECT_EQ(Hex(out, 16), c.digest) << c.in;
  }
}

TEST(PlatformCrypto, AesBlockMatchesFips197AndDecryptsBack) {
  // FIPS-197 appendix C.1.
  std::uint8_t key[16], block[16];
  for (int i = 0; i < 16; ++i) {
    key[i] = static_cast<std::uint8_t>(i);
    // Gives 00, 11, 22 up to ff, the plaintext that the decryption at the end must restore in
    // place.
    block[i] = static_cast<std::uint8_t>(i * 0x11);
  }
  ASSERT_TRUE(Aes128EncryptBlock(key, block));
  EXPECT_EQ(Hex(block, 16), "69c4e0d86a7b0430d8cdb78070b4c55a");
  ASSERT_TRUE(Aes128DecryptBlock(key, block));
  EXPECT_EQ(Hex(block, 16), "00112233445566778899aabbccddeeff");
}

}  // namespace
}  // namespace plugins::platform
