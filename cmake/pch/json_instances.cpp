// The one definition of the nlohmann::json classes json_instances.hpp
// declares (nlohmann::ordered_json's in a unit of its own, built alongside).
#include "json_instances.hpp"

KELD_JSON_INSTANCES_OF(, )
