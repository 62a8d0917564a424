/*
 * Stores one constructor per type and turns it into a shared value at the first request. Provide
 * and the lookup in Resolve share one mutex, while construction is guarded by the entry's own once
 * flag. Entries are heap objects that are never removed, so a pointer taken under the lock stays
 * valid after it.
 */
#include "hub/runtime/bootstrap/dipool.hpp"

#include <cxxabi.h>

#include <cstdlib>

namespace hub::bootstrap {

std::string Demangle(const char* mangled) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? demangled : mangled;
  // The demangled buffer comes from malloc and is copied into the string first; freeing null is
  // harmless.
  std::free(demangled);
  return name;
}

std::expected<void, std::string> DIPool::Provide(Constructor constructor) {
  std::lock_guard lock(mutex_);
  if (entries_.contains(constructor.type)) {
    return std::unexpected("cannot provide function returning " + constructor.typeName +
                           ": already provided");
  }
  auto type = constructor.type;
  // The key is copied beforehand because the constructor is moved from within this same call.
  entries_.emplace(type, std::make_unique<Entry>(std::move(constructor)));
  return {};
}

std::expected<std::shared_ptr<void>, std::string> DIPool::Resolve(std::type_index type) {
  Entry* entry = nullptr;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(type);
    if (it == entries_.end()) return std::unexpected("missing type: " + Demangle(type.name()));
    entry = it->second.get();
  }
  // A constructor may resolve other types itself, so it runs without the lock.
  std::call_once(entry->once, [entry] { entry->value = entry->constructor.make(); });
  return entry->value;
}

}  // namespace hub::bootstrap
