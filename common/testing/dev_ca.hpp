#pragma once

#include <filesystem>

namespace common::testing {

// Copies the development certificate authorities that the build made with
// scripts/dev-ca.sh (root, pic and dm, each cert.pem and privkey.pem) into
// `certsDir`, leaving files that are there already; a daemon under test that
// needs authorities (the hub: <root>/default/certs) gets them this way
// without every test making new keys.
void InstallDevCA(const std::filesystem::path& certsDir);

}  // namespace common::testing
