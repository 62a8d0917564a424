/*
 * Turns gate control parameters into one NETCONF edit-config text and sends it to a switch. The
 * text grows from the inside out: getIntervalXml makes one interface's element, generateQbvXml
 * joins these in a fixed envelope, and SetQbv hands the result to netconf::ConfigDevice. The whole
 * text is built before that call, so input that XML cannot carry fails with nothing sent. Errors
 * travel up as std::expected texts, and FeatureMap makes SetQbv callable through the feature
 * table.
 */
#include "hub/zorv/device/sdk/plugin/local/plugin/tsn/tsn.hpp"

#include <limits>

#include "hub/zorv/device/sdk/plugin/local/network/trust.hpp"
#include "hub/zorv/device/sdk/plugin/local/plugin/tsn/netconf/framing.hpp"
#include "hub/zorv/device/sdk/plugin/local/plugin/tsn/netconf/netconf.hpp"

namespace hub::device::tsn {

namespace {

constexpr uint64_t kNanosecond = 1000000000u;

// Writes both arguments unescaped, so free text must pass through netconf::EscapeXml first. The
// name is repeated in the closing tag and so cannot hold attributes. The 5 counts the four angle
// brackets and the slash.
std::string Element(std::string_view name, std::string_view content) {
  std::string out;
  out.reserve(2 * name.size() + content.size() + 5);
  out += '<';
  out += name;
  out += '>';
  out += content;
  out += "</";
  out += name;
  out += '>';
  return out;
}

std::string Bool(bool v) { return v ? "true" : "false"; }

// XML 1.0 carries no other control characters, escaped or not.
bool XmlCarries(std::string_view text) {
  // Read as unsigned, or UTF-8 bytes from 0x80 up could turn negative and fall below 0x20.
  for (unsigned char c : text) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

}  // namespace

schema::AdminCycleTime SentCycleTime(const schema::AdminCycleTime& in) {
  if (in.Denominator == 0) return {in.Numerator, static_cast<uint32_t>(kNanosecond)};
  const uint64_t scaled = static_cast<uint64_t>(in.Numerator) * kNanosecond;  // below 2^63
  // Both tests are needed: 1/3 leaves a remainder, and 5/1 gives 5000000000, which does not fit 32
  // bits. 1/2000 passes both and becomes 500000/1000000000.
  if (scaled % in.Denominator == 0 && scaled / in.Denominator <= std::numeric_limits<uint32_t>::max()) {
    return {static_cast<uint32_t>(scaled / in.Denominator), static_cast<uint32_t>(kNanosecond)};
  }
  return in;
}

std::expected<std::string, std::string> getIntervalXml(const schema::InterfaceGateParameters& entry) {
  const auto& g = entry.GateParameters;
  std::string params = Element("sched:gate-enabled", Bool(g.GateEnabled));
  if (g.GateEnabled) {
    // Sent as the caller gave it, even when it differs from the number of entries that follow.
    params += Element("sched:admin-control-list-length", std::to_string(g.AdminControlListLength));
    for (const auto& control : g.AdminControlList) {
      // Escaping cannot help here, so the entry is refused before EscapeXml sees it.
      if (!XmlCarries(control.Operation)) {
        return std::unexpected("the gate operation of interface " + std::to_string(entry.InterfaceId) +
                               " holds a control character");
      }
      params += Element(
          "sched:admin-control-list",
          Element("sched:index", std::to_string(control.Index)) +
              Element("sched:operation-name", netconf::EscapeXml(control.Operation)) +
              Element("sched:sgs-params",
                      Element("sched:gate-states-value",
                              std::to_string(static_cast<unsigned>(control.SgsParams.GateStatesValue))) +
                          Element("sched:time-interval-value", std::to_string(control.SgsParams.TimeIntervalValue))));
    }
    const auto cycle = SentCycleTime(g.AdminCycleTime);
    params += Element("sched:admin-cycle-time", Element("sched:numerator", std::to_string(cycle.Numerator)) +
                                                    Element("sched:denominator", std::to_string(cycle.Denominator)));
    params += Element("sched:admin-base-time",
                      Element("sched:seconds", std::to_string(g.AdminBaseTime.Seconds)) +
                          Element("sched:fractional-seconds", std::to_string(g.AdminBaseTime.FractionalSeconds)));
    params += Element("sched:config-change", Bool(g.ConfigChange));
  }
  // The replace operation overrides the envelope's default merge for this one container, so old
  // gate settings of the interface do not survive beside the new ones. A disabled gate thus clears
  // its former schedule.
  return Element("interface", Element("name", std::to_string(entry.InterfaceId)) +
                                  R"(<sched:gate-parameters xc:operation="replace">)" + params +
                                  "</sched:gate-parameters>");
}

std::expected<std::string, std::string> generateQbvXml(
    const std::vector<schema::InterfaceGateParameters>& interfaces) {
  std::string xml =
      "<edit-config><target><running/></target><default-operation>merge</default-operation>"
      "<error-option>rollback-on-error</error-option>"
      R"(<config xmlns="urn:ietf:params:xml:ns:netconf:base:1.0" xmlns:xc="urn:ietf:params:xml:ns:netconf:base:1.0">)"
      R"(<interfaces xmlns="urn:ietf:params:xml:ns:yang:ietf-interfaces" )"
      R"(xmlns:sched="urn:ieee:std:802.1Q:yang:ieee802-dot1q-sched">)";
  for (const auto& entry : interfaces) {
    auto part = getIntervalXml(entry);
    // One bad interface gives up the whole document, so the others are not configured without it.
    if (!part) return std::unexpected(part.error());
    xml += *part;
  }
  xml += "</interfaces></config></edit-config>";
  return xml;
}

std::expected<std::string, std::string> SetQbv(const schema::FeatureParams& p, const schema::GclTableInput& in) {
  auto xml = generateQbvXml(in.InterfacesGateParameters);
  if (!xml) return std::unexpected(xml.error());
  // Absent credentials become empty ones, which ConfigDevice turns down with an error text.
  const schema::NETCONF credentials = p.Secrets.netconf.value_or(schema::NETCONF{});
  netconf::Options options;
  options.hostKey = network::CurrentTrust()->HostKey(p.Device.ip);
  return netconf::ConfigDevice(p.Device.ip, credentials.username, credentials.password, credentials.sshPort, *xml,
                               options);
}

feature::Map FeatureMap() {
  feature::Map m;
  m.AddFeatureImpl(feature::MakeImpl<schema::GclTableInput, feature::Output>(
      "IEEE802Dot1Qbv", "local", "switchTSN",
      [](const schema::FeatureParams& p, const schema::GclTableInput& in) -> std::expected<feature::Output, std::string> {
        auto reply = SetQbv(p, in);
        if (!reply) return std::unexpected(reply.error());
        return feature::Output(*reply);
      }));
  return m;
}

}  // namespace hub::device::tsn
