/*
 * Checks the edit-config text, the cycle time conversion and the error paths without a device. The
 * document tests compare with literal XML, so element order and namespaces count as well as
 * values. The tests that go as far as SetQbv leave out the user name, which ends the call with an
 * error before a connection is needed. The last one takes the route of a real caller, from the
 * feature table through the binder to the plugin function.
 */
#include "hub/zorv/device/sdk/plugin/local/plugin/tsn/tsn.hpp"

#include <gtest/gtest.h>

namespace hub::device::tsn {
namespace {

using schema::GclTableInput;

// Goes through the schema binder, so a test starts from the JSON a caller would write. The binder
// yields a std::any, and the cast must name exactly the type that was bound.
GclTableInput Decode(const std::string& json) {
  auto bound = schema::Bind<GclTableInput>(schema::BindSource(nlohmann::json::parse(json)));
  EXPECT_TRUE(bound.has_value()) << bound.error();
  return std::any_cast<GclTableInput>(*bound);
}

// Spelled out here and not taken from the generator, so that a change to the envelope there makes
// these tests fail.
constexpr std::string_view kHead =
    "<edit-config><target><running/></target><default-operation>merge</default-operation>"
    "<error-option>rollback-on-error</error-option>"
    R"(<config xmlns="urn:ietf:params:xml:ns:netconf:base:1.0" xmlns:xc="urn:ietf:params:xml:ns:netconf:base:1.0">)"
    R"(<interfaces xmlns="urn:ietf:params:xml:ns:yang:ietf-interfaces" )"
    R"(xmlns:sched="urn:ieee:std:802.1Q:yang:ieee802-dot1q-sched">)";
constexpr std::string_view kTail = "</interfaces></config></edit-config>";

// Interface 1 claims a list length of 4 but has two entries, and its second operation name holds
// characters that need escaping. Interface 3 is disabled yet carries a cycle time and a list, to
// show that they are left out.
TEST(Qbv, TheDocumentForAnEnabledAndADisabledInterface) {
  // Member names in any case, as the binder reads them.
  auto in = Decode(R"({"interfacesGateParameters":[
    {"InterfaceId":1,"GateParameters":{"GateEnabled":true,"ConfigChange":true,
      "AdminBaseTime":{"Seconds":1700000000,"FractionalSeconds":250},
      "AdminCycleTime":{"Numerator":500000,"Denominator":1000000000},
      "AdminControlListLength":4,
      "AdminControlList":[
        {"Index":0,"Operation":"set-gate-states","SgsParams":{"GateStatesValue":255,"TimeIntervalValue":250000}},
        {"Index":1,"Operation":"a<b&\"c\"","SgsParams":{"GateStatesValue":1,"TimeIntervalValue":250000}}]}},
    {"InterfaceId":3,"GateParameters":{"GateEnabled":false,"ConfigChange":true,
      "AdminCycleTime":{"Numerator":9},"AdminControlListLength":2,
      "AdminControlList":[{"Index":0,"Operation":"x"}]}}]})");
  auto xml = generateQbvXml(in.InterfacesGateParameters);
  ASSERT_TRUE(xml.has_value()) << xml.error();
  EXPECT_EQ(*xml,
            std::string(kHead) +
                R"(<interface><name>1</name><sched:gate-parameters xc:operation="replace">)"
                "<sched:gate-enabled>true</sched:gate-enabled>"
                // The length as given, not recounted.
                "<sched:admin-control-list-length>4</sched:admin-control-list-length>"
                "<sched:admin-control-list><sched:index>0</sched:index>"
                "<sched:operation-name>set-gate-states</sched:operation-name>"
                "<sched:sgs-params><sched:gate-states-value>255</sched:gate-states-value>"
                "<sched:time-interval-value>250000</sched:time-interval-value></sched:sgs-params>"
                "</sched:admin-control-list>"
                "<sched:admin-control-list><sched:index>1</sched:index>"
                "<sched:operation-name>a&lt;b&amp;&quot;c&quot;</sched:operation-name>"
                "<sched:sgs-params><sched:gate-states-value>1</sched:gate-states-value>"
                "<sched:time-interval-value>250000</sched:time-interval-value></sched:sgs-params>"
                "</sched:admin-control-list>"
                "<sched:admin-cycle-time><sched:numerator>500000</sched:numerator>"
                "<sched:denominator>1000000000</sched:denominator></sched:admin-cycle-time>"
                "<sched:admin-base-time><sched:seconds>1700000000</sched:seconds>"
                "<sched:fractional-seconds>250</sched:fractional-seconds></sched:admin-base-time>"
                "<sched:config-change>true</sched:config-change>"
                "</sched:gate-parameters></interface>"
                // A disabled gate sends nothing but that.
                R"(<interface><name>3</name><sched:gate-parameters xc:operation="replace">)"
                "<sched:gate-enabled>false</sched:gate-enabled></sched:gate-parameters></interface>" +
                std::string(kTail));
}

// An empty input is not an error: head and tail meet with nothing between them.
TEST(Qbv, NoInterfacesGiveAnEmptyList) {
  auto xml = generateQbvXml({});
  ASSERT_TRUE(xml.has_value());
  EXPECT_EQ(*xml, std::string(kHead) + std::string(kTail));
}

