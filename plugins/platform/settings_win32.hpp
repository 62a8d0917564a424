#pragma once
// The Windows settings file's access check, apart from any file, so that
// every list can be judged (Wine keeps Unix mode bits on files, not lists).
#include <string>

namespace plugins::platform {

// "" when a file of this security descriptor (its owner and list) may steer
// the library, else the reason.
std::string JudgeSettingsAccess(const void* descriptor);

}  // namespace plugins::platform
