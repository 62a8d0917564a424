// An HTTP/3 request's decoded field section through the mapping onto the
// request head. The input is lines of NAME, a tab, VALUE; its first byte
// picks the size limit. What passes must be a head the HTTP/1.1 upstream
// reads as exactly one request.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "common/front/h3head.hpp"

namespace {

using common::front::H3Field;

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
  std::vector<H3Field> fields;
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
  auto head = common::front::MapRequestHead(fields, limit);
  if (!head) return 0;
  std::size_t counted = 0;
  for (const auto& f : fields) counted += f.name.size() + f.value.size() + 32;
  if (counted > limit) std::abort();
  if (head->scheme != "https" || head->method.empty() || head->method == "CONNECT") std::abort();
  if (head->path.empty() || head->path.front() != '/' || !Clean(head->path)) std::abort();
  if (head->authority.empty() || !Clean(head->authority) || !Clean(head->method)) std::abort();
  for (const auto& [name, value] : head->fields) {
    if (name.empty() || name.front() == ':' || !Clean(name) || !Clean(value)) std::abort();
    for (char ch : name) {
      if (ch >= 'A' && ch <= 'Z') std::abort();
    }
    if (name == "connection" || name == "transfer-encoding" || name == "upgrade" || name == "keep-alive" ||
        name == "proxy-connection" || name == "host") {
      std::abort();
    }
  }
  return 0;
}
