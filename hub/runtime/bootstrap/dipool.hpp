#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>

namespace hub::bootstrap {

// Readable name of a type, for logs and registry errors.
std::string Demangle(const char* mangled);
inline std::string TypeName(const std::type_info& type) { return Demangle(type.name()); }

// A constructor to register in the registry under the type of its result.
struct Constructor {
  std::type_index type;
  std::string typeName;
  std::function<std::shared_ptr<void>()> make;
};

template <typename T>
Constructor MakeConstructor(std::function<std::shared_ptr<T>()> make) {
  return Constructor{typeid(T), TypeName(typeid(T)),
                     [make = std::move(make)]() -> std::shared_ptr<void> { return make(); }};
}

// The typed dependency registry: one constructor per type (a second one is
// refused and the first stays), called when its type is first asked for; its
// value is kept and handed out on every later request.
class DIPool {
 public:
  std::expected<void, std::string> Provide(Constructor constructor);

  template <typename T>
  std::expected<void, std::string> Provide(std::function<std::shared_ptr<T>()> make) {
    return Provide(MakeConstructor<T>(std::move(make)));
  }

  template <typename T>
  std::expected<std::shared_ptr<T>, std::string> Resolve() {
    auto value = Resolve(typeid(T));
    if (!value) return std::unexpected(value.error());
    return std::static_pointer_cast<T>(*value);
  }

 private:
  struct Entry {
    explicit Entry(Constructor c) : constructor(std::move(c)) {}
    Constructor constructor;
    std::once_flag once;
    std::shared_ptr<void> value;
  };

  std::expected<std::shared_ptr<void>, std::string> Resolve(std::type_index type);

  std::mutex mutex_;  // guards entries_ (the map); each entry's value is made once, outside it
  std::map<std::type_index, std::unique_ptr<Entry>> entries_;
};

}  // namespace hub::bootstrap
