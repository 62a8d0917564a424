/*
 * Defines the deleters out of line, so that users of the handles need only OpenSSL's type
 * declarations.
 */
#include "hub/pkg/common/openssl_handles.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace hub::common {

void X509Free::operator()(X509* cert) const noexcept { X509_free(cert); }

void EvpPkeyFree::operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }

}  // namespace hub::common
