/*
 * Carries a feature call from request to result as plain data. Each input struct has a static
 * Binding() that pairs keys with member pointers, from which the generic binder fills it. The
 * filled struct then travels as std::any beside a FeatureParams, which holds the device, the
 * library arguments and the secrets. Results pair a numeric code with its text, and the ToJSON
 * overloads write inputs and results out. A new field has to be added both to its struct and to
 * the Binding() of that struct, or the binder does not know it.
 */
#pragma once

// Parameters, inputs and results of device features, and device searches.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http/binding.hpp"
#include "hub/zorv/device/sdk/schema/device.hpp"

namespace hub::device::schema {

// Fixed error texts of the device layer.
inline constexpr std::string_view kErrInvalidInput = "invalid input";
// SDK::Exec and SDK::PExec return this for an id without a device, before the template is looked
// at.
inline constexpr std::string_view kErrDeviceNotFound = "device not found";
// SDK::Dispatch returns this when no template matches the device's model name and firmware
// version.
inline constexpr std::string_view kErrDeviceNotSupport = "device not support";
// The template was found but lists no libraries for the feature. A feature that the template lists
// but nobody registered gives a different text, "feature plugin ... not found".
inline constexpr std::string_view kErrFeatureNotSupport = "feature not support";
inline constexpr std::string_view kErrJobNotFound = "job not found";

// Result codes of features.
inline constexpr int64_t kCodeSuccess = 1;
// Also the default of the code fields below, so an output nobody filled in reads as a noop, not as
// a success or a failure.
inline constexpr int64_t kCodeNoop = 0;
// The codes from here down are negative, so a test for code < 0 catches a failure, a timeout, a
// cancel and a failed configuration alike, while noop and success stay outside it.
inline constexpr int64_t kCodeFail = -1;
inline constexpr int64_t kCodeTimeout = -2;
inline constexpr int64_t kCodeCanceled = -3;
inline constexpr int64_t kCodeConfigFail = -4;
// The text of a result code; empty for a code outside the table.
std::string ResultText(int64_t code);

// True when a firmware or configuration file path is a link for the device
// to fetch (an absolute http or https URL with a host and no blanks or
// control characters) rather than a file of the hub. Only devices that fetch
// files themselves take links; the others refuse them.
bool IsFileLink(std::string_view filePath);
inline constexpr std::string_view kErrLinkNotSupported =
    "this device takes only files uploaded to the hub, not links";

// The library arguments of a device's template for the chosen library.
using LibArgs = nlohmann::json;

// SDK::Dispatch builds this for a call with positional braces (device, arguments, secrets), so the
// order of the members matters. The members are held by value: an implementation works on copies
// and cannot change the caller's device or secrets through them.
struct FeatureParams {
  DeviceBase Device;
  // The type is written with its namespace because the member has the same name; the empty object
  // as default lets a reader search for keys without first testing for null.
  schema::LibArgs LibArgs = nlohmann::json::object();
  DeviceSecrets Secrets;
};

// The default value is code 0 with an empty text, although ResultText(0) is "noop": the two
// members are not tied together by the struct.
struct GenericOutput {
  int64_t code = 0;
  std::string result;
};
GenericOutput MakeOutput(int64_t code);

// For features without input. The record has no fields, so binding succeeds even from an empty
// source, where RebootInput fails with "invalid input".
struct NilInput {
  static auto Binding() { return common::http::binding::Record(); }
};

// The timeout must arrive as an integer: the form value "30" is text and is refused with an error
// that names the field.
struct RebootInput {
  int64_t timeout = 0;
  // The using directive stays inside the function so that Record and Field do not leak into the
  // schema namespace through this header.
  static auto Binding() {
    using namespace common::http::binding;
    return Record(Field("timeout", &RebootInput::timeout));
  }
};
// A type of its own, although it has the same fields, so that std::any_cast tells the two inputs
// apart. It inherits Binding(), whose member pointers belong to RebootInput.
struct FactoryDefaultInput : RebootInput {};

// filePath names either a file of the hub or a link, which IsFileLink tells apart. Leaving out
// timeout is no binding error: filePath and method alone bind.
struct UpgradeFirmwareInput {
  std::string filePath;
  std::string method;
  int64_t timeout = 0;
  static auto Binding() {
    using namespace common::http::binding;
    return Record(Field("filePath", &UpgradeFirmwareInput::filePath),
                  Field("method", &UpgradeFirmwareInput::method),
                  Field("timeout", &UpgradeFirmwareInput::timeout));
  }
};

// As with firmware, filePath may be a link for devices that fetch files themselves. configPassword
// is part of the input, not of DeviceSecrets, so the masking of DeviceSecrets does not cover it.
struct ImportConfigInput {
  std::string filePath;
  std::string configPassword;
  int64_t timeout = 0;
  bool isStartUp = false;
  std::string fwVer;
  static auto Binding() {
    using namespace common::http::binding;
    return Record(Field("filePath", &ImportConfigInput::filePath),
                  Field("configPassword", &ImportConfigInput::configPassword),
                  Field("timeout", &ImportConfigInput::timeout),
                  Field("isStartUp", &ImportConfigInput::isStartUp),
                  Field("fwVer", &ImportConfigInput::fwVer));
  }
};
// Shares the fields and the Binding() of the import, filePath included, but stays a separate type
// for std::any_cast.
struct ExportConfigInput : ImportConfigInput {};

struct LoginInput {
  // Some Windows headers define interface as a macro; included before this one, they would break
  // the member.
  std::string interface;  // optional
  static auto Binding() {
    using namespace common::http::binding;
    return Record(Field("interface", &LoginInput::interface));
  }
};

struct LoginOutput {
  int64_t code = 0;
  std::string result;
  // A plain string, so a login without a token leaves it empty. DeviceSecrets has a field of the
  // same name, through which a later call can pass the token in.
  std::string httpsToken;  // optional
};

struct StartLocatorInput {
  int64_t duration = 0;
  static auto Binding() {
    using namespace common::http::binding;
    return Record(Field("duration", &StartLocatorInput::duration));
  }
};

struct ExecCLIInput {
  int64_t agentType = 0;
  int64_t port = 0;
  // One string, not a list: the struct leaves open how several commands are separated.
  std::string commands;
  static auto Binding() {
    using namespace common::http::binding;
    return Record(Field("agentType", &ExecCLIInput::agentType), Field("port", &ExecCLIInput::port),
                  Field("commands", &ExecCLIInput::commands));
  }
};

struct ExecCLIOutput {
  int64_t code = 0;
  std::string result;
  // Kept apart from result, which sits beside the code as in GenericOutput.
  std::string response;
};

struct SetSystemInfoInput {
  std::string name, description, location, contactInfo;
  static auto Binding() {
    using namespace common::http::binding;
    return Record(Field("name", &SetSystemInfoInput::name),
                  Field("description", &SetSystemInfoInput::description),
                  Field("location", &SetSystemInfoInput::location),
                  Field("contactInfo", &SetSystemInfoInput::contactInfo));
  }
};

// All values are text, the autoIPFlag too, so a JSON boolean does not match its type. Nothing here
// checks that an address or a netmask is well formed.
struct Ipv4NetworkSettings {
  std::string autoIPFlag, ipAddress, netmask, gateway, dns1, dns2;
  static auto Binding() {
    using namespace common::http::binding;
    return Record(Field("autoIPFlag", &Ipv4NetworkSettings::autoIPFlag),
                  Field("ipAddress", &Ipv4NetworkSettings::ipAddress),
                  Field("netmask", &Ipv4NetworkSettings::netmask),
                  Field("gateway", &Ipv4NetworkSettings::gateway), Field("dns1", &Ipv4NetworkSettings::dns1),
                  Field("dns2", &Ipv4NetworkSettings::dns2));
  }
};
struct Ipv6NetworkSettings {
  std::string autoIPFlag, ipAddress;
  // IPv6 gives the network size as a number of leading bits, such as 64, where the IPv4 struct has
  // a netmask as text.
  int64_t prefix = 0;
  std::string gateway;
  static auto Binding() {
    using namespace common::http::binding;
    return Record(Field("autoIPFlag", &Ipv6NetworkSettings::autoIPFlag),
                  Field("ipAddress", &Ipv6NetworkSettings::ipAddress),
                  Field("prefix", &Ipv6NetworkSettings::prefix),
                  Field("gateway", &Ipv6NetworkSettings::gateway));
  }
};
// The two address families are nested records with a Binding() each, so their equal key names,
// such as ipAddress and gateway, do not collide.
struct EthInterfaceSettings {
  std::string interfaceId;
  bool enable = false;
  std::string name, type;
  Ipv4NetworkSettings ipv4;
  Ipv6NetworkSettings ipv6;
  static auto Binding() {
    using namespace common::http::binding;
    return Record(Field("interfaceId", &EthInterfaceSettings::interfaceId),
                  Field("enable", &EthInterfaceSettings::enable), Field("name", &EthInterfaceSettings::name),
                  Field("type", &EthInterfaceSettings::type), Field("ipv4", &EthInterfaceSettings::ipv4),
                  Field("ipv6", &EthInterfaceSettings::ipv6));
  }
};
struct GetEthInterfaceInput {
  std::string interfaceId;
  static auto Binding() {
    using namespace common::http::binding;
    return Record(Field("interfaceId", &GetEthInterfaceInput::interfaceId));
  }
};
struct EthInterfaceList {
  // Stored separately from data; whoever fills the list has to set both.
  int64_t count = 0;
  std::vector<EthInterfaceSettings> data;
  static auto Binding() {
    using namespace common::http::binding;
    return Record(Field("count", &EthInterfaceList::count), Field("data", &EthInterfaceList::data));
  }
};

struct LoopProtectionStruct {
  bool enabled = false;
  int32_t detectInterval = 0;
  static auto Binding() {
    using namespace common::http::binding;
    return Record(Field("enabled", &LoopProtectionStruct::enabled),
                  Field("detectInterval", &LoopProtectionStruct::detectInterval));
  }
};

// The gate control lists of IEEE 802.1Qbv; the keys are the member names,
// matched without regard to case.
struct SgsParams {
  // In the standard each bit is the gate of one traffic class, the highest bit for class 7: 129
  // (binary 10000001) opens the gates of classes 7 and 0 and closes the other six.
  uint8_t GateStatesValue = 0;
  // In the standard this is how long the gate states hold, in nanoseconds: 250000 is a quarter of
  // a millisecond.
  uint32_t TimeIntervalValue = 0;
  static auto Binding() {
    using namespace common::http::binding;
    return Record(Field("GateStatesValue", &SgsParams::GateStatesValue),
                  Field("TimeIntervalValue", &SgsParams::TimeIntervalValue));
  }
};
struct AdminControl {
  uint32_t Index = 0;
  std::string Operation;
  // Qualified because the member is named like its type; without the namespace the name would
  // change its meaning within the class. GateParameters and InterfaceGateParameters do the same.
  schema::SgsParams SgsParams;
  static auto Binding() {
    using namespace common::http::binding;
    return Record(Field("Index", &AdminControl::Index), Field("Operation", &AdminControl::Operation),
                  Field("SgsParams", &AdminControl::SgsParams));
  }
};
struct AdminBaseTime {
  uint64_t Seconds = 0;
  uint64_t FractionalSeconds = 0;
  static auto Binding() {
    using namespace common::http::binding;
    return Record(Field("Seconds", &AdminBaseTime::Seconds),
                  Field("FractionalSeconds", &AdminBaseTime::FractionalSeconds));
  }
};
// In the standard the cycle time is a fraction of a second: 1 over 1000 is one millisecond. The
// default denominator of 0 makes no valid fraction, so a sender has to give both numbers.
struct AdminCycleTime {
  uint32_t Numerator = 0;
  uint32_t Denominator = 0;
  static auto Binding() {
    using namespace common::http::binding;
    return Record(Field("Numerator", &AdminCycleTime::Numerator),
                  Field("Denominator", &AdminCycleTime::Denominator));
  }
};
struct GateParameters {
  bool GateEnabled = false;
  // In the standard this flag asks the port to take the Admin values over as its running schedule.
  bool ConfigChange = false;
  schema::AdminBaseTime AdminBaseTime;
  schema::AdminCycleTime AdminCycleTime;
  // Sent beside the list itself, and the struct does not compare the two.
  uint32_t AdminControlListLength = 0;
  std::vector<AdminControl> AdminControlList;
  static auto Binding() {
    using namespace common::http::binding;
    return Record(Field("GateEnabled", &GateParameters::GateEnabled),
                  Field("ConfigChange", &GateParameters::ConfigChange),
                  Field("AdminBaseTime", &GateParameters::AdminBaseTime),
                  Field("AdminCycleTime", &GateParameters::AdminCycleTime),
                  Field("AdminControlListLength", &GateParameters::AdminControlListLength),
                  Field("AdminControlList", &GateParameters::AdminControlList));
  }
};
struct InterfaceGateParameters {
  // A number here, while the Ethernet interface structs above identify an interface by text.
  int64_t InterfaceId = 0;
  schema::GateParameters GateParameters;
  static auto Binding() {
    using namespace common::http::binding;
    return Record(Field("InterfaceId", &InterfaceGateParameters::InterfaceId),
                  Field("GateParameters", &InterfaceGateParameters::GateParameters));
  }
};
struct GclTableInput {
  std::vector<InterfaceGateParameters> InterfacesGateParameters;
  static auto Binding() {
    using namespace common::http::binding;
    return Record(Field("InterfacesGateParameters", &GclTableInput::InterfacesGateParameters));
  }
};

// Device searches.
struct IPRange {
  std::string startIp, endIp;
  static auto Binding() {
    using namespace common::http::binding;
    return Record(Field("startIp", &IPRange::startIp), Field("endIp", &IPRange::endIp));
  }
};
struct SearchDeviceByBroadcastInput {
  std::vector<std::string> productLine;
  // Optional, so that a request without the key can be told from one with an empty list.
  std::optional<std::vector<std::string>> adapter;
  int64_t timeout = 0;
  int64_t retry = 0;
  bool mdns = false;
  static auto Binding() {
    using namespace common::http::binding;
    return Record(Field("productLine", &SearchDeviceByBroadcastInput::productLine),
                  Field("adapter", &SearchDeviceByBroadcastInput::adapter),
                  Field("timeout", &SearchDeviceByBroadcastInput::timeout),
                  Field("retry", &SearchDeviceByBroadcastInput::retry),
                  Field("mdns", &SearchDeviceByBroadcastInput::mdns));
  }
};
// Takes several ranges in one search, each with its own start and end; the order of the two ends
// is not checked here.
struct SearchDeviceByIPRangeInput {
  std::vector<std::string> productLine;
  std::vector<IPRange> ipRange;
  int64_t timeout = 0;
  int64_t retry = 0;
  static auto Binding() {
    using namespace common::http::binding;
    return Record(Field("productLine", &SearchDeviceByIPRangeInput::productLine),
                  Field("ipRange", &SearchDeviceByIPRangeInput::ipRange),
                  Field("timeout", &SearchDeviceByIPRangeInput::timeout),
                  Field("retry", &SearchDeviceByIPRangeInput::retry));
  }
};
struct SearchDeviceByIPListInput {
  std::vector<std::string> productLine;
  std::vector<std::string> ipList;
  int64_t timeout = 0;
  int64_t retry = 0;
  static auto Binding() {
    using namespace common::http::binding;
    return Record(Field("productLine", &SearchDeviceByIPListInput::productLine),
                  Field("ipList", &SearchDeviceByIPListInput::ipList),
                  Field("timeout", &SearchDeviceByIPListInput::timeout),
                  Field("retry", &SearchDeviceByIPListInput::retry));
  }
};

// JSON forms (keys in the declared order).
OJson ToJSON(const GenericOutput& v);
OJson ToJSON(const NilInput& v);
// Also serves FactoryDefaultInput, which converts to its base and has no overload of its own.
OJson ToJSON(const RebootInput& v);
OJson ToJSON(const UpgradeFirmwareInput& v);
// Also serves ExportConfigInput, by the same conversion to the base.
OJson ToJSON(const ImportConfigInput& v);
OJson ToJSON(const LoginInput& v);
OJson ToJSON(const LoginOutput& v);
OJson ToJSON(const StartLocatorInput& v);
OJson ToJSON(const ExecCLIInput& v);
OJson ToJSON(const ExecCLIOutput& v);
OJson ToJSON(const SetSystemInfoInput& v);
OJson ToJSON(const EthInterfaceSettings& v);
OJson ToJSON(const GetEthInterfaceInput& v);
OJson ToJSON(const EthInterfaceList& v);
OJson ToJSON(const LoopProtectionStruct& v);
// Covers the nested gate structs as well, for which no overloads are declared here.
OJson ToJSON(const GclTableInput& v);
OJson ToJSON(const SearchDeviceByBroadcastInput& v);
OJson ToJSON(const SearchDeviceByIPRangeInput& v);
OJson ToJSON(const SearchDeviceByIPListInput& v);

}  // namespace hub::device::schema
