// The operation frame against stand-in legacy devices, with the plug-in's
// code linked in: the login each level gets, and the session that every
// path closes.
#include <arpa/inet.h>

#include <string>

#include "plugins/legacy-protocol/login.hpp"
#include "plugins/legacy-protocol/operations.hpp"
#include "plugins/legacy-protocol/session.hpp"
#include "plugins/tessvo/discovery.hpp"
#include "plugins/tessvo/frame.hpp"
#include "plugins/tessvo/tests/lab.hpp"

namespace plugins::tessvo {
namespace {

class TessvoFrame : public plugins::legacy::LegacyLab {
 protected:
  void SetUp() override {
    LegacyLab::SetUp();
    StartClients();
    ClearAll();
  }
  // Devices found by a list search, as the host would have them.
  void Find(std::vector<plugins::testing::LegacyDevice> devices) {
    std::vector<std::uint32_t> addresses;
    for (auto& d : devices) {
      d.user = "admin";
      d.password = "pass-word-16chrs";
      addresses.push_back(inet_addr(d.address.c_str()));
    }
    Start(std::move(devices));
    SearchList(addresses, 1, 300, [](const std::string&) { return true; });
  }
};

TEST_F(TessvoFrame, LoginByLevelAndSessionsClosedOnEveryPath) {
  Find({TableDevice("10.77.0.10", Row(2), 1, 0x02000000, 0, 0, 1),
        TableDevice("10.77.0.11", Row(1), 2, 0x02000000, 0, 0, 2)});
  ASSERT_GE(Lists().zorv_device_list.size(), 2u);
  int handle = -1;
  int calls = 0;
  OperationCalls op;
  op.legacy = [&](int h) {
    handle = h;
    ++calls;
    char name[41] = {};
    return legacy::dsc_GetName(h, name) == legacy::kOk && std::string(name).starts_with("dev-") ? 0 : -1;
  };
  op.secure = [&](int) { return ++calls, -1; };

  struct Case {
    const char* what;
    const char* ip;
    const char* mac;
    const char* user;
    const char* password;
    int result;
    int calls;
  };
  const Case cases[] = {
      // Level 2 logs in with the password alone, whatever user name comes.
      {"password login", "10.77.0.10", "001122AABB01", "nobody", "pass-word-16chrs", 0, 1},
      {"account login", "10.77.0.11", "001122AABB02", "admin", "pass-word-16chrs", 0, 1},
      {"account login of another user", "10.77.0.11", "001122AABB02", "nobody", "pass-word-16chrs", -1, 0},
      {"wrong password", "10.77.0.10", "001122AABB01", "admin", "wrong", -1, 0},
      {"lower-case MAC", "10.77.0.10", "001122aabb01", "admin", "pass-word-16chrs", -1, 0},
      {"MAC with separators", "10.77.0.10", "00-11-22-AA-BB-01", "admin", "pass-word-16chrs", -1, 0},
      {"IP that is longer than its field", "10.77.0.10.0000", "001122AABB01", "admin", "pass-word-16chrs", -1, 0},
  };
  for (const auto& c : cases) {
    calls = 0;
    handle = -1;
    int logins = sim->Snapshot(0).logins + sim->Snapshot(1).logins;
    EXPECT_EQ(RunOperation(MakeKey(c.ip, c.mac), c.user, c.password, op), c.result) << c.what;
    EXPECT_EQ(calls, c.calls) << c.what;
    if (c.result == 0) {
      EXPECT_EQ(sim->Snapshot(0).logins + sim->Snapshot(1).logins, logins + 1) << c.what;
    }
    for (int h = 0; h < 16; ++h) EXPECT_EQ(legacy::AttachedSession(h), nullptr) << c.what << " left slot " << h;
  }

  // A failing operation call after the login still logs out and detaches.
  op.legacy = [&](int h) {
    handle = h;
    return -1;
  };
  EXPECT_EQ(RunOperation(MakeKey("10.77.0.11", "001122AABB02"), "admin", "pass-word-16chrs", op), -1);
  EXPECT_GE(handle, 0);
  EXPECT_EQ(legacy::AttachedSession(handle), nullptr);

  // A legacy device that also sits in the secure list is handled as legacy.
  Lists().sds_info_list.push_back(secure::sdsc_device{});
  sds_device_list_node twin{};
  CopyText(twin.ip, "10.77.0.11");
  CopyText(twin.mac, "001122AABB02");
  Lists().sds_device_list.push_back(twin);
  calls = 0;
  op.legacy = [&](int) { return ++calls, 0; };
  EXPECT_EQ(RunOperation(MakeKey("10.77.0.11", "001122AABB02"), "admin", "pass-word-16chrs", op), 0);
  EXPECT_EQ(calls, 1);
}

TEST_F(TessvoFrame, SecureCredentialsThatDoNotFitAreRefused) {
  // The login request holds 32 and 256 characters: longer ones are not cut
  // into another account's name or password.
  EXPECT_EQ(sds_login(-1, std::string(33, 'u').c_str(), "pw"), 0);
  EXPECT_EQ(sds_login(-1, "admin", std::string(257, 'p').c_str()), 0);
}

}  // namespace
}  // namespace plugins::tessvo

namespace plugins::tessvo {
namespace {

TEST_F(TessvoFrame, ADeviceThatAnsweredOnLan2ShowsLan2AndIsReadThroughPort1) {
  auto d = TableDevice("10.77.0.11", Row(1), 2, 0x02000000, 0, 0, 2);
  d.lan2 = "10.78.0.11";
  // Both LANs sit on the far link, reached through its MAC.
  d.mac1 = FarMac();
  d.mac2 = FarMac();
  d.answer_from_lan2 = true;
  Start({d});
  ASSERT_NE(search_legacy_devices(500), nullptr);
  ASSERT_EQ(Lists().zorv_device_list.size(), 1u);
  const device_list_node& n = Lists().zorv_device_list[0];
  EXPECT_STREQ(n.ip, "10.78.0.11");
  EXPECT_EQ(std::string(n.mac), MacText(FarMac().data()));
  EXPECT_STREQ(n.netmask, "255.255.255.0");
  bool port1 = false;
  for (const auto& r : sim->requests()) {
    if (r.port == 4800 && r.bytes.size() >= 22 && r.bytes[0] == 34) port1 = (r.bytes[20] | r.bytes[21]) == 1;
  }
  EXPECT_TRUE(port1) << "netmask read for port 1";
}

}  // namespace
}  // namespace plugins::tessvo
