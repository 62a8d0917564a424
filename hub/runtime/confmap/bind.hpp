#pragma once

// Configuration records declare their fields as request records do:
//
//   struct RotatorConf {
//     int MaxSize = 0;
//     static auto Binding() {
//       using namespace hub::confmap::binding;
//       return Record(Field("maxsize", &RotatorConf::MaxSize));
//     }
//   };
//
// and are bound with the lenient options of common/json/bind.hpp: keys
// match exactly or else without regard to case, unknown keys are ignored,
// null leaves a field as it was, and a value of the wrong kind (or a
// fraction for an integer) is an error. Binding goes on after an error, so
// the fields that do fit are filled; the first error is kept.

#include "common/json/bind.hpp"

namespace hub::confmap {

namespace binding = ::common::json::binding;
using ::common::json::BindableRecord;

}  // namespace hub::confmap
