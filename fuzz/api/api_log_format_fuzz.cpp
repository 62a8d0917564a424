// Feeds arbitrary request paths to the engine's log line formatting: a
// client chooses the path, and whatever it is, every line must stay one line
// of the log and never read outside its input.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "hub/runtime/api/log_format.hpp"

namespace {

bool HasControl(std::string_view text) {
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace hub::api::logformat;
  const std::string_view path(reinterpret_cast<const char*>(data), size);

  const std::string quoted = Quote(path);
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"' || HasControl(quoted)) std::abort();

  const std::string escaped = EscapeControls(path);
  if (HasControl(escaped) || escaped.size() < path.size()) std::abort();

  const std::string api = APILine("GET", escaped);
  if (HasControl(api) || !api.starts_with("[API] GET    ")) std::abort();

  const std::string line = HTTPLine(std::chrono::system_clock::now(), 200, std::chrono::microseconds(size),
                                    "127.0.0.1", "GET", path);
  // The one line break is the line's own, at its end.
  if (line.empty() || line.back() != '\n' || HasControl(std::string_view(line).substr(0, line.size() - 1))) {
    std::abort();
  }

  // The same bytes as a query: masking keeps its pairs and is done in one go.
  const std::string masked = MaskQueryTokens(path);
  auto pairs = [](std::string_view text) { return std::count(text.begin(), text.end(), '&'); };
  if (pairs(masked) != pairs(path) || masked.size() > path.size() + pairs(path) + 2 ||
      MaskQueryTokens(masked) != masked) {
    std::abort();
  }
  return 0;
}
