// Windows: the hashes and the block cipher of the system's CNG provider.
// The algorithm providers are opened once and shared by every thread, as
// CNG allows.
#include <windows.h>
// After windows.h, which bcrypt.h builds on.
#include <bcrypt.h>

#include <algorithm>

#include "plugins/platform/crypto.hpp"

namespace plugins::platform {
namespace {

struct Providers {
  BCRYPT_ALG_HANDLE md5 = nullptr;
  BCRYPT_ALG_HANDLE sha256 = nullptr;
  BCRYPT_ALG_HANDLE aes = nullptr;
  Providers() {
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&md5, BCRYPT_MD5_ALGORITHM, nullptr, 0))) md5 = nullptr;
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&sha256, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
      sha256 = nullptr;
    }
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&aes, BCRYPT_AES_ALGORITHM, nullptr, 0)) ||
        !BCRYPT_SUCCESS(::BCryptSetProperty(
            aes, BCRYPT_CHAINING_MODE, reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_ECB)),
            sizeof(BCRYPT_CHAIN_MODE_ECB), 0))) {
      if (aes) ::BCryptCloseAlgorithmProvider(aes, 0);
      aes = nullptr;
    }
  }
  // Kept until the process ends: a library unloading while another thread
  // hashes would pull them from under it.
};

const Providers& Algorithms() {
  static const Providers* providers = new Providers();
  return *providers;
}

bool Block(const std::uint8_t key[16], std::uint8_t block[16], bool encrypt) {
  BCRYPT_ALG_HANDLE aes = Algorithms().aes;
  if (!aes) return false;
  BCRYPT_KEY_HANDLE handle = nullptr;
  if (!BCRYPT_SUCCESS(
          ::BCryptGenerateSymmetricKey(aes, &handle, nullptr, 0, const_cast<PUCHAR>(key), 16, 0))) {
    return false;
  }
  std::uint8_t out[16];
  ULONG n = 0;
  NTSTATUS status = encrypt ? ::BCryptEncrypt(handle, block, 16, nullptr, nullptr, 0, out, sizeof out, &n, 0)
                            : ::BCryptDecrypt(handle, block, 16, nullptr, nullptr, 0, out, sizeof out, &n, 0);
  ::BCryptDestroyKey(handle);
  bool ok = BCRYPT_SUCCESS(status) && n == 16;
  if (ok) {
    for (int i = 0; i < 16; ++i) block[i] = out[i];
  }
  Wipe(out, sizeof out);
  return ok;
}

// A one-shot digest; zeros when the provider fails, as on Linux.
void Digest(BCRYPT_ALG_HANDLE algorithm, std::span<const std::uint8_t> data, std::uint8_t* out, ULONG size) {
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool ok = algorithm && BCRYPT_SUCCESS(::BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0));
  // CNG takes lengths of 32 bits; longer data goes in pieces.
  for (std::size_t at = 0; ok && at < data.size();) {
    ULONG piece = static_cast<ULONG>(std::min<std::size_t>(data.size() - at, 0x40000000u));
    ok = BCRYPT_SUCCESS(::BCryptHashData(hash, const_cast<PUCHAR>(data.data() + at), piece, 0));
    at += piece;
  }
  ok = ok && BCRYPT_SUCCESS(::BCryptFinishHash(hash, out, size, 0));
  if (hash) ::BCryptDestroyHash(hash);
  if (!ok) {
    for (ULONG i = 0; i < size; ++i) out[i] = 0;
  }
}

}  // namespace

void Md5(std::span<const std::uint8_t> data, std::uint8_t out[16]) {
  Digest(Algorithms().md5, data, out, 16);
}

// The context is a hash handle; a null one (the provider failed) gives a
// digest of zeros.
Sha256::Sha256() : context_(nullptr) {
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (Algorithms().sha256 && BCRYPT_SUCCESS(::BCryptCreateHash(Algorithms().sha256, &hash, nullptr, 0,
                                                               nullptr, 0, BCRYPT_HASH_REUSABLE_FLAG))) {
    context_ = hash;
  }
}

Sha256::~Sha256() {
  if (context_) ::BCryptDestroyHash(static_cast<BCRYPT_HASH_HANDLE>(context_));
}

void Sha256::Update(std::span<const std::uint8_t> data) {
  for (std::size_t at = 0; context_ && at < data.size();) {
    ULONG piece = static_cast<ULONG>(std::min<std::size_t>(data.size() - at, 0x40000000u));
    ::BCryptHashData(static_cast<BCRYPT_HASH_HANDLE>(context_), const_cast<PUCHAR>(data.data() + at), piece,
                     0);
    at += piece;
  }
}

void Sha256::Final(std::uint8_t out[32]) {
  // A reusable hash starts afresh once finished.
  if (!context_ ||
      !BCRYPT_SUCCESS(::BCryptFinishHash(static_cast<BCRYPT_HASH_HANDLE>(context_), out, 32, 0))) {
    for (int i = 0; i < 32; ++i) out[i] = 0;
  }
}

bool Aes128EncryptBlock(const std::uint8_t key[16], std::uint8_t block[16]) {
  return Block(key, block, true);
}
bool Aes128DecryptBlock(const std::uint8_t key[16], std::uint8_t block[16]) {
  return Block(key, block, false);
}

void Wipe(void* data, std::size_t size) { ::SecureZeroMemory(data, size); }

}  // namespace plugins::platform
