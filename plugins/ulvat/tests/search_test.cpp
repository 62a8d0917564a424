// Start-up, errors and the searches through the shared library, against
// stand-in gateways.
#include <chrono>
#include <set>

#include "common/mdns/responder.hpp"
#include "plugins/secure-client/discovery.hpp"
#include "plugins/secure-client/session.hpp"
#include "plugins/ulvat/tests/lab.hpp"

namespace plugins::ulvat {
namespace {

using Clock = std::chrono::steady_clock;

class UlvatStart : public UlvatLab {};

TEST_F(UlvatStart, VersionSeriesAndErrorTexts) {
  EXPECT_EQ(LastError(), "");
  char version[4] = {};
  // The call hands back the caller's own buffer, so this compares addresses and the next line
  // compares the text. "2.0" and its terminator fill the four bytes exactly.
  EXPECT_EQ(ULVAT(dll_getVersion)(version), version);
  EXPECT_STREQ(version, "2.0");
  char** names = ULVAT(dll_getSupportedSeriesList)();
  ASSERT_NE(names, nullptr);
  // The names come in table order. The caller owns each string as well as the array, and the
  // strings must be freed first because the array holds the only pointers to them.
  for (std::size_t i = 0; i < ModelTable().size(); ++i) {
    EXPECT_STREQ(names[i], ModelTable()[i].name) << i;
    std::free(names[i]);
  }
  std::free(names);

  // Validation only, so even a valid call fails and leaves no text.
  ulvat_network_config config{};
  auto mac_set = ULVAT(network_config_mac_set);
  EXPECT_EQ(mac_set("a", "b", "c", &config, 0), -1);
  EXPECT_EQ(LastError(), "");
  // Every refusal returns -1, so only the error text tells the reasons apart. Mode 0 passes, as
  // the call above shows, while 3 and -1 lie outside the range on either side.
  struct Case {
    const char* text;
    const ulvat_network_config* settings;
    int mode, timeout;
    const char* error;
  } cases[] = {
      {nullptr, &config, 0, 0, "Input invalid"},
      {"a", nullptr, 0, 0, "Input invalid"},
      {"a", &config, 0, -1, "Timeout invalid"},
      {"a", &config, 3, 0, "Over range"},
      {"a", &config, -1, 0, "Over range"},
  };
  for (const auto& c : cases) {
    // The rows that pass settings all point at this one config, so the row's mode has to be stored
    // before the call.
    config.mode = c.mode;
    EXPECT_EQ(mac_set(c.text, "b", "c", c.settings, c.timeout), -1);
    EXPECT_EQ(LastError(), c.error);
  }

  auto started = Clock::now();
  // A negative timeout is refused with the return value 0, so the error text is the only sign of
  // it. The limit of 200 ms shows that no search wait took place; a real broadcast search takes at
  // least 1500 ms.
  EXPECT_EQ(ULVAT(dll_search_device)(OnText, -1), 0);
  EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(200));
  EXPECT_EQ(LastError(), "Timeout invalid");
  // The search that returns a pointer reports the same refusal as null.
  EXPECT_EQ(ULVAT(search_device_ex)(0, -1), nullptr);
  // A success keeps the text.
  EXPECT_EQ(ULVAT(dll_reset_device_list)(), 0);
  // The text still belongs to the earlier refusal, so a non-empty text does not mean that the
  // latest call failed.
  EXPECT_EQ(LastError(), "Timeout invalid");
  // A second destroy in a row must be tolerated, and the version must still be readable
  // afterwards.
  ULVAT(dll_destroy)();
  ULVAT(dll_destroy)();
  EXPECT_EQ(ULVAT(dll_getVersion)(version), version);
}

class UlvatSearch : public UlvatLab {};

TEST_F(UlvatSearch, BroadcastReportsOneRecordPerDevice) {
  // The third argument picks the row of ModelTable, as the checks on rows 0 and 20 below show;
  // left out, it is row 0.
  auto g1 = Gateway("10.77.0.10", 1), g2 = Gateway("10.77.0.11", 2, 20);
  Start({g1, g2});
  auto started = Clock::now();
  EXPECT_EQ(ULVAT(dll_search_device)(OnText, 0), 0);
  // A timeout of 0 does not return at once: the search still listens for at least a second and a
  // half.
  EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(1500));
  auto texts = Texts();
  ASSERT_EQ(texts.size(), 2u);
  std::sort(texts.begin(), texts.end());
  // The whole record is compared, which fixes the order of the tags and keeps empty fields present
  // as empty CDATA sections.
  EXPECT_EQ(texts[0], std::string("<Ulvat_DEV><ip><![CDATA[10.77.0.10]]></ip><model><![CDATA[") +
                          ModelTable()[0].name +
                          "]]></model><mac><![CDATA[" + MacText(g1) + "]]></mac><netmask><![CDATA[255.255.0.0]]></netmask>"
                          // The broadcast search leaves the gateway unread.
                          "<gateway><![CDATA[]]></gateway><dns1><![CDATA[8.8.8.8]]></dns1>"
                          "<serial><![CDATA[SN0000000001]]></serial><dns2><![CDATA[1.1.1.1]]></dns2>"
                          "<svrflag><![CDATA[1]]></svrflag><firmware><![CDATA[V1.3build20251207]]></firmware>"
                          "<name><![CDATA[gw-1]]></name><location><![CDATA[hall 2]]></location>"
                          "<fromLib><![CDATA[dsci]]></fromLib></Ulvat_DEV>");
  EXPECT_NE(texts[1].find(std::string("<model><![CDATA[") + ModelTable()[20].name), std::string::npos) << texts[1];
  // Found again by the next search, once each.
  {
    // Without clearing, the second search would add to the first one's records and the count below
    // would be 4 instead of 2.
    std::lock_guard l(seen.lock);
    seen.texts.clear();
  }
  EXPECT_EQ(ULVAT(dll_search_device)(OnText, 0), 0);
  EXPECT_EQ(Texts().size(), 2u);
}

