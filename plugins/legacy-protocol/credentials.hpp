#pragma once
// What protects credentials on the legacy protocol's wire: the MD5 digests of
// the logins and second-set requests, the XOR pads of password changes and
// masked texts, and the AES blocks of account passwords and the SNMP agent's
// credential fields. The schemes are the devices'; they are kept as the
// devices expect them.
#include <cstddef>
#include <cstdint>
#include <span>

namespace plugins::legacy {

void md5_Digest(std::uint8_t out[16], const void* data, std::size_t size);
// One block in place under a 16-byte key; 1, or 0 when the library fails.
int aes_Encrypt16(std::uint8_t block[16], const std::uint8_t key[16]);
int aes_Decrypt16(std::uint8_t block[16], const std::uint8_t key[16]);

// Encrypts (direction 1) or decrypts (any other value) `count` blocks of 16
// bytes in place, each on its own, under the protocol credential key.
void dsc_CryptCredential(std::uint8_t* blocks, int count, int direction);

// The protocol credential key: the settings member "legacy_credential_key"
// (32 hexadecimal digits) of the library's settings file, else the key the
// devices ship with. Never printed.
const std::uint8_t* CredentialKey();
// Replaces the key (tests; a settings file read after start-up).
void SetCredentialKey(const std::uint8_t key[16]);
// Parses 32 hexadecimal digits; false for anything else.
bool ParseKey(const char* text, std::uint8_t key[16]);

// Length of a text field of the protocol: at most `limit` characters.
std::size_t TextLength(const char* text, std::size_t limit);

// MD5(text cut to `limit` characters, then the extra bytes).
void DigestWith(std::uint8_t out[16], const char* text, std::size_t limit, std::span<const std::uint8_t> extra);

// Login digest: MD5(password, then the four nonce bytes as received).
void LoginDigest(std::uint8_t out[16], const char* password, std::uint32_t nonce);

// XORs a field of `width` bytes (16 or 20) with the pad MD5(key text, then
// t as four little-endian bytes); for 20 bytes the pad's last four bytes are
// the key text's first four, or zero with `zero_tail`. The key text is cut
// to `key_limit` characters (the PPP table's pad uses 15).
void Mask(std::uint8_t* field, std::size_t width, const char* key, std::uint32_t t, bool zero_tail = false,
          std::size_t key_limit = 16);

// The 40 bytes of a password change: t little-endian, the new password XOR
// MD5(current, then `middle`, then t LE), t big-endian, MD5(new, then
// `middle`, then t BE). `middle` is empty for the main set and the device
// number for the second set.
void PasswordChange(std::uint8_t out[40], const char* current, const char* fresh,
                    std::span<const std::uint8_t> middle, std::uint32_t t);

// Size of a digest or block field of the account commands by its type.
std::size_t FieldSizeOfType(std::uint16_t type);

}  // namespace plugins::legacy
