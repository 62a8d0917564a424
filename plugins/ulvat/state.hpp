#pragma once
// Process-wide state of the gateway plug-in: the last failure text, the
// result-code texts of both client libraries, the debug output and the
// lazily made context of the searches.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace plugins::ulvat {

inline constexpr std::size_t kLastErrorSize = 1024;
inline constexpr std::size_t kAddressListLimit = 65536;

// Replaces the failure text (copied, never interpreted; cut to 1023
// characters). A success never clears it.
void SetLastError(const std::string& text);
// The text now, as a copy.
std::string LastError();
// The plug-in's own buffer for getLastError; the next failure changes it.
const char* LastErrorBuffer();

// The text of a client result code; empty for 1.
const char* ResultText(int code);
// 0 for 1 (both clients' success), else the code's text and -1.
int check_result(int code);
// -1 with "Input invalid" for a null text.
int check_text_arg(const char* text);
// -1 with "Timeout invalid" for a negative time-out.
int check_timeout_arg(int timeout_ms);
// One line to the debugger's output, at most 511 characters.
void debug_print(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A console line, flushed at once.
void console_print(const char* format, ...) __attribute__((format(printf, 1, 2)));

// dll_initialize of both bindings: the socket library, the secure client
// and its search timing; the secure device list is emptied.
int initialize_plugin();

struct PluginContext {
  std::int32_t model_count = 0;
  std::uint32_t search_target = 0;
  std::vector<std::uint32_t> addresses;  // at most kAddressListLimit
};

// The context, made when missing; null only when it cannot be made.
PluginContext* ensure_context();
PluginContext* current_context();
void destroy_context();

// Done flags of the search workers.
extern std::atomic<bool> legacy_search_done;
extern std::atomic<bool> secure_search_done;

}  // namespace plugins::ulvat
