#pragma once

#include "hub/zorv/device/sdk/plugin/common/feature/feature.hpp"

namespace hub::device::tsn {

// The features of the time-sensitive-networking switches, merged last into
// the native library's table. The gate control list over NETCONF
// (IEEE802Dot1Qbv under the plugin switchTSN) registers here.
feature::Map FeatureMap();

}  // namespace hub::device::tsn
