#pragma once
// The texts handed to the host: the PELQ_DEV search record of either kind
// and the device-information text of dll_device_get_info.
#include <string>

#include "plugins/tessvo/lists.hpp"

namespace plugins::tessvo {

std::string PelqDevRecord(const device_list_node& d);
std::string PelqDevRecord(const sds_device_list_node& d);
std::string DeviceInfoText(const device_list_node& d);
std::string DeviceInfoText(const sds_device_list_node& d);

}  // namespace plugins::tessvo
