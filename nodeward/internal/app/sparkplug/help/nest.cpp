#include "nodeward/internal/app/sparkplug/help/nest.hpp"

#include <set>

namespace nodeward::help {

namespace {

class Nester {
 public:
  explicit Nester(const ::common::log::Logger& log) : log_(log) {}

  // `isRecord`: `object` is a record of the info (or an object inside one),
  // whose member "property" holds a property map that takes no levels. A
  // loop, not recursion: a name may hold any number of slashes.
  void Insert(Object& top, std::string_view key, TypedValue value, bool isRecord) {
    Object* object = &top;
    for (int depth = 0;; ++depth) {
      auto slash = key.find('/');
      // Past kMaxNestDepth levels the rest of the name stays flat: copies,
      // JSON and destruction of the result walk it recursively.
      if (slash == std::string_view::npos || depth >= kMaxNestDepth) {
        object->insert_or_assign(std::string(key), std::move(value));
        return;
      }
      std::string_view head = key.substr(0, slash);
      std::string_view rest = key.substr(slash + 1);
      auto it = object->find(head);
      if (it == object->end()) {
        auto [pos, inserted] = object->emplace(std::string(head), TypedValue(Object()));
        Object* child = pos->second.Get<Object>();
        made_.insert(child);
        object = child;
        isRecord = false;
        key = rest;
        continue;
      }
      Object* child = it->second.Get<Object>();
      if (!child || (isRecord && head == "property")) {
        log_.Errorf("ERROR in recursive type check, data: {}", ToJSON(it->second).value_or("null"));
        // The key cannot pass this member: it stays flat at this level, and
        // the member keeps its value.
        object->insert_or_assign(std::string(key), std::move(value));
        return;
      }
      isRecord = !made_.contains(child);
      object = child;
      key = rest;
    }
  }

 private:
  const ::common::log::Logger& log_;
  std::set<const Object*> made_;  // objects created by the nesting itself
};

}  // namespace

void RecursiveGetMapInterface(Object& object, std::string_view key, TypedValue value,
                              const ::common::log::Logger& log) {
  Nester(log).Insert(object, key, std::move(value), false);
}

Object InfoProcessor(const Object& info, const ::common::log::Logger& log) {
  if (info.size() < 2) return info;
  Object result;
  Nester nester(log);
  for (const auto& [key, value] : info) nester.Insert(result, key, value, false);
  return result;
}

}  // namespace nodeward::help
