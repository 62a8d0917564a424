#pragma once

#include <filesystem>

namespace hub::testing {

// Lays out what the hub daemon needs in a fresh install root before its
// first boot: the files it ships with (hub/default: the migrations the
// provisioning service cannot start without, among others) and development
// certificate authorities under
// default/certs/{root,pic,dm}/{cert.pem,privkey.pem} (RSA keys in PKCS#1;
// pic and dm signed by root). The set is made once per test program with
// openssl and copied; files already there are kept.
void PrepareInstallRoot(const std::filesystem::path& root);

}  // namespace hub::testing
