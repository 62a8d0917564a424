#include "plugins/platform/sinks.hpp"

#include <cstdio>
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

void SetSinkHook(SinkHook h, void* user) {
  std::lock_guard lock(hook_lock);
  hook = h;
  hook_user = user;
}

}  // namespace plugins::platform
