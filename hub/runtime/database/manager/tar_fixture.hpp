#pragma once

// Gzipped tar archives made and read in memory, for the tests of backups and
// restores: they build archives the hub never would (escaping names, missing
// or extra files) and look inside the ones it makes.

#include <string>
#include <utility>
#include <vector>

namespace hub::database::testing {

// Name and content of one regular file, in archive order.
using TarEntries = std::vector<std::pair<std::string, std::string>>;

std::string TarGz(const TarEntries& files);
TarEntries UntarGz(const std::string& bytes);

}  // namespace hub::database::testing
