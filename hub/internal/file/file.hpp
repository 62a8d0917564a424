#pragma once

#include <filesystem>

namespace hub::file {

// True when the path exists and is not a directory; false when it is missing,
// a directory, or cannot be examined.
bool FileExists(const std::filesystem::path& path);

}  // namespace hub::file
