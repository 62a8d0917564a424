/*
 * Keeps the plug-in's process-wide state and turns the client libraries' result codes into the
 * common form: 0 for success, -1 with a stored text for failure. Failing checks pass their text to
 * SetLastError, and the host picks it up later through LastErrorBuffer. The error texts are
 * guarded by a mutex; the search context is not, so making and destroying it must not overlap
 * between threads.
 */
#include "plugins/ulvat/state.hpp"

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>

#include "plugins/platform/sinks.hpp"
#include "plugins/platform/sockets.hpp"
#include "plugins/secure-client/discovery.hpp"
#include "plugins/secure-client/session.hpp"
#include "plugins/ulvat/lists.hpp"
#include "plugins/ulvat/models.hpp"

namespace plugins::ulvat {

std::atomic<bool> legacy_search_done{false};
std::atomic<bool> secure_search_done{false};

namespace {

// The search workers write failure texts beside the caller, so the text
// has a lock of its own; getLastError hands out a snapshot buffer.
std::mutex last_error_lock;
char last_error[kLastErrorSize] = {};
char last_error_out[kLastErrorSize] = {};

std::unique_ptr<PluginContext> context;

}  // namespace

void SetLastError(const std::string& text) {
  std::lock_guard lock(last_error_lock);
  std::snprintf(last_error, sizeof last_error, "%s", text.c_str());
}

std::string LastError() {
  std::lock_guard lock(last_error_lock);
  return last_error;
}

// The snapshot changes on the next call of this function, not on SetLastError, so a worker's
// failure cannot alter a text the host is still reading.
const char* LastErrorBuffer() {
  std::lock_guard lock(last_error_lock);
  std::snprintf(last_error_out, sizeof last_error_out, "%s", last_error);
  return last_error_out;
}

// Codes without a text of their own, such as 0 and -8, end in the default.
const char* ResultText(int code) {
  switch (code) {
    case 1: return "";
    case -1: return "General error";
    case -2: return "Timeout";
    case -3: return "Socket error";
    case -4: return "User break";
    case -5: return "Input invalid";
    case -6: return "File open failed";
    case -7: return "Flash is wrong length";
    case -9: return "File format error";
    case -10: return "Over max limit";
    case -11: return "Memory alloc error";
    case -12: return "Not login";
    default: return "DSCI return unexpected value";
  }
}

int check_result(int code) {
  if (code == 1) return 0;
  SetLastError(ResultText(code));
  return -1;
}

int check_text_arg(const char* text) {
  if (text != nullptr) return 0;
  SetLastError("Input invalid");
  return -1;
}

int check_timeout_arg(int timeout_ms) {
  if (timeout_ms >= 0) return 0;
  SetLastError("Timeout invalid");
  return -1;
}

void debug_print(const char* format, ...) {
  // The extra byte holds the terminator; a longer line is cut by vsnprintf.
  char line[platform::kDebugLineLimit + 1];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  platform::DebugOutput(line);
}

void console_print(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::fflush(stdout);
}

// The order matters: the secure client is started after the sockets, and the first failure ends
// the sequence with its text stored.
int initialize_plugin() {
  if (!platform::StartSockets(1, 1)) {
    SetLastError("init WSAStartup failed");
    return -1;
  }
  if (check_result(secure::sdsc_Init()) != 0) return -1;
  secure_devices().clear();
  secure::sdsc_SetSearchTimeout(500, 3);
  return 0;
}

PluginContext* ensure_context() {
  if (!context) {
    // The nothrow form gives null when memory runs out, so the caller gets a null pointer instead
    // of an exception.
    context.reset(new (std::nothrow) PluginContext);
    if (context) context->model_count = static_cast<std::int32_t>(ModelTable().size());
  }
  return context.get();
}

PluginContext* current_context() { return context.get(); }

// Pointers handed out earlier become invalid here. Without a context the call does nothing.
void destroy_context() { context.reset(); }

}  // namespace plugins::ulvat
