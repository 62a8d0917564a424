/*
 * Turns the configured certificates and host key fingerprints into SHA-256 digests and holds the
 * result for the whole process. LoadTrust runs the path in order: the JSON section becomes plain
 * settings, Trust::Make parses these into an immutable Trust, and SetTrust swaps it in. Each step
 * reports its failure as text that names the configuration entry, and nothing is swapped in before
 * all of it has parsed. Readers take a shared pointer from CurrentTrust, so a later swap does not
 * change what they already hold.
 */
#include "hub/zorv/device/sdk/plugin/local/network/trust.hpp"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <mutex>

#include "hub/pkg/common/base64.hpp"

namespace hub::device::network {

namespace {

std::mutex trustMutex;  // guards currentTrust
// Starts as an empty Trust and is never null, as SetTrust replaces null too; callers of
// CurrentTrust can use the pointer without a check.
std::shared_ptr<const Trust> currentTrust = std::make_shared<const Trust>();

// Returns -1 for a character that is no hexadecimal digit, which callers must test before
// combining digits.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Every certificate of a PEM text (a device may be listed with its chain;
// only the one it presents matters).
std::expected<std::vector<Sha256>, std::string> CertificateDigests(const std::string& pem) {
  // The BIO reads straight from `pem` without copying it, so the text has to outlive the BIO.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                &BIO_free);
  if (!bio) return std::unexpected("out of memory");
  std::vector<Sha256> digests;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    Sha256 digest{};
    unsigned int length = 0;
    // X509_digest hashes the DER encoding, the same form CertificateTrusted expects its digest to
    // be taken from.
    const bool ok = X509_digest(cert, EVP_sha256(), digest.data(), &length) == 1 && length == digest.size();
    // Freed before the result is checked, so the early return does not leak it.
    X509_free(cert);
    if (!ok) return std::unexpected("cannot digest the certificate");
    digests.push_back(digest);
  }
  if (digests.empty()) return std::unexpected("holds no PEM certificate");
  return digests;
}

}  // namespace

std::expected<TrustSettings, std::string> TrustSettingsFromConfig(const nlohmann::json& section) {
  TrustSettings settings;
  // A missing section is no error and gives empty settings, while a section of the wrong type is
  // refused.
  if (section.is_null()) return settings;
  if (!section.is_object()) return std::unexpected("devicemgr: the section must be an object");
  if (auto it = section.find("trustedDeviceCertificates"); it != section.end() && !it->is_null()) {
    if (!it->is_array()) return std::unexpected("devicemgr.trustedDeviceCertificates must be a list of texts");
    for (const auto& pem : *it) {
      // One entry of the wrong type refuses the whole section; entries are not skipped.
      if (!pem.is_string()) return std::unexpected("devicemgr.trustedDeviceCertificates must be a list of texts");
      settings.trustedDeviceCertificates.push_back(pem.get<std::string>());
    }
  }
  if (auto it = section.find("trustedDeviceHostKeys"); it != section.end() && !it->is_null()) {
    if (!it->is_object()) {
      return std::unexpected("devicemgr.trustedDeviceHostKeys must map device addresses to fingerprints");
    }
    for (const auto& [address, fingerprint] : it->items()) {
      if (!fingerprint.is_string()) {
        return std::unexpected("devicemgr.trustedDeviceHostKeys must map device addresses to fingerprints");
      }
      settings.trustedDeviceHostKeys[address] = fingerprint.get<std::string>();
    }
  }
  return settings;
}

