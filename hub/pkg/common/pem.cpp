/*
 * Decodes PEM text into a label and raw bytes by reading it through an in-memory BIO. OpenSSL
 * allocates the name, header and data, and owners take them before the result is checked, so both
 * outcomes free them.
 */
#include "hub/pkg/common/pem.hpp"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <climits>
#include <memory>

namespace hub::common {

namespace {
struct BioFree {
  void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};
struct OpensslFree {
  void operator()(void* p) const noexcept { OPENSSL_free(p); }
};
// The size travels with the deleter because OPENSSL_clear_free must be told how many bytes to
// wipe.
struct ClearFree {
  std::size_t size = 0;
  void operator()(unsigned char* p) const noexcept { OPENSSL_clear_free(p, size); }
};
}  // namespace

// A moved-from block is empty and has nothing to wipe; its buffer went to the new owner, which
// wipes it.
PemBlock::~PemBlock() {
  if (!bytes.empty()) {
    OPENSSL_cleanse(bytes.data(), bytes.size());
  }
}

std::optional<PemBlock> DecodeFirstPEMBlock(std::string_view text) {
  // A memory BIO takes an int length; larger texts cannot be a PEM block we use.
  if (text.empty() || text.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::nullopt;
  }
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) {
    ERR_clear_error();
    return std::nullopt;
  }
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  const int ok = PEM_read_bio_ex(bio.get(), &name, &header, &data, &length, PEM_FLAG_EAY_COMPATIBLE);
  std::unique_ptr<char, OpensslFree> name_owner(name);
  std::unique_ptr<char, OpensslFree> header_owner(header);
  std::unique_ptr<unsigned char, ClearFree> data_owner(
      data, ClearFree{static_cast<std::size_t>(length > 0 ? length : 0)});
  // OpenSSL's error queue outlives the call, so it is emptied to keep this failure from showing up
  // in later ones.
  if (ok != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  PemBlock block;
  block.type = name;
  block.bytes.assign(data, data + length);
  return block;
}

}  // namespace hub::common
