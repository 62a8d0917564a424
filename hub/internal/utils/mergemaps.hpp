#pragma once

#include <nlohmann/json_fwd.hpp>

namespace hub::utils {

// Merges `source` into `target` in place; both are JSON objects. The source
// wins: missing keys are added, objects are merged key by key, lists are
// replaced whole (never merged element by element), every other value is
// replaced when its kind or value differs. Returns whether anything changed.
bool MergeMaps(nlohmann::json& target, const nlohmann::json& source);

}  // namespace hub::utils
