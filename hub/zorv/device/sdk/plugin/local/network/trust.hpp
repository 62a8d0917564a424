#pragma once

// Which devices the hub believes when it talks to them directly: device
// certificates accepted although no authority the system trusts signed them
// (HTTPS), and the one SSH host key accepted from each device address
// (NETCONF). Read from the device manager's configuration section at start
// and read-only afterwards; with nothing set, HTTPS trusts the system's
// authorities only and NETCONF accepts no host key at all.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace hub::device::network {

using Sha256 = std::array<std::uint8_t, 32>;

// The settings as the configuration writes them.
struct TrustSettings {
  std::vector<std::string> trustedDeviceCertificates;           // PEM texts
  std::map<std::string, std::string> trustedDeviceHostKeys;     // device address -> SHA-256 fingerprint
};

// Reads `trustedDeviceCertificates` (a list of texts) and
// `trustedDeviceHostKeys` (an object of texts) from the device manager's
// section; absent or null members are empty.
std::expected<TrustSettings, std::string> TrustSettingsFromConfig(const nlohmann::json& section);

// A host key fingerprint as `ssh-keygen -l` prints it ("SHA256:" and 43
// base64 characters) or as 64 hexadecimal digits, with or without colons.
std::expected<Sha256, std::string> ParseHostKeyFingerprint(std::string_view text);
// The first form above.
std::string FormatHostKeyFingerprint(const Sha256& digest);

class Trust {
 public:
  // Every certificate must parse and every fingerprint must read.
  static std::expected<std::shared_ptr<const Trust>, std::string> Make(const TrustSettings& settings);

  // By the SHA-256 digest of the certificate's DER form.
  bool CertificateTrusted(const Sha256& derDigest) const { return certificates_.contains(derDigest); }
  bool HasCertificates() const { return !certificates_.empty(); }
  // The host key accepted from that address, if any.
  std::optional<Sha256> HostKey(const std::string& address) const;

 private:
  std::set<Sha256> certificates_;
  std::map<std::string, Sha256> hostKeys_;
};

// The settings every later direct call uses; set at start.
void SetTrust(std::shared_ptr<const Trust> trust);
std::shared_ptr<const Trust> CurrentTrust();

// TrustSettingsFromConfig, Trust::Make and SetTrust in one; on failure the
// trust in force is left as it was.
std::expected<void, std::string> LoadTrust(const nlohmann::json& devicemgrSection);

// Whether `address` is what a device record holds as its address: an IPv4
// address in dotted form (nothing that could add a user, port or path to
// the URL or SSH target built from it).
bool ValidDeviceAddress(std::string_view address);

}  // namespace hub::device::network