TEST_F(UlvatSearch, RangeProbesItsAddressesOnly) {
  Start({Gateway("10.77.0.10", 1)});
  std::string batch;
  for (const char* a : {"10.77.1.250", "10.77.1.251", "10.77.1.252", "10.77.1.253", "10.77.1.254", "10.77.1.255",
                        "10.77.2.1", "10.77.2.2", "10.77.2.3", "10.77.2.4"}) {
    ASSERT_EQ(lab.Far(std::string("ip addr add ") + a + "/32 dev kf0"), 0);
  }
  EXPECT_EQ(ULVAT(dll_unicast_search)(OnText, "10.77.1.250", "10.77.2.3", 1, 200), 0);
  std::set<std::string> probed;
  // Only requests outside TCP whose first byte is 1 count as probes. The set folds repeated probes
  // to one address, so the number of tries does not matter.
  for (const auto& r : sim->requests()) {
    if (!r.tcp && !r.bytes.empty() && r.bytes[0] == 1) probed.insert(r.to);
  }
  EXPECT_EQ(probed, (std::set<std::string>{"10.77.1.250", "10.77.1.251", "10.77.1.252", "10.77.1.253", "10.77.1.254",
                                           "10.77.1.255", "10.77.2.1", "10.77.2.2", "10.77.2.3"}));
  EXPECT_TRUE(Texts().empty());
}

