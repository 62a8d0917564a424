/*
 * Gets an X.509 certificate out of PEM text: line ends are evened out first, then the first block
 * is decoded and its bytes are parsed as DER.
 */
#include "hub/pkg/common/cert.hpp"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <climits>
#include <string>

#include "hub/pkg/common/pem.hpp"

namespace hub::common {

std::string UnescapeLineEnds(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A matched pair is consumed whole, so CR CR LF becomes CR LF. The length check keeps a final
    // CR or backslash as it is.
    if (i + 1 < text.size() &&
        ((text[i] == '\r' && text[i + 1] == '\n') || (text[i] == '\\' && text[i + 1] == 'n'))) {
      out.push_back('\n');
      ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::expected<X509Ptr, std::string> ParseCertFromPEM(std::string_view pem) {
  const std::string failure = "failed to parse PEM block";
  auto block = DecodeFirstPEMBlock(UnescapeLineEnds(pem));
  // d2i_X509 takes a long, so a larger size would not survive the cast below.
  if (!block || block->bytes.size() > static_cast<std::size_t>(LONG_MAX)) {
    return std::unexpected(failure);
  }
  const unsigned char* cursor = block->bytes.data();
  const unsigned char* const end = cursor + block->bytes.size();
  X509Ptr cert(d2i_X509(nullptr, &cursor, static_cast<long>(block->bytes.size())));
  // Bytes after the certificate mean the block is not one DER certificate.
  if (!cert || cursor != end) {
    // OpenSSL queues errors per thread; a leftover entry could be taken for the failure of a later
    // call.
    ERR_clear_error();
    return std::unexpected(failure);
  }
  return cert;
}

}  // namespace hub::common
