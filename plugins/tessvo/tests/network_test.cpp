// The first LAN's IPv4 settings through the exports of the loaded library,
// against a stand-in legacy device.
#include <string>
#include <vector>

#include "plugins/tessvo/tests/lab.hpp"

namespace plugins::tessvo {
namespace {

// Filled by a callback without a context argument, so it lives at file scope and SetUp empties it
// for each test.
std::vector<std::string> network_texts;
void OnNetworkText(const char* text, int32_t length) {
  network_texts.emplace_back(text);
  // The length counts the characters without the terminating zero.
  EXPECT_EQ(static_cast<std::size_t>(length), std::string(text).size());
}

// Gives each test one legacy device that the library has already found. The search's requests stay
// recorded, so a test has to clear them before it checks what a call sent.
class TessvoNetwork : public TessvoLab {
 protected:
  void SetUp() override {
    TessvoLab::SetUp();
    if (HasFatalFailure()) return;
    // The lists live as long as the loaded library and would otherwise still hold devices of
    // earlier tests.
    plugin().cleardevice();
    auto d = TableDevice("10.77.0.11", Row(1), 0x11, 0x02000000, 0, 0, 2);
    d.user = "admin";
    d.password = "pass-word-16chrs";
    d.value = 2;
    Start({d});
    const char* list[] = {"10.77.0.11"};
    ASSERT_EQ(plugin().unicast_search_by_list(OnRecord, list, 1, 1, 300), 0);
    network_texts.clear();
  }
  // The TCP commands the device received, in order.
  std::vector<int> TcpCommands() {
    std::vector<int> codes;
    for (const auto& r : sim->requests()) {
      // The first byte is the command code. The port check leaves out the UDP traffic of the
      // search.
      if (r.port == 4900 && !r.bytes.empty()) codes.push_back(r.bytes[0]);
    }
    return codes;
  }
};

TEST_F(TessvoNetwork, ReadThenChangeTheFirstLan) {
  ASSERT_EQ(
      plugin().get_network_config(OnNetworkText, "10.77.0.11", "001122AABB11", "admin", "pass-word-16chrs"),
      0);
  ASSERT_EQ(network_texts.size(), 1u);
  // Labels and values alternate between colons, so an empty value leaves two colons side by side,
  // as after Dns2.
  EXPECT_EQ(network_texts[0],
            "IP:10.77.0.11:Netmask:255.255.255.0:Gateway:10.77.0.254:Dns1:10.77.0.53:Dns2::flag:2::");

  // A text of 16 characters is refused before anything is sent.
  sim->ClearRequests();
  // An IPv4 text has at most 15 characters, and this netmask has 16 although its parts look
  // harmless.
  EXPECT_EQ(plugin().modify_network("10.77.0.11", "001122AABB11", "", "admin", "pass-word-16chrs", 0,
                                    "10.77.0.61", "255.255.255.0000", "10.77.0.254", "", "", 1000),
            -1);
  EXPECT_TRUE(sim->requests().empty());

  sim->ClearRequests();
  ASSERT_EQ(
      plugin().modify_network("10.77.0.11", "001122AABB11", "", "admin", "pass-word-16chrs", 1, "10.77.0.61",
                              "255.255.0.0", "10.77.0.1", "10.77.0.53", "10.77.0.54", 1000),
      0);
  std::vector<int> codes = TcpCommands();
  // The five setters must arrive as one unbroken run in this order; commands before it are
  // allowed. From the first of them to the end the count is 5 + 1 = 6, the last being the save.
  std::vector<int> wanted = {34, 35, 39, 33, 36};
  auto at = std::search(codes.begin(), codes.end(), wanted.begin(), wanted.end());
  ASSERT_NE(at, codes.end()) << ::testing::PrintToString(codes);
  EXPECT_EQ(codes.end() - at, 6) << "the save follows: " << ::testing::PrintToString(codes);

  // The lists hold the new address: the next record shows it, the old text
  // finds nothing.
  ClearSeen();
  // A backwards range probes no address, so the records come from what the lists hold after the
  // change.
  EXPECT_EQ(plugin().unicast_search(OnRecord, "10.77.0.9", "10.77.0.8", 1, 100), 0);
  ASSERT_FALSE(Records().empty());
  for (const Found& f : Records()) {
    EXPECT_NE(f.record.find("<ip><![CDATA[10.77.0.61]]></ip>"), std::string::npos) << f.record;
    EXPECT_NE(f.record.find("<netmask><![CDATA[255.255.0.0]]></netmask>"), std::string::npos) << f.record;
  }
  EXPECT_EQ(plugin().get_network_config(OnNetworkText, "10.77.0.11", "001122AABB11", "admin", "x"), -1);
}

}  // namespace
}  // namespace plugins::tessvo

namespace plugins::tessvo {
namespace {

TEST_F(TessvoLab, NeighbourEntryAndRouteOutsideOperations) {
  plugin().cleardevice();
  auto d = TableDevice("10.77.0.11", Row(1), 0x11, 0x02000000, 0, 0, 2);
  // The entry is made for the MAC the search reported, so the device has to carry the real address
  // of the far link.
  d.mac1 = FarMac();
  Start({d});
  ASSERT_EQ(plugin().search_device(OnRecord, 500), 0);
  const std::string mac = MacText(FarMac().data());
  // Both helpers run their command anew on each call, so a failure message shows the state at that
  // moment. Error output is merged in and would make the route text non-empty.
  auto neighbour = [] { return common::testing::ShellOutput("ip -4 neigh show 10.77.0.11 2>&1"); };
  auto route = [] { return common::testing::ShellOutput("ip -4 route show 10.77.0.11/32 2>&1"); };

  ASSERT_EQ(plugin().set_arp_route_table("10.77.0.11", mac.c_str()), 0);
  EXPECT_NE(neighbour().find("PERMANENT"), std::string::npos) << neighbour();
  EXPECT_FALSE(route().empty());
  // Removal takes the route it made along with the entry.
  ASSERT_EQ(plugin().delete_arp_table("10.77.0.11", mac.c_str()), 0);
  // Looks for the permanent state and not for an empty text, because the kernel may still list the
  // neighbour in another state.
  EXPECT_EQ(neighbour().find("PERMANENT"), std::string::npos) << neighbour();
  EXPECT_EQ(route(), "");
  // A key no summary holds: nothing to do.
  EXPECT_EQ(plugin().set_arp_route_table("10.77.0.99", mac.c_str()), 0);
  EXPECT_EQ(plugin().delete_arp_table("10.77.0.99", mac.c_str()), 0);
}

}  // namespace
}  // namespace plugins::tessvo
