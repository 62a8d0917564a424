#pragma once

#include <expected>
#include <string>
#include <vector>

#include "hub/zorv/device/sdk/plugin/common/feature/feature.hpp"
#include "hub/zorv/device/sdk/schema/feature.hpp"

namespace hub::device::tsn {

// The features of the time-sensitive-networking switches, merged last into
// the native library's table: the IEEE 802.1Qbv gate control list over
// NETCONF (IEEE802Dot1Qbv under the plugin switchTSN).
feature::Map FeatureMap();

// Sends the gate parameters to the device as one NETCONF edit-config, with
// the device's netconf credentials and the host key trusted for its
// address; the device's reply text (for example <ok/>) or the error.
std::expected<std::string, std::string> SetQbv(const schema::FeatureParams& p, const schema::GclTableInput& in);

// The edit-config document for these interfaces, in input order.
std::expected<std::string, std::string> generateQbvXml(
    const std::vector<schema::InterfaceGateParameters>& interfaces);
// One interface's element.
std::expected<std::string, std::string> getIntervalXml(const schema::InterfaceGateParameters& entry);

// The cycle time as sent: the same value over the denominator 1000000000
// (nanoseconds) when that is exact, else as given; a missing denominator
// counts the numerator in nanoseconds.
schema::AdminCycleTime SentCycleTime(const schema::AdminCycleTime& in);

}  // namespace hub::device::tsn
