// Reads of a legacy device whose session cannot be attached: they fail and
// deliver nothing, rather than reporting the settings of an empty device.
#include "plugins/ulvat/frame.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "plugins/gateway-protocol/codes.hpp"
#include "plugins/gateway-protocol/session.hpp"
#include "plugins/ulvat/access.hpp"
#include "plugins/ulvat/lists.hpp"
#include "plugins/ulvat/models.hpp"
#include "plugins/ulvat/operations.hpp"
#include "plugins/ulvat/snmp_agent.hpp"
#include "plugins/ulvat/state.hpp"
#include "plugins/ulvat/syslog.hpp"

namespace plugins::ulvat {
namespace {

namespace gw = plugins::gateway;

// Lists one legacy device, built from the first row of the model table, so that the reads under
// test find it by its MAC address and get as far as the attach.
class UlvatFrame : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetLists();
    ASSERT_TRUE(gw::dsc_Started());
    const ModelInfo& m = ModelTable()[0];
    gw::dsc_device d;
    d.apid = m.apid;
    d.hwid = m.hwid;
    d.address = d.lan1_address = 0x0a00000a;
    const std::uint8_t mac[6] = {0x00, 0x90, 0xe8, 0xab, 0xcd, 0x01};
    std::memcpy(d.mac, mac, 6);
    std::memcpy(d.lan1_mac, mac, 6);
    ASSERT_EQ(on_legacy_device_found(&d), 1);
  }
  void TearDown() override {
    // The sessions belong to the client, not to the fixture, so a later test in the same process
    // would find none free without this.
    for (int s : taken) gw::dsc_Detach(s);
    ResetLists();
  }
  // Takes every free session of the gateway client.
  void FillSessionTable() {
    gw::dsc_device d;
    // The loop ends at the first refused attach. The count below matches only if no session was
    // already in use when it started.
    for (int session = 0; gw::dsc_Attach(&d, &session) == gw::kOk;) taken.push_back(session);
    ASSERT_EQ(taken.size(), static_cast<std::size_t>(gw::kSessionCount));
  }
  std::vector<int> taken;
};

// Each entry is one read with its own callback type, wrapped so that one loop can run them all and
// one counter sees every delivery.
TEST_F(UlvatFrame, LegacyReadsWithoutASessionFailAndDeliverNothing) {
  const char* mac = "0090E8ABCD01";
  int delivered = 0;
  auto texts = [&](const std::vector<std::string>&) { ++delivered; };
  const std::vector<std::pair<const char*, std::function<int()>>> reads = {
      {"accessible IP", [&] { return GetAccessibleIp(mac, "admin", "pw", [&](const AccessTexts&) { ++delivered; }); }},
      {"notification",
       [&] { return GetNotification(mac, "admin", "pw", [&](const char*, const char*) { ++delivered; }); }},
      {"lockout", [&] { return GetAccountLockout(mac, "admin", "pw", texts); }},
      {"policy", [&] { return GetPasswordPolicy(mac, "admin", "pw", texts); }},
      {"management", [&] { return GetManagementInterface(mac, "admin", "pw", texts); }},
      {"trap", [&] { return GetTrap(mac, texts); }},
      {"syslog C", [&] { return GetSyslog(mac, "admin", "pw", true, [&](const SyslogTexts&) { ++delivered; }); }},
      {"syslog JNI", [&] { return GetSyslog(mac, "admin", "pw", false, [&](const SyslogTexts&) { ++delivered; }); }},
      {"agent", [&] { return GetSnmpAgent(mac, "admin", "pw", true, texts); }},
  };
  // The table is filled before the first read, so every attach in the loop is refused.
  FillSessionTable();
  for (const auto& [name, read] : reads) {
    SCOPED_TRACE(name);
    // Cleared for each read, so that the text left by the one before cannot satisfy the check.
    SetLastError("");
    EXPECT_EQ(read(), -1);
    EXPECT_EQ(LastError(), "Over max limit");  // the client's "no free session"
  }
  EXPECT_EQ(delivered, 0);
}

}  // namespace
}  // namespace plugins::ulvat
