#pragma once
// What the private export file needs of the operating system; the file's
// logic is the same on both (private_file.cpp).
#include <cstdio>

namespace plugins::platform::private_file_os {

// A new file of the process's owner alone, open for reading and writing,
// named `name` with its last six characters chosen so that the file is new
// (never an existing file or a link's target). Null, with nothing left
// behind, when none can be made.
std::FILE* CreateNew(char* name);
bool Truncate(std::FILE* file);
// Puts the finished file in the target's place by name: a link standing
// there is replaced, not followed.
bool Replace(const char* from, const char* to);
void Remove(const char* name);

}  // namespace plugins::platform::private_file_os
