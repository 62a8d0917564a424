/*
 * Checks SHA-256, the block ciphers and the credential functions built on them, from the
 * primitives up. The GatewayCiphers tests need no settings: they compare with known answers and
 * with OpenSSL, and move bytes between row and column order to relate the devices' ciphers to the
 * standard ones. The GatewayCredentials tests take their keys from a settings file, so each calls
 * Load before it crypts a field in place and compares it with a saved copy. TearDown then runs
 * start-up again without that file.
 */
#include "plugins/gateway-protocol/credentials.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/testing/tempdir.hpp"
#include "plugins/gateway-protocol/session.hpp"

namespace plugins::gateway {
namespace {

std::vector<std::uint8_t> Hex(const std::string& text) {
  std::vector<std::uint8_t> out;
  // Testing i + 1 keeps an empty text from underflowing and drops an odd last digit: "abc" gives
  // the single byte 0xab. A pair that does not start with a hexadecimal digit makes std::stoul
  // throw, which fails the test.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  }
  return out;
}
std::string ToHex(const std::uint8_t* b, std::size_t n) {
  // dsc_HexLower writes a terminating zero after the 2n digits, so the buffer needs one byte more
  // than the text; the resize below then drops it.
  std::string s(2 * n + 1, '\0');
  dsc_HexLower(b, n, s.data());
  s.resize(2 * n);
  return s;
}
// Exchanges byte 4r + c with byte r + 4c.
std::vector<std::uint8_t> Transpose(const std::vector<std::uint8_t>& m) {
  // The exchange is its own inverse, so one function serves both directions. Byte 1 (row 0, column
  // 1) takes byte 4, and byte 4 takes byte 1. The argument must hold 16 bytes.
  std::vector<std::uint8_t> t(16);
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) t[static_cast<std::size_t>(4 * r + c)] = m[static_cast<std::size_t>(r + 4 * c)];
  }
  return t;
}

// The 56-byte message matters for the padding: with the 0x80 byte and the 8-byte length it no
// longer fits one 64-byte block, so the final step has to process a second one.
TEST(GatewayCiphers, Sha256MeetsTheStandardAlsoInOddPieces) {
  struct Case {
    std::string message, digest;
  } cases[] = {
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000, 'a'), "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
  };
  for (const auto& c : cases) {
    std::uint8_t out[32];
    sha256_context whole;
    sha256_Update(whole, c.message.data(), c.message.size());
    sha256_Final(whole, out);
    EXPECT_EQ(ToHex(out, 32), c.digest) << c.message.size();
    sha256_context pieces;
    std::size_t at = 0;
    // Pieces grow by odd sizes 1, 3, 5 and so on, the last cut to what is left. The 56-byte
    // message goes in as 1 + 3 + 5 + 7 + 9 + 11 + 13 = 49 bytes and then 7. The 1000-byte one also
    // has pieces that cross block boundaries, such as bytes 121 to 143. The empty message skips
    // the loop, so here the final step runs without any update.
    for (std::size_t step = 1; at < c.message.size(); step += 2) {
      std::size_t n = std::min(step, c.message.size() - at);
      sha256_Update(pieces, c.message.data() + at, n);
      at += n;
    }
    sha256_Final(pieces, out);
    EXPECT_EQ(ToHex(out, 32), c.digest) << c.message.size();
  }
}

TEST(GatewayCiphers, RijndaelMeetsTheAesExamples) {
  const auto plain = Hex("00112233445566778899aabbccddeeff");
  // One 32-byte key serves all three cases: 4 words use its first 16 bytes, 6 words the first 24
  // and 8 words all of it.
  const auto key = Hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  struct Case {
    int key_words;
    std::string cipher;
  } cases[] = {{4, "69c4e0d86a7b0430d8cdb78070b4c55a"},
               {6, "dda97ca4864cdfe06eaf70a0ec0d7191"},
               {8, "8ea2b7ca516745bfeafc49904b496089"}};
  for (const auto& c : cases) {
    auto block = plain;
    ASSERT_TRUE(RijndaelBlock(block.data(), 4, key.data(), c.key_words, true));
    EXPECT_EQ(ToHex(block.data(), 16), c.cipher) << c.key_words;
    // Decrypts the result of the step before in place, so a failed encryption shows up here as
    // well.
    ASSERT_TRUE(RijndaelBlock(block.data(), 4, key.data(), c.key_words, false));
    EXPECT_EQ(block, plain);
  }
  auto block = plain;
  // Block and key sizes are refused separately: here 5 block words with a good key, then 7 key
  // words with a good block.
  EXPECT_FALSE(RijndaelBlock(block.data(), 5, key.data(), 4, true));
  EXPECT_FALSE(RijndaelBlock(block.data(), 4, key.data(), 7, true));
}

