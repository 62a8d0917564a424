#pragma once
// Where the plug-ins show things to a person: message boxes and the
// debugger's output. The Linux build writes both to standard error; a test
// may catch them instead.
#include <cstddef>
#include <string_view>

namespace plugins::platform {

enum class MessageIcon { kInformation, kWarning, kError };
enum class SinkKind { kMessageBox, kDebugOutput };

// A debugger-output line holds at most this many characters; longer texts
// are cut.
inline constexpr std::size_t kDebugLineLimit = 511;

void ShowMessageBox(std::string_view text, std::string_view caption, MessageIcon icon);
void DebugOutput(std::string_view text);

// Whether a person can see message boxes: on Linux, when standard error is
// a terminal or a desktop display is named (DISPLAY, WAYLAND_DISPLAY);
// services and other background processes have none of them.
bool InteractiveDesktop();

// While set, the sinks hand their texts to the hook instead of standard
// error. Null restores the normal sinks.
using SinkHook = void (*)(SinkKind kind, std::string_view text, void* user);
void SetSinkHook(SinkHook hook, void* user);

}  // namespace plugins::platform
