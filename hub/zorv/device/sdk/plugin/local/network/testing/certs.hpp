#pragma once

// Certificates made fresh by each test run for the devices' test servers.

#include <string>

namespace hub::device::network::testing {

struct KeyPair {
  std::string certPem;
  std::string keyPem;
};

// A certificate authority of its own.
struct TestCA {
  KeyPair pair;
  // A server certificate signed by this authority naming the IP address
  // `ip` (subjectAltName).
  KeyPair Issue(const std::string& ip) const;
};
TestCA MakeCA();

// A self-signed certificate that names no address.
KeyPair SelfSigned();

}  // namespace hub::device::network::testing