TEST(GatewayCiphers, Aes128WorksRowByRow) {
  const auto key = Hex("000102030405060708090a0b0c0d0e0f");
  const auto plain = Hex("00112233445566778899aabbccddeeff");
  const auto cipher = Hex("69c4e0d86a7b0430d8cdb78070b4c55a");
  // The devices' order is reached by transposing plaintext and key alike; the result is then the
  // standard ciphertext, transposed too.
  auto block = Transpose(plain);
  auto k = Transpose(key);
  aes_Encrypt16(block.data(), k.data());
  EXPECT_EQ(block, Transpose(cipher));
  aes_Decrypt16(block.data(), k.data());
  EXPECT_EQ(block, Transpose(plain));
  // In FIPS-197's own order it is another cipher.
  block = plain;
  aes_Encrypt16(block.data(), key.data());
  EXPECT_NE(block, cipher);
}

TEST(GatewayCiphers, Rijndael256IsTheReferenceAfterRearranging) {
  std::uint8_t key[32], block[32];
  for (int i = 0; i < 32; ++i) {
    // The largest key value is 31 * 7 + 3 = 220, so nothing wraps and all 32 bytes differ. The
    // block bytes differ from each other as well, so a misplaced byte cannot go unnoticed.
    key[i] = static_cast<std::uint8_t>(i * 7 + 3);
    block[i] = static_cast<std::uint8_t>(255 - i);
  }
  std::uint8_t ref_key[32], ref_block[32];
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 8; ++c) {
      // Row 1, column 2 is byte 10 in the devices' order and byte 9 in the column order. Key and
      // block must both be rearranged for the two results to correspond.
      ref_key[4 * c + r] = key[8 * r + c];
      ref_block[4 * c + r] = block[8 * r + c];
    }
  }
  std::uint8_t original[32];
  std::memcpy(original, block, 32);
  rijndael256_Encrypt32(block, key);
  ASSERT_TRUE(RijndaelBlock(ref_block, 8, ref_key, 8, true));
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 8; ++c) EXPECT_EQ(block[8 * r + c], ref_block[4 * c + r]);
  }
  // Without this check, two ciphers that left their blocks alone would pass both the comparison
  // above and the round trip below.
  EXPECT_NE(std::memcmp(block, original, 32), 0);
  rijndael256_Decrypt32(block, key);
  EXPECT_EQ(std::memcmp(block, original, 32), 0);
}

