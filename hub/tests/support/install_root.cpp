/*
 * Fills an install root with the shipped hub/default files and three certificate authorities
 * before a daemon boots from it. PrepareInstallRoot copies into the root it is given, taking the
 * authorities from TheSet, which runs the shell script once and keeps its output in a temporary
 * directory shared by later calls. Both copies skip existing files, so a repeated call on one root
 * changes nothing already there.
 */
#include "hub/tests/support/install_root.hpp"

#include <mutex>
#include <stdexcept>
#include <string>

#include "common/testing/daemon.hpp"
#include "common/testing/tempdir.hpp"

namespace hub::testing {

namespace fs = std::filesystem;

namespace {

// One certificate authority: a key and a certificate, self-signed or signed by root.
constexpr const char* kMakeSet = R"sh(
set -e
cd "$1"
ca() {
  mkdir -p "$1"
  openssl genrsa -traditional -out "$1/privkey.pem" 2048 2>/dev/null
  printf 'basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign,digitalSignature\nsubjectKeyIdentifier=hash\n' > "$1/ext.cnf"
  if [ "$1" = root ]; then
    openssl req -x509 -new -key root/privkey.pem -subj "/O=Zorv Inc./CN=Test Root CA" -days 30 \
      -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign,digitalSignature \
      -out root/cert.pem
  else
    openssl req -new -key "$1/privkey.pem" -subj "/O=Zorv Inc./CN=Test $1 CA" -out "$1/req.csr"
    openssl x509 -req -in "$1/req.csr" -CA root/cert.pem -CAkey root/privkey.pem -CAcreateserial \
      -days 30 -extfile "$1/ext.cnf" -out "$1/cert.pem" 2>/dev/null
    rm -f "$1/req.csr"
  fi
  rm -f "$1/ext.cnf"
}
ca root
ca pic
ca dm
rm -f root/cert.srl
)sh";

// The directory is a function static, so the set lasts until the program ends. If the script
// fails, the exception leaves the once flag unset and the next call tries again.
const fs::path& TheSet() {
  static common::testing::TempDir dir;
  static std::once_flag once;
  std::call_once(once, [] {
    // After -c and the script, "sh" becomes $0 and the directory becomes $1, which the script
    // enters first.
    auto made = common::testing::RunProgram(
        {.program = "/bin/sh", .args = {"-c", kMakeSet, "sh", dir.path().string()}}, std::chrono::seconds(60));
    if (made.status != 0) throw std::runtime_error("making the test certificate authorities: " + made.output);
  });
  return dir.path();
}

}  // namespace

void PrepareInstallRoot(const fs::path& root) {
  fs::create_directories(root / "default");
  fs::copy(common::testing::SourcePath("hub/default"), root / "default",
           fs::copy_options::recursive | fs::copy_options::skip_existing);
  const fs::path& set = TheSet();
  for (const char* ca : {"root", "pic", "dm"}) {
    fs::path to = root / "default/certs" / ca;
    fs::create_directories(to);
    for (const char* file : {"cert.pem", "privkey.pem"}) {
      fs::copy_file(set / ca / file, to / file, fs::copy_options::skip_existing);
    }
  }
}

}  // namespace hub::testing