TEST_F(UlvatSearch, ListFindsLegacyAndSecureGateways) {
  plugins::testing::SecureDeviceConfig config;
  config.model = "Dravel RK-6100";
  auto secure = StartSecure(config);
  Start({Gateway("10.77.0.10", 1)});
  // The third entry cannot be parsed as an address. It must be passed over without failing the
  // call or costing the other two their records.
  const char* list[] = {"10.77.0.10", "127.0.0.1", "not an address"};
  EXPECT_EQ(ULVAT(dll_unicast_search_list)(OnText, list, 3, 1, 200), 0);
  auto texts = Texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_NE(texts[0].find("<fromLib><![CDATA[dsci]]></fromLib></Ulvat_DEV>"), std::string::npos) << texts[0];
  // The texts are not sorted here, so the legacy record has to arrive before the secure one. The
  // search has no login, and the record leaves the network fields empty and shows asterisks for
  // serial and firmware.
  EXPECT_EQ(texts[1],
            "<Ulvat_DEV><ip><![CDATA[127.0.0.1]]></ip><model><![CDATA[Dravel RK-6100]]></model>"
            "<mac><![CDATA[0090E8000001]]></mac><netmask><![CDATA[]]></netmask><gateway><![CDATA[]]></gateway>"
            "<dns1><![CDATA[]]></dns1><serial><![CDATA[**********]]></serial><dns2><![CDATA[]]></dns2>"
            "<svrflag><![CDATA[1]]></svrflag><firmware><![CDATA[**********]]></firmware><name><![CDATA[]]></name>"
            "<location><![CDATA[]]></location><fromLib><![CDATA[sdsciV2]]></fromLib></Ulvat_DEV>");
}

TEST_F(UlvatSearch, SearchExChainForCallers) {
  auto g = Gateway("10.77.0.10", 1);
  Start({g, Gateway("10.77.0.11", 2, 20)});
  // Address 0 names no single device, and both gateways come back in one chain.
  DeviceSummary* head = ULVAT(search_device_ex)(0, 1000);
  ASSERT_NE(head, nullptr);
  std::set<std::string> models;
  int count = 0;
  // The link is read at byte 984, the way a caller with its own copy of the layout would. Moving
  // any field of DeviceSummary so that the link shifts breaks such callers.
  for (auto* n = head; n != nullptr; n = *reinterpret_cast<DeviceSummary**>(reinterpret_cast<char*>(n) + 984)) {
    models.insert(n->model);
    EXPECT_EQ(n->mac, MacText(g));
    // Unlike the callback search, which reports gw-1, this one leaves the name empty although the
    // netmask is filled.
    EXPECT_STREQ(n->name, "");
    EXPECT_STREQ(n->netmask, "255.255.0.0");
    EXPECT_STREQ(n->from_lib, "dsci");
    ++count;
  }
  EXPECT_EQ(count, 2);
  // Two nodes with two different models rule out one gateway being listed twice.
  EXPECT_EQ(models, (std::set<std::string>{ModelTable()[0].name, ModelTable()[20].name}));
  ULVAT(search_device_done)();
  // A second release without a search in between must be tolerated.
  ULVAT(search_device_done)();
}

TEST_F(UlvatSearch, RemovalByMacNeedsUpperCase) {
  auto g = Gateway("10.77.0.10", 1);
  Start({g});
  ASSERT_NE(ULVAT(search_device_ex)(Ip("10.77.0.10"), 1000), nullptr);
  std::string lower = MacText(g);
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Removing a MAC that matches nothing still returns 0, so the return value does not tell whether
  // an entry went away.
  EXPECT_EQ(ULVAT(dll_reset_device_list_by_mac)(lower.c_str()), 0);
  EXPECT_NE(ULVAT(search_device_ex)(Ip("10.77.0.250"), 0), nullptr);  // still listed
  EXPECT_EQ(ULVAT(dll_reset_device_list_by_mac)(MacText(g).c_str()), 0);
  EXPECT_EQ(ULVAT(search_device_ex)(Ip("10.77.0.250"), 0), nullptr);
}

}  // namespace
}  // namespace plugins::ulvat