// Vectors from rijndael_reference.py (beside this file), which computes
// Rijndael from its definition and checks itself against FIPS-197 first.
TEST(GatewayCiphers, Rijndael256MeetsItsKnownAnswers) {
  struct Case {
    std::string key, plain, cipher;
  } cases[] = {
      {std::string(64, '0'), std::string(64, '0'),
       "c6227e7740b7e53b5cb77865278eab0726f62366d9aabad908936123a1fc8af3"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "00112233445566778899aabbccddeeff0112233445566778899aabbccddeef00",
       "8270afd6679f2d6e7913cc6bee1773faa7df79ef827dc593949b1a35fe0bf997"},
  };
  // Byte r + 4c of the column order is byte 8r + c of the devices' rows.
  auto rows = [](const std::vector<std::uint8_t>& columns) {
    std::vector<std::uint8_t> out(32);
    for (int r = 0; r < 4; ++r) {
      for (int c = 0; c < 8; ++c) {
        // For row 1, column 2, byte 10 of the result comes from byte 9 of the columns.
        out[static_cast<std::size_t>(8 * r + c)] = columns[static_cast<std::size_t>(r + 4 * c)];
      }
    }
    return out;
  };
  for (const auto& c : cases) {
    // Each vector is used twice: as it stands for RijndaelBlock, and rearranged for the devices'
    // form. A fault in the cipher fails both, a fault in the byte order only the second.
    const auto key = Hex(c.key), plain = Hex(c.plain), cipher = Hex(c.cipher);
    auto block = plain;
    ASSERT_TRUE(RijndaelBlock(block.data(), 8, key.data(), 8, true));
    EXPECT_EQ(ToHex(block.data(), 32), c.cipher);
    ASSERT_TRUE(RijndaelBlock(block.data(), 8, key.data(), 8, false));
    EXPECT_EQ(block, plain);
    // The devices' form of the same cipher.
    auto row_block = rows(plain);
    const auto row_key = rows(key);
    rijndael256_Encrypt32(row_block.data(), row_key.data());
    EXPECT_EQ(row_block, rows(cipher));
    rijndael256_Decrypt32(row_block.data(), row_key.data());
    EXPECT_EQ(row_block, rows(plain));
  }
}

// The transposed AES-128 is OpenSSL's AES-128 between two transposes, for
// keys and blocks across the byte range.
TEST(GatewayCiphers, Aes128RowByRowIsOpenSslTransposed) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ASSERT_NE(ctx, nullptr);
  // A fixed seed gives the same keys and blocks on every run, so the round number printed on
  // failure is enough to repeat it.
  std::uint32_t seed = 0x9e3779b9u;
  auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    // The multiplication wraps modulo 2^32 on purpose. The top byte is taken because the low bits
    // of such a generator repeat after short periods.
    return static_cast<std::uint8_t>(seed >> 24);
  };
  for (int round = 0; round < 64; ++round) {
    std::vector<std::uint8_t> key(16), plain(16);
    for (auto& b : key) b = next();
    for (auto& b : plain) b = next();
    // The key is drawn first and then overwritten, so the bytes of the plaintext and of later
    // rounds stay the same with or without this special case.
    if (round == 0) std::fill(key.begin(), key.end(), 0xff);
    const auto k = Transpose(key), p = Transpose(plain);
    std::vector<std::uint8_t> expect(32);
    int n = 0;
    ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, k.data(), nullptr), 1);
    // One whole block goes in without padding, so the update call gives all 16 bytes and no final
    // call is needed.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    ASSERT_EQ(EVP_EncryptUpdate(ctx, expect.data(), &n, p.data(), 16), 1);
    ASSERT_EQ(n, 16);
    expect.resize(16);
    auto block = plain;
    aes_Encrypt16(block.data(), key.data());
    EXPECT_EQ(block, Transpose(expect)) << round;
    aes_Decrypt16(block.data(), key.data());
    EXPECT_EQ(block, plain) << round;
  }
  EVP_CIPHER_CTX_free(ctx);
}

class GatewayCredentials : public ::testing::Test {
 protected:
  // The variable must point at the finished file before dsc_Startup runs, since that is when the
  // tests expect the constants to be taken up.
  void Load(const std::string& json) {
    auto file = dir / "settings.json";
    common::testing::WriteFile(file, json);
    ::chmod(file.c_str(), 0600);
    ::setenv(kSettingsVariable, file.c_str(), 1);
    dsc_Startup();
  }
  void TearDown() override {
    ::unsetenv(kSettingsVariable);
    // The variable is removed first, so this start-up does not see the test's file and the next
    // test begins without its constants.
    dsc_Startup();
  }
  common::testing::TempDir dir;
};