TEST(Qbv, TheCycleTimeKeepsItsValue) {
  struct Case {
    uint32_t numerator, denominator, sentNumerator, sentDenominator;
  };
  // Each row is the input fraction and then the fraction expected in the XML. The rows 4/1 and 5/1
  // stand on either side of the 32-bit limit of 4294967295. The row with both values at that limit
  // gives the largest product, and still divides exactly to 1000000000.
  for (const auto& c : std::vector<Case>{
           {500000, 1000000000, 500000, 1000000000},  // nanoseconds already
           {1, 2000, 500000, 1000000000},             // 0.5 ms, exact in nanoseconds
           {3, 1000, 3000000, 1000000000},            // 3 ms
           {500000, 1000, 500000, 1000},              // 500 s: too many nanoseconds for 32 bits
           {1, 3, 1, 3},                              // a third of a second: not exact in nanoseconds
           {4, 1, 4000000000u, 1000000000},           // 4 s
           {5, 1, 5, 1},                              // 5 s: too many nanoseconds for 32 bits
           {4294967295u, 4294967295u, 1000000000, 1000000000},
           {0, 5, 0, 1000000000},
           {250, 0, 250, 1000000000},  // no denominator: nanoseconds
       }) {
    schema::InterfaceGateParameters entry;
    entry.InterfaceId = 2;
    // Without this the cycle time would not be written at all.
    entry.GateParameters.GateEnabled = true;
    entry.GateParameters.AdminCycleTime = {c.numerator, c.denominator};
    auto xml = getIntervalXml(entry);
    ASSERT_TRUE(xml.has_value());
    const std::string expected = "<sched:admin-cycle-time><sched:numerator>" + std::to_string(c.sentNumerator) +
                                 "</sched:numerator><sched:denominator>" + std::to_string(c.sentDenominator) +
                                 "</sched:denominator></sched:admin-cycle-time>";
    // Only this fragment is looked for, since the rest of the element is the same for each row.
    EXPECT_NE(xml->find(expected), std::string::npos) << c.numerator << "/" << c.denominator << ": " << *xml;
    // A zero denominator has no quotient to compare. For the other rows, equal fractions round to
    // the same long double, so exact equality is sound here.
    if (c.denominator != 0) {
      EXPECT_EQ(static_cast<long double>(c.sentNumerator) / c.sentDenominator,
                static_cast<long double>(c.numerator) / c.denominator);
    }
  }
}

// The gate must be enabled for this, because the list of a disabled gate is not looked at. The
// length 4 covers the three letters and the control byte. The error has to name the interface and
// come through generateQbvXml unchanged.
TEST(Qbv, TextsXmlCannotCarryAreAnError) {
  schema::InterfaceGateParameters entry;
  entry.InterfaceId = 5;
  entry.GateParameters.GateEnabled = true;
  entry.GateParameters.AdminControlList.push_back({0, std::string("set\x01", 4), {}});
  auto xml = generateQbvXml({entry});
  ASSERT_FALSE(xml.has_value());
  EXPECT_EQ(xml.error(), "the gate operation of interface 5 holds a control character");
}

TEST(Qbv, EmptyCredentialsAreAnErrorAndNothingIsSent) {
  // No server listens and no host key is trusted: the check comes first.
  schema::FeatureParams p;
  p.Device.ip = "127.0.0.1";
  // The input has no interfaces, which still makes a valid document, so the error can only come
  // from the sending step.
  auto none = SetQbv(p, {});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "netconf credentials are empty");
  // Present but empty credentials must give the same error as absent ones, even with a port set.
  p.Secrets.netconf = schema::NETCONF{"", "", 2830};
  EXPECT_EQ(SetQbv(p, {}).error(), "netconf credentials are empty");
  // With a password alone the message changes to the missing user name, and the port of 0 is not
  // what gets reported.
  p.Secrets.netconf = schema::NETCONF{"", "pw", 0};
  EXPECT_EQ(SetQbv(p, {}).error(), "netconf user name is empty");
}

// Looks the feature up by name and checks that local is its one plugin group.
TEST(Qbv, TheFeatureIsRegisteredUnderSwitchTSN) {
  auto m = FeatureMap();
  auto object = m.GetFeatureByName("IEEE802Dot1Qbv");
  ASSERT_TRUE(object.has_value());
  ASSERT_EQ(object->Plugins.size(), 1u);
  ASSERT_TRUE(object->Plugins.at("local").contains("switchTSN"));
  // Binds with the feature's own binder, because the plugin function expects the std::any that
  // this produces.
  auto bound = object->Bind(schema::BindSource(nlohmann::json::parse(R"({"InterfacesGateParameters":[]})")));
  ASSERT_TRUE(bound.has_value());
  schema::FeatureParams p;
  p.Device.ip = "127.0.0.1";
  // The missing credentials make the call fail early, and their error text shows that the
  // registered function really leads to SetQbv and passes its error on unchanged.
  auto out = object->Plugins.at("local").at("switchTSN")(p, *bound);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), "netconf credentials are empty");
}

}  // namespace
}  // namespace hub::device::tsn
