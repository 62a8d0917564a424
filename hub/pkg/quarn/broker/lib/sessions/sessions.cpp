#include "hub/pkg/quarn/broker/lib/sessions/sessions.hpp"

#include <fmt/format.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <map>
#include <stdexcept>

#include "hub/pkg/quarn/broker/lib/sessions/mem_provider.hpp"

namespace hub::quarn::sessions {

namespace {

struct Registry {
  std::mutex mu;  // guards providers
  std::map<std::string, ProviderFactory, std::less<>> providers{
      {"mem", [] { return std::unique_ptr<SessionsProvider>(std::make_unique<memProvider>()); }}};
};

Registry& Providers() {
  static Registry registry;
  return registry;
}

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
    throw std::logic_error("session: Register called twice for provider " + name);
  }
}

std::expected<Manager, std::string> NewManager(std::string_view providerName) {
  ProviderFactory factory;
  {
    Registry& registry = Providers();
    std::lock_guard lock(registry.mu);
    auto it = registry.providers.find(providerName);
    if (it == registry.providers.end() || !it->second) {
      return std::unexpected("session: unknown provider " + Quoted(providerName));
    }
    factory = it->second;
  }
  return Manager(factory());
}

std::expected<SessionPtr, std::string> Manager::New(const std::string& key) {
  if (key.empty()) return p_->New(sessionId());
  return p_->New(key);
}

std::string Manager::sessionId() {
  std::array<unsigned char, 15> bytes{};
  std::size_t have = 0;
  while (have < bytes.size()) {
    ssize_t n = getrandom(bytes.data() + have, bytes.size() - have, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    have += static_cast<std::size_t>(n);
  }
  // Three bytes make four characters, so 15 bytes need no padding.
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve(20);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(v >> shift) & 0x3F];
  }
  return out;
}

}  // namespace hub::quarn::sessions
