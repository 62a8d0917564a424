#pragma once
// Cryptographic primitives the protocols of the devices fix: MD5, SHA-256 and single
// AES-128 blocks without chaining. Nothing here chooses a scheme; the callers
// speak what the devices expect.
#include <cstddef>
#include <cstdint>
#include <span>

namespace plugins::platform {

// MD5 of the bytes (RFC 1321).
void Md5(std::span<const std::uint8_t> data, std::uint8_t out[16]);

// SHA-256 (FIPS 180-4) over data given in any number of pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(std::span<const std::uint8_t> data);
  // The digest; the context starts afresh afterwards.
  void Final(std::uint8_t out[32]);

 private:
  void* context_;
};
// One 16-byte block encrypted or decrypted in place under a 16-byte key
// (FIPS-197, one block, no padding). False only when the library fails.
bool Aes128EncryptBlock(const std::uint8_t key[16], std::uint8_t block[16]);
bool Aes128DecryptBlock(const std::uint8_t key[16], std::uint8_t block[16]);

// Overwrites memory that held a secret in a way the compiler keeps.
void Wipe(void* data, std::size_t size);

}  // namespace plugins::platform