namespace plugins::ulvat {
namespace {

TEST_F(UlvatSearch, BroadcastReportsSecureGatewaysFoundByMdns) {
  // The mDNS query and its answer travel by multicast, so the interface has to allow it before the
  // responder starts.
  ASSERT_EQ(common::testing::Shell("ip link set kh0 multicast on"), 0);
  plugins::testing::SecureMdnsDevice d;
  d.instance = "RK6100_00A1B2";
  // The record further down carries this MAC without its colons, as 0090E8000007.
  d.mac = d.mac1 = "00:90:E8:00:00:07";
  d.ip1 = d.answered = "10.77.0.20";
  common::mdns::Responder responder(plugins::testing::SecureMdnsRecords(d), "10.77.0.1");
  Start({Gateway("10.77.0.10", 1)});
  EXPECT_EQ(ULVAT(dll_search_device)(OnText, 0), 0);
  auto texts = Texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_NE(texts[0].find("<fromLib><![CDATA[dsci]]></fromLib>"), std::string::npos) << texts[0];
  EXPECT_EQ(texts[1],
            "<Ulvat_DEV><ip><![CDATA[10.77.0.20]]></ip><model><![CDATA[RK6100]]></model>"
            "<mac><![CDATA[0090E8000007]]></mac><netmask><![CDATA[]]></netmask><gateway><![CDATA[]]></gateway>"
            "<dns1><![CDATA[]]></dns1><serial><![CDATA[**********]]></serial><dns2><![CDATA[]]></dns2>"
            "<svrflag><![CDATA[1]]></svrflag><firmware><![CDATA[**********]]></firmware><name><![CDATA[]]></name>"
            "<location><![CDATA[]]></location><fromLib><![CDATA[sdsciV2]]></fromLib></Ulvat_DEV>");
}


// A secure gateway that only the gateway probe finds: it answers the
// broadcast on port 29168 and has no mDNS.
TEST_F(UlvatSearch, BroadcastReportsSecureGatewaysFoundByTheProbe) {
  // With a default route, a send to an address outside the namespace's own networks is not refused
  // for want of a route.
  ASSERT_EQ(common::testing::Shell("ip route add default dev kh0"), 0);
  plugins::testing::SecureDeviceConfig config;
  config.model = "Dravel RK-6100";
  config.udp_probe = true;
  config.probe_bind = "0.0.0.0";
  auto secure = StartSecure(config);
  EXPECT_EQ(ULVAT(dll_search_device)(OnText, 0), 0);
  auto texts = Texts();
  ASSERT_EQ(texts.size(), 1u);
  // The source reads sdsciV1 for this probe find, where the list search, with the UDP probe not
  // switched on, gives sdsciV2 for the same model and MAC.
  EXPECT_EQ(texts[0],
            "<Ulvat_DEV><ip><![CDATA[127.0.0.1]]></ip><model><![CDATA[Dravel RK-6100]]></model>"
            "<mac><![CDATA[0090E8000001]]></mac><netmask><![CDATA[]]></netmask><gateway><![CDATA[]]></gateway>"
            "<dns1><![CDATA[]]></dns1><serial><![CDATA[**********]]></serial><dns2><![CDATA[]]></dns2>"
            "<svrflag><![CDATA[1]]></svrflag><firmware><![CDATA[**********]]></firmware><name><![CDATA[]]></name>"
            "<location><![CDATA[]]></location><fromLib><![CDATA[sdsciV1]]></fromLib></Ulvat_DEV>");
  // Two broadcast rounds: the one that found it, then one naming it (apid,
  // hwid and MAC) that nothing new answers.
  std::vector<std::string> probes;
  for (const auto& r : secure->Requests()) {
    if (r.method == "UDP") probes.push_back(r.body);
  }
  ASSERT_EQ(probes.size(), 2u);
  // The explicit length is needed because the bytes contain zeros, at which a plain string
  // constructor would stop. The fourth byte equals the size of the message: 8 here, and 0x14, or
  // 20, in the next one.
  EXPECT_EQ(probes[0], std::string("\x01\x00\x00\x08\x00\x00\x00\x00", 8));
  // The twelve bytes added to the first form end in the six bytes of the MAC, 00 90 E8 00 00 01.
  EXPECT_EQ(probes[1], std::string("\x01\x00\x00\x14\x00\x00\x00\x00\x01\x00\x00\x80\x34\x12\x00\x90\xE8\x00\x00\x01", 20));
}

}  // namespace
}  // namespace plugins::ulvat
