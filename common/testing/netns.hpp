#pragma once

#include <string>

namespace common::testing {

// Moves the calling process into a network namespace of its own with the
// loopback interface up. Daemons started afterwards (and every client the test
// runs) bind their fixed ports there without meeting other tests or the host.
// Returns an empty text on success, else what failed.
std::string EnterPrivateNetwork();

}  // namespace common::testing
