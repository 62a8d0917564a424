// The front server's configuration text through the parser and the adapter;
// every word the parser returns must read back the same once quoted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/front/config.hpp"
#include "common/front/syntax.hpp"

namespace {

void CheckWords(const std::vector<common::front::Directive>& list) {
  for (const auto& d : list) {
    for (const auto& word : d.args) {
      auto again = common::front::ParseSyntax("d " + common::front::QuoteWord(word) + "\n");
      if (!again || again->size() != 1 || (*again)[0].args.size() != 1 || (*again)[0].args[0] != word) std::abort();
    }
    CheckWords(d.block);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto parsed = common::front::ParseSyntax(text)) CheckWords(*parsed);
  if (auto adapted = common::front::Adapt(text)) {
    for (const auto& route : adapted->config.routes) {
      if (route.pattern.empty() || route.pattern.front() != '/') std::abort();
      if (route.proxy.has_value() == route.files.has_value()) std::abort();
    }
  }
  return 0;
}