TEST_F(GatewayCredentials, VersionsRoundTripUnderTheConfiguredConstants) {
  Load(R"({"version1_key": "00112233445566778899aabbccddeeff",
           "version2_constant": "0f0e0d0c0b0a09080706050403020100f0e0d0c0b0a090807060504030201000",
           "snmp_text_constant": "ABCDEFGHIJKLMNOP"})");
  std::uint8_t field[64], original[64];
  // 64 bytes are four units of version 1 or two of version 2, so more than one unit is processed
  // either way.
  for (int i = 0; i < 64; ++i) original[i] = field[i] = static_cast<std::uint8_t>(i);
  for (std::uint8_t version : {1, 2}) {
    ASSERT_TRUE(dsc_CryptCredential(field, 64, version, 1));
    EXPECT_NE(std::memcmp(field, original, 64), 0);
    // Units are processed each by itself: equal units stay equal.
    ASSERT_TRUE(dsc_CryptCredential(field, 64, version, 0));
    EXPECT_EQ(std::memcmp(field, original, 64), 0) << int(version);
  }
  // An unknown version counts as success although it changes nothing; true therefore does not mean
  // that the field was encrypted.
  ASSERT_TRUE(dsc_CryptCredential(field, 64, 3, 1));
  EXPECT_EQ(std::memcmp(field, original, 64), 0);
  ASSERT_TRUE(dsc_CryptRuntimeKey(field, 4, 1));
  EXPECT_NE(std::memcmp(field, original, 64), 0);
  // The direction is 2 here and 0 above, and both decrypt; 1 is the value that encrypts.
  ASSERT_TRUE(dsc_CryptRuntimeKey(field, 4, 2));
  EXPECT_EQ(std::memcmp(field, original, 64), 0);
}

// Only whole units are processed: a field of another length is refused
// and nothing around it is touched.
TEST_F(GatewayCredentials, FieldsOfPartialUnitsAreRefused) {
  Load(R"({"version1_key": "00112233445566778899aabbccddeeff",
           "version2_constant": "0f0e0d0c0b0a09080706050403020100f0e0d0c0b0a090807060504030201000"})");
  // Version 2 works in 32-byte units: 20 is less than one, 33 is one and a byte over. Version 1
  // works in 16-byte units: 20 leaves 4 bytes over, 8 is half a unit and 48 is three. Length 0 is
  // no units at all and is accepted.
  struct Case {
    std::uint8_t version;
    std::size_t length;
    bool done;
  } cases[] = {{2, 20, false}, {2, 33, false}, {2, 32, true}, {2, 0, true},
               {1, 20, false}, {1, 8, false},  {1, 16, true}, {1, 48, true}};
  for (const auto& c : cases) {
    // The field sits at the start of a larger area whose tail must stay.
    std::uint8_t area[96], original[96];
    for (int i = 0; i < 96; ++i) original[i] = area[i] = static_cast<std::uint8_t>(i * 5 + 1);
    EXPECT_EQ(dsc_CryptCredential(area, c.length, c.version, 1), c.done) << int(c.version) << " " << c.length;
    // Holds for accepted lengths too: after 32 bytes are encrypted, the other 64 of the area must
    // be unchanged.
    EXPECT_EQ(std::memcmp(area + c.length, original + c.length, sizeof area - c.length), 0)
        << int(c.version) << " " << c.length;
    // A refusal has to come before the first unit is processed. With length 33, the leading 32
    // bytes must also be as they were.
    if (!c.done) {
      EXPECT_EQ(std::memcmp(area, original, sizeof area), 0) << int(c.version) << " " << c.length;
    }
  }
}

TEST_F(GatewayCredentials, MissingConstantsProtectNothing) {
  // The version-1 key has 4 digits instead of 32, the SNMP text 5 characters instead of 16, and
  // the version-2 constant is absent. Both malformed and absent values must count as not
  // configured.
  Load(R"({"version1_key": "0011", "snmp_text_constant": "short"})");
  std::uint8_t field[32] = {1, 2, 3};
  std::uint8_t original[32];
  std::memcpy(original, field, 32);
  // 32 bytes are whole units for both versions, so the refusals come from the missing constants
  // and not from the length.
  EXPECT_FALSE(dsc_CryptCredential(field, 32, 1, 1));
  EXPECT_FALSE(dsc_CryptCredential(field, 32, 2, 1));
  EXPECT_FALSE(dsc_CryptRuntimeKey(field, 2, 1));
  EXPECT_EQ(std::memcmp(field, original, 32), 0);
}

}  // namespace
}  // namespace plugins::gateway
