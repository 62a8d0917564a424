/*
 * Checks the credential functions against fixed digests and cipher blocks, and against MD5 values
 * put together here by hand. Password changes are undone the way a receiver would do it, using the
 * values of t carried in the body. The protocol key is shared by the whole process, so the test
 * that replaces it puts the usual one back, and the settings file cases run in child processes.
 */
#include "plugins/legacy-protocol/credentials.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <string>

#include "common/testing/tempdir.hpp"

namespace plugins::legacy {
namespace {

std::string Hex(const std::uint8_t* p, std::size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// Joins the bytes itself instead of calling DigestWith, so the two can be compared. It does not
// cut the text, so callers must pass 16 characters at most.
void Md5Of(std::uint8_t out[16], const std::string& a, const std::uint8_t* extra, std::size_t n) {
  std::string all = a + std::string(reinterpret_cast<const char*>(extra), n);
  md5_Digest(out, all.data(), all.size());
}

TEST(LegacyCredentials, LoginDigestAppendsTheNonceBytesAsReceived) {
  // Copying the raw bytes into the nonce makes the expected digest independent of the host's byte
  // order.
  const std::uint8_t raw[4] = {1, 2, 3, 4};
  std::uint32_t nonce;
  std::memcpy(&nonce, raw, 4);
  std::uint8_t digest[16];
  LoginDigest(digest, "sixteen-chars-pw", nonce);
  EXPECT_EQ(Hex(digest, 16), "5e23015a6623d82d8cb38dc0dbaee8c0");
  // Texts are cut at 16 characters.
  std::uint8_t cut[16];
  LoginDigest(cut, "sixteen-chars-pwXYZ", nonce);
  EXPECT_EQ(Hex(cut, 16), Hex(digest, 16));
}

TEST(LegacyCredentials, PasswordChangeBlockGivesTheNewPasswordBack) {
  struct Case {
    std::string middle;  // empty: main set; two bytes: the device number
  } cases[] = {{""}, {std::string("\x07\x00", 2)}};
  const std::uint32_t t = 0x01020304;
  for (const auto& c : cases) {
    std::uint8_t body[40];
    const auto* middle = reinterpret_cast<const std::uint8_t*>(c.middle.data());
    PasswordChange(body, "old-password", "brand-new-secret", {middle, c.middle.size()}, t);
    EXPECT_EQ(Hex(body, 4), "04030201");
    EXPECT_EQ(Hex(body + 20, 4), "01020304");
    // Room for a two-byte device number and t. The four bytes of t are taken from the body as
    // sent, little-endian for the pad and later big-endian for the check.
    std::uint8_t tail[6];
    std::memcpy(tail, middle, c.middle.size());
    std::memcpy(tail + c.middle.size(), body, 4);
    std::uint8_t pad[16];
    Md5Of(pad, "old-password", tail, c.middle.size() + 4);
    std::string recovered;
    for (int i = 0; i < 16; ++i) recovered += static_cast<char>(body[4 + i] ^ pad[i]);
    EXPECT_EQ(recovered, "brand-new-secret");
    std::memcpy(tail + c.middle.size(), body + 20, 4);
    std::uint8_t check[16];
    Md5Of(check, "brand-new-secret", tail, c.middle.size() + 4);
    EXPECT_EQ(Hex(body + 24, 16), Hex(check, 16));
  }
}

TEST(LegacyCredentials, MaskIsItsOwnInverseAndUsesTheKeyForTwentyBytes) {
  std::uint8_t field[20] = {'s', 'e', 'c', 'r', 'e', 't'};
  std::uint8_t copy[20];
  std::memcpy(copy, field, 20);
  Mask(field, 20, "keytext", 77);
  EXPECT_NE(std::memcmp(field, copy, 20), 0);
  // The pad's last four bytes are the key's first four.
  for (int i = 16; i < 20; ++i) EXPECT_EQ(field[i] ^ copy[i], "keyt"[i - 16]);
  Mask(field, 20, "keytext", 77);
  EXPECT_EQ(std::memcmp(field, copy, 20), 0);
  // The second call restored the field, so this starts from the clear text again; a zero tail in
  // the pad must leave bytes 16 to 19 as they are.
  Mask(field, 20, "keytext", 77, true);
  for (int i = 16; i < 20; ++i) EXPECT_EQ(field[i], copy[i]);
}

TEST(LegacyCredentials, CredentialFieldsUseTheProtocolKey) {
  std::uint8_t block[32];
  // Both blocks hold the same text, so equal results show that no block depends on the one before
  // it.
  std::memcpy(block, "0123456789abcdef0123456789abcdef", 32);
  dsc_CryptCredential(block, 2, 1);
  EXPECT_EQ(Hex(block, 16), "5398856fa6d69c2008bb6c5ac1204c83");
  EXPECT_EQ(Hex(block + 16, 16), "5398856fa6d69c2008bb6c5ac1204c83");  // each block on its own
  dsc_CryptCredential(block, 2, 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(block), 32), "0123456789abcdef0123456789abcdef");

  std::uint8_t key[16];
  EXPECT_FALSE(ParseKey("6e90", key));
  EXPECT_FALSE(ParseKey("zz90c3f1b24d8a17e5c0936b4f72d18a", key));
  ASSERT_TRUE(ParseKey("00000000000000000000000000000001", key));
  SetCredentialKey(key);
  std::memcpy(block, "0123456789abcdef", 16);
  dsc_CryptCredential(block, 1, 1);
  EXPECT_NE(Hex(block, 16), "5398856fa6d69c2008bb6c5ac1204c83");
  // The default key has to return here, or later tests in this process would encrypt under the
  // replacement.
  ASSERT_TRUE(ParseKey("6e90c3f1b24d8a17e5c0936b4f72d18a", key));
  SetCredentialKey(key);
}

// The key is read once per process, so each case runs in a process of its
// own.
TEST(LegacyCredentials, KeyComesFromTheSettingsFileUnlessOthersMayWriteIt) {
  // In this style the child runs the test program afresh, so its key is not loaded yet, whatever
  // this process has done before.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  common::testing::TempDir dir;
  const std::string path = (dir / "tessvo.json").string();
  std::ofstream(path) << R"({"legacy_credential_key": "000102030405060708090a0b0c0d0e0f"})";
  struct Case {
    mode_t mode;
    std::uint8_t first, last;
  } cases[] = {{0600, 0x00, 0x0f}, {0666, 0x6e, 0x8a}};
  // With mode 0600 the key from the file is expected, first byte 0x00 and last 0x0f. With 0666 the
  // file is passed over and the default's 0x6e and 0x8a remain.
  for (const auto& c : cases) {
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    EXPECT_EXIT(
        {
          setenv("TESSVO_SETTINGS", path.c_str(), 1);
          const std::uint8_t* key = CredentialKey();
          std::exit(key[0] == c.first && key[15] == c.last ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << std::oct << c.mode;
  }
}

TEST(LegacyCredentials, FieldSizesByType) {
  struct Case {
    std::uint16_t type;
    std::size_t size;
  } cases[] = {{0, 16}, {1, 32}, {2, 64}, {3, 128}, {4, 16}, {0xffff, 16}};
  for (const auto& c : cases) EXPECT_EQ(FieldSizeOfType(c.type), c.size) << c.type;
}

}  // namespace
}  // namespace plugins::legacy
