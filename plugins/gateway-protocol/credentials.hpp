#pragma once
// What protects credentials on the gateways' wire: SHA-256 and MD5 digests of
// the logins, AES-128 and Rijndael-256 in the devices' byte order for
// credential fields, and the run-time key of SNMP secrets. The schemes are the
// devices'; their constants come from the settings only.
#include <cstddef>
#include <cstdint>

#include "plugins/platform/crypto.hpp"

namespace plugins::gateway {

// SHA-256 (FIPS 180-4) in pieces of any length.
using sha256_context = platform::Sha256;
inline void sha256_Update(sha256_context& c, const void* data, std::size_t size) {
  c.Update({static_cast<const std::uint8_t*>(data), size});
}
inline void sha256_Final(sha256_context& c, std::uint8_t out[32]) { c.Final(out); }

// AES-128 of one block in place, key and block taken row by row (byte 4r + c
// is row r, column c: the transpose of FIPS-197's order).
void aes_Encrypt16(std::uint8_t block[16], const std::uint8_t key[16]);
void aes_Decrypt16(std::uint8_t block[16], const std::uint8_t key[16]);

// Rijndael with a 256-bit block and key, 14 rounds, row shifts 1, 3 and 4;
// key and block taken row by row (byte 8r + c is row r, column c).
void rijndael256_Encrypt32(std::uint8_t block[32], const std::uint8_t key[32]);
void rijndael256_Decrypt32(std::uint8_t block[32], const std::uint8_t key[32]);
// The same cipher for any Rijndael block and key of 4, 6 or 8 words, with
// bytes in FIPS-197's column order (exposed for tests). False for other
// sizes.
bool RijndaelBlock(std::uint8_t* block, int block_words, const std::uint8_t* key, int key_words, bool encrypt);

// Encrypts (direction 1) or decrypts a field of `length` bytes in place by
// credential version: 1 AES-128 units of 16 bytes, 2 Rijndael-256 units of 32
// bytes, other versions nothing. False when the version's constant is not
// configured, or when `length` is not whole units: the field is then left as
// it is rather than protected under a made-up key or written past its end.
bool dsc_CryptCredential(std::uint8_t* field, std::size_t length, std::uint8_t version, std::uint8_t direction);
// `blocks` 16-byte blocks under the run-time SNMP key; false when its text
// constant is not configured.
bool dsc_CryptRuntimeKey(std::uint8_t* field, std::size_t blocks, std::uint8_t direction);

// Each byte as two lower-case hexadecimal digits, then a terminating zero.
void dsc_HexLower(const std::uint8_t* bytes, std::size_t count, char* out);

void md5_Digest(std::uint8_t out[16], const void* data, std::size_t size);

// The constants as the settings carry them: the version-1 key as 32
// hexadecimal digits, the version-2 constant as 64, the SNMP text as 16
// characters. Empty or malformed values count as not configured.
inline constexpr const char* kVersion1KeySetting = "version1_key";
inline constexpr const char* kVersion2ConstantSetting = "version2_constant";
inline constexpr const char* kSnmpTextSetting = "snmp_text_constant";

}  // namespace plugins::gateway
