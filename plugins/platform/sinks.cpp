/*
 * Hands each message box and debug text to the installed hook or, when none is set, to the system
 * sink; the hook and its user pointer change and are read together under one mutex.
 */
#include "plugins/platform/sinks.hpp"

#include <mutex>

#include "plugins/platform/system_sinks.hpp"

namespace plugins::platform {
namespace {

std::mutex hook_lock;  // guards hook and hook_user
SinkHook hook = nullptr;
void* hook_user = nullptr;

// True when a hook took the text.
bool Hooked(SinkKind kind, std::string_view text) {
  SinkHook h;
  void* user;
  {
    std::lock_guard lock(hook_lock);
    h = hook;
    user = hook_user;
  }
  if (!h) return false;
  // Called after the lock is released, so a hook may itself use SetSinkHook or a sink without
  // deadlock.
  h(kind, text, user);
  return true;
}

}  // namespace

void ShowMessageBox(std::string_view text, std::string_view caption, MessageIcon icon) {
  if (!Hooked(SinkKind::kMessageBox, text)) detail::SystemMessageBox(text, caption, icon);
}

void DebugOutput(std::string_view text) {
  text = text.substr(0, kDebugLineLimit);
  if (!Hooked(SinkKind::kDebugOutput, text)) detail::SystemDebugOutput(text);
}

bool InteractiveDesktop() { return detail::SystemInteractiveDesktop(); }

void SetSinkHook(SinkHook h, void* user) {
  std::lock_guard lock(hook_lock);
  hook = h;
  hook_user = user;
}

}  // namespace plugins::platform
