#pragma once
// The system's own form of the sinks, behind the hook of sinks.cpp: one
// implementation per operating system (sinks_posix.cpp, sinks_win32.cpp).
#include <string_view>

#include "plugins/platform/sinks.hpp"

namespace plugins::platform::detail {

void SystemMessageBox(std::string_view text, std::string_view caption, MessageIcon icon);
void SystemDebugOutput(std::string_view text);
bool SystemInteractiveDesktop();

}  // namespace plugins::platform::detail
