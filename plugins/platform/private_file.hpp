#pragma once
// Files that hold secrets (configuration exports with passwords).
#include <cstdio>

namespace plugins::platform {

// Creates or truncates the file at `path` (single-byte text) for its owner
// alone, open for reading and writing in binary; an existing file loses
// whatever others could do with it. Null when it cannot.
std::FILE* CreatePrivateFile(const char* path);

}  // namespace plugins::platform