std::expected<Sha256, std::string> ParseHostKeyFingerprint(std::string_view text) {
  Sha256 digest{};
  constexpr std::string_view kPrefix = "SHA256:";
  if (text.starts_with(kPrefix)) {
    std::string b64(text.substr(kPrefix.size()));
    // ssh-keygen leaves out the padding.
    if (b64.size() == 43) b64 += '=';
    auto bytes = common::DecodeBase64Std(b64);
    if (!bytes || bytes->size() != digest.size()) {
      return std::unexpected("not a SHA-256 fingerprint: " + std::string(text));
    }
    std::copy(bytes->begin(), bytes->end(), digest.begin());
    return digest;
  }
  std::string hex;
  for (char c : text) {
    // Colons are dropped wherever they stand; the length check below then asks for exactly 64
    // remaining characters.
    if (c != ':') hex += c;
  }
  if (hex.size() != digest.size() * 2) return std::unexpected("not a SHA-256 fingerprint: " + std::string(text));
  for (size_t i = 0; i < digest.size(); ++i) {
    const int hi = HexValue(hex[2 * i]);
    const int lo = HexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::unexpected("not a SHA-256 fingerprint: " + std::string(text));
    // Two digits make one byte: "a1" gives 10 * 16 + 1 = 161.
    digest[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return digest;
}

std::string FormatHostKeyFingerprint(const Sha256& digest) {
  // Base64 writes 4 characters for each 3 bytes begun, and EVP_EncodeBlock adds a terminating
  // null: for 32 bytes that is 4 * 11 + 1 = 45. It returns 44, the length without the null, and
  // dropping the one '=' leaves the 43 characters that ParseHostKeyFingerprint pads again.
  std::string out(4 * ((digest.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest.data(),
                                static_cast<int>(digest.size()));
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  return "SHA256:" + out;
}

// Fills a mutable Trust and hands it out as const only when complete; at the first bad entry the
// partly filled one is dropped. The error carries the list index or the address so that the entry
// can be found.
std::expected<std::shared_ptr<const Trust>, std::string> Trust::Make(const TrustSettings& settings) {
  auto trust = std::make_shared<Trust>();
  for (size_t i = 0; i < settings.trustedDeviceCertificates.size(); ++i) {
    auto digests = CertificateDigests(settings.trustedDeviceCertificates[i]);
    if (!digests) {
      return std::unexpected("devicemgr.trustedDeviceCertificates[" + std::to_string(i) + "] " + digests.error());
    }
    // A set, so a certificate listed twice, or shared by several chains, counts once.
    trust->certificates_.insert(digests->begin(), digests->end());
  }
  for (const auto& [address, fingerprint] : settings.trustedDeviceHostKeys) {
    auto digest = ParseHostKeyFingerprint(fingerprint);
    if (!digest) return std::unexpected("devicemgr.trustedDeviceHostKeys[" + address + "]: " + digest.error());
    trust->hostKeys_[address] = *digest;
  }
  return std::shared_ptr<const Trust>(std::move(trust));
}

// Matches the exact text of the address as the configuration wrote it.
std::optional<Sha256> Trust::HostKey(const std::string& address) const {
  auto it = hostKeys_.find(address);
  if (it == hostKeys_.end()) return std::nullopt;
  return it->second;
}

// Null stands for trusting nothing extra and becomes an empty Trust.
void SetTrust(std::shared_ptr<const Trust> trust) {
  if (!trust) trust = std::make_shared<const Trust>();
  std::lock_guard lock(trustMutex);
  currentTrust = std::move(trust);
}

std::shared_ptr<const Trust> CurrentTrust() {
  std::lock_guard lock(trustMutex);
  return currentTrust;
}

std::expected<void, std::string> LoadTrust(const nlohmann::json& devicemgrSection) {
  auto settings = TrustSettingsFromConfig(devicemgrSection);
  if (!settings) return std::unexpected(settings.error());
  auto trust = Trust::Make(*settings);
  if (!trust) return std::unexpected(trust.error());
  // The last step on purpose: each return above leaves the current trust untouched.
  SetTrust(std::move(*trust));
  return {};
}

bool ValidDeviceAddress(std::string_view address) {
  if (address.empty() || address.size() > 15) return false;
  const std::string text(address);
  in_addr parsed{};
  // inet_pton wants all four parts, unlike inet_aton, which would also read "10.1" as an address.
  return inet_pton(AF_INET, text.c_str(), &parsed) == 1;
}

}  // namespace hub::device::network
