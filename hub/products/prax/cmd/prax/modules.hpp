#pragma once

#include <vector>

#include "hub/runtime/bootstrap/service.hpp"

namespace hub::prax {

// The fixed module table of the daemon. The order is a contract: a service
// resolves what it needs from the registry during its own construction or
// start, and a provider's export is registered only once it has started.
std::vector<bootstrap::Module> Modules(bootstrap::BootManager& boot);

}  // namespace hub::prax
