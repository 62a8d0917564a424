/*
 * Supplies an environment value copied at start-up and two text helpers that keep no state.
 */
#include "ownerset/pkg/common/common.hpp"

#include <cstdlib>

namespace ownerset::common {

namespace {
std::string EnvAtStart(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}
}  // namespace

const std::string RTM_URL = EnvAtStart("RTM_URL");

std::string ReplaceNewlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // The bound check leaves a final CR or backslash as it is; for a pair, the extra increment
    // skips its second character.
    if (i + 1 < text.size() &&
        ((text[i] == '\r' && text[i + 1] == '\n') || (text[i] == '\\' && text[i + 1] == 'n'))) {
      out += '\n';
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool IsSafeFilename(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    // Explicit ASCII ranges keep the result independent of the locale.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '_' || c == '+' || c == '-' || c == '~';
    if (!ok) return false;
  }
  return true;
}

}  // namespace ownerset::common
