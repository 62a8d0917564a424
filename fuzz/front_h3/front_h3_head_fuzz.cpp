// An HTTP/3 request's field section, as QPACK decodes it, through the
// mapping onto the request head (HTTP/2's, whose field rules HTTP/3 shares).
// The input is lines of NAME, a tab, VALUE; its first byte picks the size
// limit. What passes must be a head the HTTP/1.1 upstream reads as exactly
// one request.
#include <boost/beast/core/string.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/front/h2_head.hpp"

namespace {

using common::front::H2Field;

bool Clean(std::string_view s) {
  for (char ch : s) {
    if (ch == '\r' || ch == '\n' || ch == '\0') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::size_t limit = 64 + static_cast<std::size_t>(data[0]) * 16;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<H2Field> fields;
  while (!text.empty() && fields.size() < 256) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos) {
      fields.push_back({line, {}});
    } else {
      fields.push_back({line.substr(0, tab), line.substr(tab + 1)});
    }
  }
  auto mapped = common::front::MapH2Head(fields, limit);
  if (!mapped) return 0;
  std::size_t counted = 0;
  for (const auto& f : fields) counted += f.name.size() + f.value.size() + 32;
  if (counted > limit) std::abort();
  const auto& head = mapped->head;
  std::string_view method = head.method_string();
  std::string_view target = head.target();
  if (method.empty() || method == "CONNECT" || !Clean(method)) std::abort();
  if (target.empty() || !Clean(target) || target.find(' ') != std::string_view::npos) std::abort();
  std::size_t hosts = 0;
  for (const auto& f : head) {
    std::string_view name = f.name_string();
    std::string_view value = f.value();
    if (name.empty() || name.front() == ':' || !Clean(name) || !Clean(value)) std::abort();
    if (name == "connection" || name == "transfer-encoding" || name == "upgrade" || name == "keep-alive" ||
        name == "proxy-connection") {
      std::abort();
    }
    if (boost::beast::iequals(name, "host")) ++hosts;
  }
  if (hosts > 1) std::abort();
  return 0;
}
