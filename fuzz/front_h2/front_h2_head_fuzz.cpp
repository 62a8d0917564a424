// An HTTP/2 header list, as the HPACK decoder would hand it over field by
// field, through its mapping onto the request head that goes to an HTTP/1.1
// upstream. Input: one field a line, name and value split at the first tab.
// What is mapped must make an HTTP/1.1 head that parses back to the same
// request, and carry nothing of HTTP/1.1's connection.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/front/h2_head.hpp"
#include "fuzz/front/upstream_head_check.hpp"

namespace {

using namespace common::front;

constexpr std::size_t kLimit = 4096;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<H2Field> fields;
  std::size_t listSize = 0;
  while (!input.empty()) {
    std::size_t end = input.find('\n');
    std::string_view line = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    std::size_t tab = line.find('\t');
    H2Field f{line.substr(0, tab), tab == std::string_view::npos ? std::string_view() : line.substr(tab + 1)};
    listSize += f.name.size() + f.value.size() + kH2FieldOverhead;
    fields.push_back(f);
  }
  auto mapped = MapH2Head(fields, kLimit);
  if (!mapped) {
    if ((mapped.error() == H2HeadError::TooLarge) != (listSize > kLimit)) std::abort();
    return 0;
  }
  if (listSize > kLimit) std::abort();
  const auto& head = mapped->head;
  fuzz::front::CheckUpstreamHead(head);
  return 0;
}
