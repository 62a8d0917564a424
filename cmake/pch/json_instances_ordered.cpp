// The one definition of the nlohmann::ordered_json classes json_instances.hpp declares.
#include "json_instances.hpp"

KELD_JSON_INSTANCES_OF(, nlohmann::ordered_map)
