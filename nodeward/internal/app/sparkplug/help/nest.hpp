#pragma once

#include <string_view>

#include "common/log/log.hpp"
#include "nodeward/internal/app/sparkplug/help/typed_value.hpp"

// Nesting of a node's info by the "/"-separated names of its metrics, for
// the node info answer: {"a/b": x, "a/c": y} becomes {"a": {"b": x, "c": y}}.
namespace nodeward::help {

// Levels the nesting makes at most; the rest of a longer name stays one key.
inline constexpr int kMaxNestDepth = 64;

// Members are inserted in ascending key order, so the result does not depend
// on chance. A key that cannot nest (its path meets a plain value, a list or
// a property map) stays flat where it was blocked; no member ever becomes
// null. An object of fewer than 2 members is returned unchanged.
Object InfoProcessor(const Object& info, const ::common::log::Logger& log);

// Inserts `value` along `key` into `object`. Objects that the nesting made
// and records of the info (metric, status, metadata) take further levels;
// the "property" member of a record does not.
void RecursiveGetMapInterface(Object& object, std::string_view key, TypedValue value,
                              const ::common::log::Logger& log);

}  // namespace nodeward::help
