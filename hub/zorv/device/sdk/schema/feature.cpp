/*
 * Gives result codes their text, checks whether a file path is a web link, and writes the inputs
 * and outputs of device features as ordered JSON. The ToJSON overloads are independent of each
 * other, except that the interface list reuses the one for a single interface. A braced list whose
 * elements are all pairs starting with a string becomes an object, and the order of the pairs is
 * the key order. Lists are started with array() so that an empty one is written as [] and not
 * null.
 */
#include "hub/zorv/device/sdk/schema/feature.hpp"

namespace hub::device::schema {

// A code outside the listed ones gives empty text and no error, so the numeric code remains the
// value to test.
std::string ResultText(int64_t code) {
  switch (code) {
    case kCodeSuccess:
      return "success";
    case kCodeNoop:
      return "noop";
    case kCodeFail:
      return "fail";
    case kCodeTimeout:
      return "timeout";
    case kCodeCanceled:
      return "canceled";
    case kCodeConfigFail:
      return "config fail";
    default:
      return "";
  }
}

bool IsFileLink(std::string_view filePath) {
  std::string_view rest;
  if (filePath.starts_with("https://")) {
    rest = filePath.substr(8);
  } else if (filePath.starts_with("http://")) {
    rest = filePath.substr(7);
  } else {
    return false;
  }
  if (rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#') return false;
  // Spaces, control characters and DEL are refused anywhere in the link. Reading the bytes as
  // unsigned keeps those from 0x80 up out of the lower range, so UTF-8 text passes; as signed
  // values they would be negative and fail.
  for (unsigned char ch : filePath) {
    if (ch <= 0x20 || ch == 0x7F) return false;
  }
  return true;
}

// Derives the text from the code, so the two members of the output agree.
GenericOutput MakeOutput(int64_t code) { return GenericOutput{code, ResultText(code)}; }

OJson ToJSON(const GenericOutput& v) { return OJson{{"code", v.code}, {"result", v.result}}; }
OJson ToJSON(const NilInput&) { return OJson::object(); }
OJson ToJSON(const RebootInput& v) { return OJson{{"timeout", v.timeout}}; }
OJson ToJSON(const UpgradeFirmwareInput& v) {
  return OJson{{"filePath", v.filePath}, {"method", v.method}, {"timeout", v.timeout}};
}
OJson ToJSON(const ImportConfigInput& v) {
  return OJson{{"filePath", v.filePath},
               {"configPassword", v.configPassword},
               {"timeout", v.timeout},
               {"isStartUp", v.isStartUp},
               {"fwVer", v.fwVer}};
}
OJson ToJSON(const LoginInput& v) {
  // Starts as an object so that an empty interface gives {} and not null.
  OJson j = OJson::object();
  if (!v.interface.empty()) j["interface"] = v.interface;
  return j;
}
OJson ToJSON(const LoginOutput& v) {
  OJson j{{"code", v.code}, {"result", v.result}};
  // The token key exists only when there is a token, so readers must allow for its absence.
  if (!v.httpsToken.empty()) j["httpsToken"] = v.httpsToken;
  return j;
}
OJson ToJSON(const StartLocatorInput& v) { return OJson{{"duration", v.duration}}; }
OJson ToJSON(const ExecCLIInput& v) {
  return OJson{{"agentType", v.agentType}, {"port", v.port}, {"commands", v.commands}};
}
OJson ToJSON(const ExecCLIOutput& v) {
  return OJson{{"code", v.code}, {"result", v.result}, {"response", v.response}};
}
OJson ToJSON(const SetSystemInfoInput& v) {
  return OJson{{"name", v.name},
               {"description", v.description},
               {"location", v.location},
               {"contactInfo", v.contactInfo}};
}
// The inner brace lists become nested objects by the same pair rule. The two differ in shape: ipv4
// has a netmask and two DNS entries, ipv6 a prefix and no DNS.
OJson ToJSON(const EthInterfaceSettings& v) {
  return OJson{{"interfaceId", v.interfaceId},
               {"enable", v.enable},
               {"name", v.name},
               {"type", v.type},
               {"ipv4",
                {{"autoIPFlag", v.ipv4.autoIPFlag},
                 {"ipAddress", v.ipv4.ipAddress},
                 {"netmask", v.ipv4.netmask},
                 {"gateway", v.ipv4.gateway},
                 {"dns1", v.ipv4.dns1},
                 {"dns2", v.ipv4.dns2}}},
               {"ipv6",
                {{"autoIPFlag", v.ipv6.autoIPFlag},
                 {"ipAddress", v.ipv6.ipAddress},
                 {"prefix", v.ipv6.prefix},
                 {"gateway", v.ipv6.gateway}}}};
}
OJson ToJSON(const GetEthInterfaceInput& v) { return OJson{{"interfaceId", v.interfaceId}}; }
OJson ToJSON(const EthInterfaceList& v) {
  OJson data = OJson::array();
  for (const auto& item : v.data) data.push_back(ToJSON(item));
  // count is copied from the record, not taken from data.size(), so whoever fills the list must
  // keep the two in step.
  return OJson{{"count", v.count}, {"data", data}};
}
OJson ToJSON(const LoopProtectionStruct& v) {
  return OJson{{"enabled", v.enabled}, {"detectInterval", v.detectInterval}};
}
// Nests two loops: one entry per interface, each with its own control list. AdminControlListLength
// is copied and not counted from AdminControlList. An interface with two control entries gives one
// list element holding a two-element array.
OJson ToJSON(const GclTableInput& v) {
  OJson list = OJson::array();
  for (const auto& itf : v.InterfacesGateParameters) {
    const auto& g = itf.GateParameters;
    OJson controls = OJson::array();
    for (const auto& c : g.AdminControlList) {
      controls.push_back(OJson{{"Index", c.Index},
                               {"Operation", c.Operation},
                               {"SgsParams",
                                {{"GateStatesValue", c.SgsParams.GateStatesValue},
                                 {"TimeIntervalValue", c.SgsParams.TimeIntervalValue}}}});
    }
    list.push_back(OJson{
        {"InterfaceId", itf.InterfaceId},
        {"GateParameters",
         {{"GateEnabled", g.GateEnabled},
          {"ConfigChange", g.ConfigChange},
          {"AdminBaseTime",
           {{"Seconds", g.AdminBaseTime.Seconds}, {"FractionalSeconds", g.AdminBaseTime.FractionalSeconds}}},
          {"AdminCycleTime",
           {{"Numerator", g.AdminCycleTime.Numerator}, {"Denominator", g.AdminCycleTime.Denominator}}},
          {"AdminControlListLength", g.AdminControlListLength},
          {"AdminControlList", controls}}}});
  }
  return OJson{{"InterfacesGateParameters", list}};
}

namespace {
OJson Ranges(const std::vector<IPRange>& ranges) {
  OJson out = OJson::array();
  for (const auto& r : ranges) out.push_back(OJson{{"startIp", r.startIp}, {"endIp", r.endIp}});
  return out;
}
}  // namespace

OJson ToJSON(const SearchDeviceByBroadcastInput& v) {
  OJson j{{"productLine", v.productLine}};
  // An unset adapter is written as null, so the key is present either way, unlike the interface
  // member of LoginInput. Both branches are wrapped in OJson because the conditional operator
  // needs one common type.
  j["adapter"] = v.adapter ? OJson(*v.adapter) : OJson(nullptr);
  j["timeout"] = v.timeout;
  j["retry"] = v.retry;
  j["mdns"] = v.mdns;
  return j;
}
OJson ToJSON(const SearchDeviceByIPRangeInput& v) {
  return OJson{{"productLine", v.productLine},
               {"ipRange", Ranges(v.ipRange)},
               {"timeout", v.timeout},
               {"retry", v.retry}};
}
OJson ToJSON(const SearchDeviceByIPListInput& v) {
  return OJson{
      {"productLine", v.productLine}, {"ipList", v.ipList}, {"timeout", v.timeout}, {"retry", v.retry}};
}

}  // namespace hub::device::schema
