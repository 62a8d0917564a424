#pragma once

// The records of device templates and of their index.

#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace hub::device::collection::model {

// Library arguments: keys to any value, as the template gives them.
using LibArgs = nlohmann::json;
// A feature's library table: library label to its arguments.
using Libraries = std::map<std::string, LibArgs>;

// One entry of a model key's list in an index.
struct TemplateFile {
  std::string constraint;           // semantic-version constraint; empty: any version
  std::string profile;              // path of the template document
  std::vector<std::string> refers;  // documents whose anchors the profile uses
};

// An index: model key (a model name, or a prefix followed by '*') to entries.
using CollectionConf = std::map<std::string, std::vector<TemplateFile>>;

struct Info {
  std::string vendor;
  std::string description;
  std::string deviceType;
  nlohmann::json peripherals = nlohmann::json::array();
  nlohmann::json services = nlohmann::json::object();
  std::string modelName;        // filled in at lookup
  std::string firmwareVersion;  // filled in at lookup
};

struct DeviceTemplate {
  std::string templateVersion;
  Info info;
  // The present features by their key; only the keys of FeatureKeys().
  std::map<std::string, Libraries> features;
  std::string snmpXMLPath;  // metrics.snmpXML.path: carried, not used

  // The feature's library table. Errors: "function name not found in
  // struct" for a name that is no feature key, "no library available for
  // this feature" for a feature the template does not have.
  std::expected<Libraries, std::string> GetFeatureLibs(std::string_view name) const;
};

// The feature keys a template may hold, in their declared order.
const std::vector<std::string>& FeatureKeys();

// Decoding from the JSON form of the YAML documents. Unknown keys are
// ignored; a value of the wrong kind is an error.
std::expected<CollectionConf, std::string> CollectionConfFromJSON(const nlohmann::json& j);
std::expected<DeviceTemplate, std::string> DeviceTemplateFromJSON(const nlohmann::json& j);

}  // namespace hub::device::collection::model
