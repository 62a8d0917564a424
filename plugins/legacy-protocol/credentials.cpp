/*
 * Builds the digests, XOR pads and AES blocks that carry credentials on the wire. Digests and pads
 * go through DigestWith, which cuts a text, appends a few bytes and hashes the result; login,
 * masking and password changes differ in what they append. The AES side works block by block under
 * one key held for the whole process. That key is loaded on first use, by whichever of
 * CredentialKey and SetCredentialKey is called first.
 */
#include "plugins/legacy-protocol/credentials.hpp"

#include <cstring>
#include <mutex>

#include "plugins/legacy-protocol/bytes.hpp"
#include "plugins/platform/crypto.hpp"
#include "plugins/platform/settings.hpp"

namespace plugins::legacy {
namespace {

namespace pf = plugins::platform;

// The key every device of the protocol shares; a settings file may give
// another one.
constexpr const char* kDefaultCredentialKey = "6e2e3a3dd436d64996757e35bd0ca61b";
constexpr const char* kSettingsVariable = "TESSVO_SETTINGS";

std::once_flag key_once;
std::uint8_t key[16];

// The built-in key goes in first, so the key is usable when there are no settings or the
// configured text is malformed. The configured one is parsed into its own buffer because ParseKey
// can fail after writing some bytes.
void LoadKey() {
  ParseKey(kDefaultCredentialKey, key);
  auto settings = pf::LoadSettings(kSettingsVariable);
  if (!settings) return;
  std::string text = settings->Text("legacy_credential_key", "");
  std::uint8_t configured[16];
  if (!text.empty() && ParseKey(text.c_str(), configured)) std::memcpy(key, configured, 16);
  pf::Wipe(configured, sizeof configured);
  pf::Wipe(text.data(), text.size());
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void PutBe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

}  // namespace

void md5_Digest(std::uint8_t out[16], const void* data, std::size_t size) {
  pf::Md5({static_cast<const std::uint8_t*>(data), size}, out);
}

int aes_Encrypt16(std::uint8_t block[16], const std::uint8_t k[16]) {
  return pf::Aes128EncryptBlock(k, block) ? 1 : 0;
}
int aes_Decrypt16(std::uint8_t block[16], const std::uint8_t k[16]) {
  return pf::Aes128DecryptBlock(k, block) ? 1 : 0;
}

bool ParseKey(const char* text, std::uint8_t out[16]) {
  if (!text || std::strlen(text) != 32) return false;
  for (int i = 0; i < 16; ++i) {
    int hi = Hex(text[2 * i]), lo = Hex(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

const std::uint8_t* CredentialKey() {
  std::call_once(key_once, LoadKey);
  return key;
}

// Loading comes first even though its result is overwritten: otherwise the first later
// CredentialKey call would run LoadKey and undo the replacement.
void SetCredentialKey(const std::uint8_t k[16]) {
  std::call_once(key_once, LoadKey);
  std::memcpy(key, k, 16);
}

void dsc_CryptCredential(std::uint8_t* blocks, int count, int direction) {
  if (!blocks) return;
  const std::uint8_t* k = CredentialKey();
  for (int i = 0; i < count; ++i) {
    std::uint8_t* b = blocks + 16 * static_cast<std::size_t>(i);
    if (direction == 1) {
      aes_Encrypt16(b, k);
    } else {
      aes_Decrypt16(b, k);
    }
  }
}

std::size_t TextLength(const char* text, std::size_t limit) {
  if (!text) return 0;
  std::size_t n = 0;
  while (n < limit && text[n]) ++n;
  return n;
}

// The cut text and the extra bytes must fit in 64 bytes together. They are joined without a
// terminator or padding between them.
void DigestWith(std::uint8_t out[16], const char* text, std::size_t limit, std::span<const std::uint8_t> extra) {
  std::uint8_t buffer[64];
  const std::size_t n = TextLength(text, limit);
  std::memcpy(buffer, text, n);
  std::memcpy(buffer + n, extra.data(), extra.size());
  md5_Digest(out, buffer, n + extra.size());
  pf::Wipe(buffer, sizeof buffer);
}

void LoginDigest(std::uint8_t out[16], const char* password, std::uint32_t nonce) {
  std::uint8_t raw[4];
  std::memcpy(raw, &nonce, 4);  // the nonce's bytes in the order they came
  DigestWith(out, password, 16, raw);
}

void Mask(std::uint8_t* field, std::size_t width, const char* key_text, std::uint32_t t, bool zero_tail,
          std::size_t key_limit) {
  std::uint8_t tle[4];
  PutLe32(tle, t);
  std::uint8_t pad[20] = {};
  DigestWith(pad, key_text, key_limit, tle);
  if (width > 16 && !zero_tail) {
    // A key text shorter than four characters leaves the rest of the pad zero, so those field
    // bytes stay unchanged. "keytext" supplies "keyt".
    const std::size_t n = TextLength(key_text, 4);
    std::memcpy(pad + 16, key_text, n);
  }
  for (std::size_t i = 0; i < width && i < sizeof pad; ++i) field[i] ^= pad[i];
  pf::Wipe(pad, sizeof pad);
}

void PasswordChange(std::uint8_t out[40], const char* current, const char* fresh,
                    std::span<const std::uint8_t> middle, std::uint32_t t) {
  std::uint8_t extra[8];
  if (!middle.empty()) std::memcpy(extra, middle.data(), middle.size());
  PutLe32(out, t);
  // t sits after the middle bytes, and the slot is overwritten in the other byte order before the
  // second digest, so the first must be finished by then. With 8 bytes in extra, middle can be at
  // most 4. For t = 0x01020304 the first digest ends in 04 03 02 01, the second in 01 02 03 04.
  PutLe32(extra + middle.size(), t);
  std::uint8_t pad[16];
  DigestWith(pad, current, 16, {extra, middle.size() + 4});
  std::uint8_t block[16] = {};
  std::memcpy(block, fresh, TextLength(fresh, 16));
  for (int i = 0; i < 16; ++i) out[4 + i] = block[i] ^ pad[i];
  PutBe32(out + 20, t);
  PutBe32(extra + middle.size(), t);
  DigestWith(out + 24, fresh, 16, {extra, middle.size() + 4});
  pf::Wipe(pad, sizeof pad);
  pf::Wipe(block, sizeof block);
}

std::size_t FieldSizeOfType(std::uint16_t type) {
  switch (type) {
    case 1:
      return 32;
    case 2:
      return 64;
    case 3:
      return 128;
    default:
      return 16;
  }
}

}  // namespace plugins::legacy
