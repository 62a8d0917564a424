/*
 * Turns the JSON form of the template index and of single device templates into typed records, and
 * looks up a feature's libraries in a decoded template. Both decoders work the same way: they
 * fetch members through Member, turn scalars into strings through Text, and return at the first
 * value of a wrong kind, so a caller gets a whole record or an error text. FeatureKeys is the
 * shared list: it decides which features the template decoder keeps and which names GetFeatureLibs
 * accepts.
 */
#include "hub/zorv/device/collection/model/model.hpp"

#include <algorithm>

namespace hub::device::collection::model {

// The list is built on the first call and lives until the program ends, so callers may hold the
// reference.
const std::vector<std::string>& FeatureKeys() {
  static const std::vector<std::string> keys = {"broadcastSearch",
                                                "specificIpSearch",
                                                "firmwareUpgrade",
                                                "importConfig",
                                                "exportConfig",
                                                "changePassword",
                                                "reboot",
                                                "factoryDefault",
                                                "login",
                                                "fetchDeviceInfo",
                                                "startLocator",
                                                "setSystemInfo",
                                                "execCLI",
                                                "setVlanSetting",
                                                "getVlanSetting",
                                                "setRstpSetting",
                                                "getRstpSetting",
                                                "setLoopProtectionSetting",
                                                "getLoopProtectionSetting",
                                                "setEthInterface",
                                                "getEthInterface",
                                                "getEthInterfaceList",
                                                "IEEE802Dot1Qbv"};
  return keys;
}

// Tells a misspelt name from a feature the template lacks: the name is checked against FeatureKeys
// first and looked up in this template after that. The caller gets a copy of the table, so
// changing it leaves the template as it was.
std::expected<Libraries, std::string> DeviceTemplate::GetFeatureLibs(std::string_view name) const {
  const auto& keys = FeatureKeys();
  if (std::find(keys.begin(), keys.end(), name) == keys.end()) {
    return std::unexpected("function name not found in struct");
  }
  auto it = features.find(std::string(name));
  if (it == features.end()) return std::unexpected("no library available for this feature");
  return it->second;
}

namespace {

// Numbers and booleans are taken as their JSON text, because an unquoted YAML value such as 2
// arrives as a number and becomes "2". Null becomes the empty string; lists and mappings are
// errors.
std::expected<std::string, std::string> Text(const nlohmann::json& j, std::string_view what) {
  if (j.is_null()) return std::string();
  if (j.is_string()) return j.get<std::string>();
  if (j.is_number() || j.is_boolean()) return j.dump();
  return std::unexpected(std::string(what) + " must be a text");
}

// The pointer refers into j and is valid as long as j is unchanged. A key that is present with a
// null value gives a non-null pointer, which is why callers test is_null separately.
const nlohmann::json* Member(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

}  // namespace

std::expected<CollectionConf, std::string> CollectionConfFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return std::unexpected("index must be a mapping");
  CollectionConf conf;
  for (const auto& [key, list] : j.items()) {
    if (!list.is_array()) return std::unexpected("index entry " + key + " must be a list");
    // Creates the model key even when its list is empty, so such a key stays in the index with no
    // entries.
    auto& entries = conf[key];
    for (const auto& item : list) {
      if (!item.is_object()) return std::unexpected("index entry " + key + " must hold mappings");
      TemplateFile file;
      if (const auto* c = Member(item, "constraint")) {
        auto t = Text(*c, "constraint");
        if (!t) return std::unexpected(t.error());
        file.constraint = *t;
      }
      if (const auto* p = Member(item, "profile")) {
        auto t = Text(*p, "profile");
        if (!t) return std::unexpected(t.error());
        file.profile = *t;
      }
      // An empty "refers:" in YAML arrives as null and counts the same as a missing one.
      if (const auto* r = Member(item, "refers"); r != nullptr && !r->is_null()) {
        if (!r->is_array()) return std::unexpected("refers must be a list");
        for (const auto& ref : *r) {
          auto t = Text(ref, "refers");
          if (!t) return std::unexpected(t.error());
          file.refers.push_back(*t);
        }
      }
      entries.push_back(std::move(file));
    }
  }
  return conf;
}

// Leaves info.modelName and info.firmwareVersion empty, as they do not come from the document.
std::expected<DeviceTemplate, std::string> DeviceTemplateFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return std::unexpected("template must be a mapping");
  DeviceTemplate t;
  if (const auto* v = Member(j, "templateVersion")) {
    auto text = Text(*v, "templateVersion");
    if (!text) return std::unexpected(text.error());
    t.templateVersion = *text;
  }
  if (const auto* info = Member(j, "info"); info != nullptr && !info->is_null()) {
    if (!info->is_object()) return std::unexpected("info must be a mapping");
    // Pairs each key with the address of its field so that the three texts share one check; a
    // missing key leaves its field empty.
    for (auto [key, field] :
         {std::pair{"vendor", &t.info.vendor}, std::pair{"description", &t.info.description},
          std::pair{"deviceType", &t.info.deviceType}}) {
      if (const auto* v = Member(*info, key)) {
        auto text = Text(*v, key);
        if (!text) return std::unexpected(text.error());
        *field = *text;
      }
    }
    // On null the field keeps its default empty array, so readers find an array either way;
    // services below does the same with an object.
    if (const auto* v = Member(*info, "peripherals"); v != nullptr && !v->is_null()) {
      if (!v->is_array()) return std::unexpected("peripherals must be a list");
      t.info.peripherals = *v;
    }
    if (const auto* v = Member(*info, "services"); v != nullptr && !v->is_null()) {
      if (!v->is_object()) return std::unexpected("services must be a mapping");
      t.info.services = *v;
    }
  }
  if (const auto* features = Member(j, "features"); features != nullptr && !features->is_null()) {
    if (!features->is_object()) return std::unexpected("features must be a mapping");
    // Walks the known keys and not the document's own, so an unknown feature is skipped without an
    // error and t.features holds no key that GetFeatureLibs would refuse.
    for (const auto& key : FeatureKeys()) {
      const auto* libs = Member(*features, key.c_str());
      // A feature written without a value counts as absent, and GetFeatureLibs then reports no
      // library for it. An empty mapping is different: it is stored as a present feature with an
      // empty table.
      if (libs == nullptr || libs->is_null()) continue;
      if (!libs->is_object()) return std::unexpected("feature " + key + " must be a mapping");
      Libraries table;
      for (const auto& [label, args] : libs->items()) {
        if (!args.is_null() && !args.is_object()) {
          return std::unexpected("library " + label + " of feature " + key + " must be a mapping");
        }
        // A library label without arguments is still a valid entry; storing an empty object spares
        // readers a null case.
        table[label] = args.is_null() ? nlohmann::json::object() : args;
      }
      t.features[key] = std::move(table);
    }
  }
  // Unlike the sections above, metrics or snmpXML of another kind is passed over without an error;
  // a path that is a list or a mapping still fails the decoding.
  if (const auto* metrics = Member(j, "metrics"); metrics != nullptr && metrics->is_object()) {
    if (const auto* xml = Member(*metrics, "snmpXML"); xml != nullptr && xml->is_object()) {
      if (const auto* path = Member(*xml, "path")) {
        auto text = Text(*path, "path");
        if (!text) return std::unexpected(text.error());
        t.snmpXMLPath = *text;
      }
    }
  }
  return t;
}

}  // namespace hub::device::collection::model
