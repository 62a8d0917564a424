#include "hub/zorv/device/sdk/plugin/local/plugin/tsn/tsn.hpp"

namespace hub::device::tsn {

feature::Map FeatureMap() { return feature::Map{}; }

}  // namespace hub::device::tsn
