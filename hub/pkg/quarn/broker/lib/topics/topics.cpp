#include "hub/pkg/quarn/broker/lib/topics/topics.hpp"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <stdexcept>

#include "hub/pkg/quarn/broker/lib/topics/mem_topics.hpp"

namespace hub::quarn::topics {

namespace {

struct Registry {
  std::mutex mu;  // guards providers
  std::map<std::string, ProviderFactory, std::less<>> providers{
      {"mem", [] { return std::unique_ptr<TopicsProvider>(std::make_unique<memTopics>()); }}};
};

Registry& Providers() {
  static Registry registry;
  return registry;
}

// The name in double quotes, with quotes, backslashes and control bytes
// escaped, so that any name prints on one line.
std::string Quoted(std::string_view name) {
  std::string out = "\"";
  for (unsigned char c : name) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

void Register(const std::string& name, ProviderFactory factory) {
  Registry& registry = Providers();
  std::lock_guard lock(registry.mu);
  if (!registry.providers.emplace(name, std::move(factory)).second) {
    throw std::logic_error("topics: Register called twice for provider " + name);
  }
}

std::expected<Manager, std::string> NewManager(std::string_view providerName) {
  ProviderFactory factory;
  {
    Registry& registry = Providers();
    std::lock_guard lock(registry.mu);
    auto it = registry.providers.find(providerName);
    if (it == registry.providers.end() || !it->second) {
      return std::unexpected("topics: unknown provider " + Quoted(providerName));
    }
    factory = it->second;
  }
  return Manager(factory());
}

}  // namespace hub::quarn::topics
