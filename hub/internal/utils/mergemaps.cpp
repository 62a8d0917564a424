#include "hub/internal/utils/mergemaps.hpp"

#include <nlohmann/json.hpp>

namespace hub::utils {

bool MergeMaps(nlohmann::json& target, const nlohmann::json& source) {
  bool changed = false;
  for (auto it = source.begin(); it != source.end(); ++it) {
    auto found = target.find(it.key());
    if (found == target.end()) {
      target[it.key()] = it.value();
      changed = true;
    } else if (found->is_object() && it->is_object()) {
      changed = MergeMaps(*found, *it) || changed;
    } else if (found->is_array() && it->is_array()) {
      // Lists count as changed even when equal: a list is a unit of its own.
      *found = *it;
      changed = true;
    } else if (found->type() != it->type() || *found != *it) {
      *found = *it;
      changed = true;
    }
  }
  return changed;
}

}  // namespace hub::utils
