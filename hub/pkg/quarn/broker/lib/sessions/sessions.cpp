/*
 * Keeps a process-wide registry of named session providers, builds each Manager around a provider
 * taken from it, and generates random keys for sessions requested with an empty key.
 */
#include "hub/pkg/quarn/broker/lib/sessions/sessions.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>

#include "hub/pkg/quarn/broker/lib/registry.hpp"
#include "hub/pkg/quarn/broker/lib/sessions/mem_provider.hpp"

namespace hub::quarn::sessions {

namespace {

lib::ProviderRegistry<SessionsProvider>& Providers() {
  // Built on the first call, so a Register that runs during another file's static initialisation
  // still finds a constructed registry.
  static lib::ProviderRegistry<SessionsProvider> registry(
      "session", [] { return std::unique_ptr<SessionsProvider>(std::make_unique<memProvider>()); });
  return registry;
}

}  // namespace

void Register(const std::string& name, ProviderFactory factory) { Providers().Register(name, std::move(factory)); }

std::expected<Manager, std::string> NewManager(std::string_view providerName) {
  auto provider = Providers().Make(providerName);
  if (!provider) return std::unexpected(provider.error());
  return Manager(std::move(*provider));
}

std::expected<SessionPtr, std::string> Manager::New(const std::string& key) {
  if (key.empty()) return p_->New(sessionId());
  return p_->New(key);
}

std::string Manager::sessionId() {
  std::array<unsigned char, 15> bytes{};
  std::size_t have = 0;
  while (have < bytes.size()) {
    // getrandom may deliver fewer bytes than asked for, so each round requests only the remainder,
    // placed after the bytes already there.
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
    // Bytes FF 00 01 give v = 0xFF0001, whose four 6-bit groups 63, 48, 0 and 1 become "_wAB".
    std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(v >> shift) & 0x3F];
  }
  return out;
}

}  // namespace hub::quarn::sessions
