// The native library's feature table: every implementation under the label
// "local", the plugin name naming the product line a template addresses.
#include "hub/zorv/device/sdk/plugin/local/local.hpp"
#include "hub/zorv/device/sdk/plugin/local/network/network.hpp"
#include "hub/zorv/device/sdk/plugin/local/plugin/tsn/tsn.hpp"

namespace hub::device::local {

namespace {

using namespace hub::device::schema;

// A pointer to a Context operation. The operations share this one signature, which lets Entry
// deduce In and Out from the member function it is given.
template <class In, class Out>
using Op = std::expected<Out, std::string> (Context::*)(const FeatureParams&, const In&);

// Turns a Context operation into a table entry under the label local. The lambda holds a shared
// pointer, so the Context lives at least as long as any copy of the entry.
template <class In, class Out>
feature::Impl Entry(const std::shared_ptr<Context>& self, const std::string& name, const std::string& plugin,
                    Op<In, Out> op) {
  return feature::MakeImpl<In, Out>(name, "local", plugin, [self, op](const FeatureParams& p, const In& in) {
    return ((*self).*op)(p, in);
  });
}

}  // namespace

feature::Map Context::FeatureMap() {
  // Needs a Context already owned by a shared_ptr, as Context::New returns it; otherwise
  // shared_from_this throws.
  auto self = shared_from_this();
  feature::Map m;
  // Maps a feature name to its operation. Each branch instantiates Entry with other input and
  // output types, so a plain table of pointers would not do. A name without a branch adds nothing
  // and gives no error, so a new feature needs both a branch here and a place in the lists below.
  auto add = [&](const std::string& plugin, const std::string& name) {
    if (name == "exportConfig") m.AddFeatureImpl(Entry(self, name, plugin, &Context::ExportConfig));
    if (name == "reboot") m.AddFeatureImpl(Entry(self, name, plugin, &Context::Reboot));
    if (name == "factoryDefault") m.AddFeatureImpl(Entry(self, name, plugin, &Context::FactoryDefault));
    if (name == "importConfig") m.AddFeatureImpl(Entry(self, name, plugin, &Context::ImportConfig));
    if (name == "firmwareUpgrade") m.AddFeatureImpl(Entry(self, name, plugin, &Context::UpgradeFirmware));
    if (name == "login") m.AddFeatureImpl(Entry(self, name, plugin, &Context::LoginMgmtInterface));
    if (name == "fetchDeviceInfo") m.AddFeatureImpl(Entry(self, name, plugin, &Context::FetchDeviceInfo));
    if (name == "startLocator") m.AddFeatureImpl(Entry(self, name, plugin, &Context::DeviceStartLocator));
    if (name == "execCLI") m.AddFeatureImpl(Entry(self, name, plugin, &Context::ExecCLI));
    if (name == "setSystemInfo") m.AddFeatureImpl(Entry(self, name, plugin, &Context::SetSystemInfo));
    if (name == "setEthInterface") m.AddFeatureImpl(Entry(self, name, plugin, &Context::SetEthInterface));
    if (name == "getEthInterface") m.AddFeatureImpl(Entry(self, name, plugin, &Context::GetEthInterface));
    if (name == "getEthInterfaceList")
      m.AddFeatureImpl(Entry(self, name, plugin, &Context::GetEthInterfaceList));
  };
  // The switch gets all 13 names that add knows.
  for (const char* name : {"exportConfig", "reboot", "factoryDefault", "importConfig", "firmwareUpgrade",
                           "login", "fetchDeviceInfo", "startLocator", "execCLI", "setSystemInfo",
                           "setEthInterface", "getEthInterface", "getEthInterfaceList"}) {
    add("switch", name);
  }
  // Loop protection goes to the switch's HTTPS API, not through the library.
  m.AddFeatureImpl(feature::MakeImpl<LoopProtectionStruct, GenericOutput>(
      "setLoopProtectionSetting", "local", "switch", network::SetLoopProtectionSetting));
  // These two entries call free functions and hold no reference to the Context.
  m.AddFeatureImpl(feature::MakeImpl<NilInput, network::LoopProtectionOutput>(
      "getLoopProtectionSetting", "local", "switch", network::GetLoopProtectionSetting));
  // Both product lines get the same 11 features: the switch's list without execCLI and
  // setSystemInfo.
  for (const char* plugin : {"protocolGateway", "serial"}) {
    for (const char* name :
         {"login", "fetchDeviceInfo", "importConfig", "exportConfig", "firmwareUpgrade", "reboot",
          "factoryDefault", "startLocator", "setEthInterface", "getEthInterface", "getEthInterfaceList"}) {
      add(plugin, name);
    }
  }
  // Seven features: execCLI is included, but factoryDefault, startLocator, setSystemInfo and the
  // Ethernet interface features are not.
  for (const char* name :
       {"reboot", "firmwareUpgrade", "login", "fetchDeviceInfo", "execCLI", "importConfig", "exportConfig"}) {
    add("ipc", name);
  }
  m.Merge(tsn::FeatureMap());
  return m;
}

}  // namespace hub::device::local
