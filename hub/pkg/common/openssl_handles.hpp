#pragma once

#include <openssl/types.h>

#include <memory>

namespace hub::common {

// Owning handles for the OpenSSL objects these helpers hand out, so that a
// caller can never forget the matching *_free call.
struct X509Free {
  void operator()(X509* cert) const noexcept;
};
struct EvpPkeyFree {
  void operator()(EVP_PKEY* key) const noexcept;
};

using X509Ptr = std::unique_ptr<X509, X509Free>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

}  // namespace hub::common
