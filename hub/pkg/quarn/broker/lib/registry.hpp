#pragma once

// The table of named providers behind a store of the broker (topics,
// sessions): each store keeps one, filled with its built-in "mem" provider,
// and makes a new provider of a name for every manager.

#include <fmt/format.h>

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

namespace hub::quarn::lib {

// The name in double quotes, with quotes, backslashes and control bytes
// escaped, so that any name prints on one line.
inline std::string QuotedName(std::string_view name) {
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

template <class Provider>
class ProviderRegistry {
 public:
  using Factory = std::function<std::unique_ptr<Provider>()>;

  // `store` begins the texts of its failures ("session", "topics").
  ProviderRegistry(std::string_view store, Factory mem) : store_(store) { providers_.emplace("mem", std::move(mem)); }

  // A name given twice is a fault of the program: std::logic_error.
  void Register(const std::string& name, Factory factory) {
    std::lock_guard lock(mu_);
    if (!providers_.emplace(name, std::move(factory)).second) {
      throw std::logic_error(store_ + ": Register called twice for provider " + name);
    }
  }

  // A new provider of the name; the factory runs outside the lock.
  std::expected<std::unique_ptr<Provider>, std::string> Make(std::string_view name) {
    Factory factory;
    {
      std::lock_guard lock(mu_);
      auto it = providers_.find(name);
      if (it == providers_.end() || !it->second) {
        return std::unexpected(store_ + ": unknown provider " + QuotedName(name));
      }
      factory = it->second;
    }
    return factory();
  }

 private:
  const std::string store_;
  std::mutex mu_;  // guards providers_
  std::map<std::string, Factory, std::less<>> providers_;
};

}  // namespace hub::quarn::lib
