#include "plugins/platform/sinks.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace plugins::platform {
namespace {

std::mutex hook_lock;  // guards hook and hook_user
SinkHook hook = nullptr;
void* hook_user = nullptr;

void Deliver(SinkKind kind, std::string_view text) {
  SinkHook h;
  void* user;
  {
    std::lock_guard lock(hook_lock);
    h = hook;
    user = hook_user;
  }
  if (h) {
    h(kind, text, user);
    return;
  }
  const char* tag = kind == SinkKind::kMessageBox ? "[message box] " : "";
  std::fprintf(stderr, "%s%.*s\n", tag, static_cast<int>(text.size()), text.data());
}

}  // namespace

void ShowMessageBox(std::string_view text, std::string_view, MessageIcon) {
  Deliver(SinkKind::kMessageBox, text);
}

void DebugOutput(std::string_view text) { Deliver(SinkKind::kDebugOutput, text.substr(0, kDebugLineLimit)); }

bool InteractiveDesktop() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] != '\0') return true;
  }
  return ::isatty(STDERR_FILENO) == 1;
}

void SetSinkHook(SinkHook h, void* user) {
  std::lock_guard lock(hook_lock);
  hook = h;
  hook_user = user;
}

}  // namespace plugins::platform
