// Time, general settings, the accessible-IP list and restart.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "plugins/secure-client/system.hpp"
#include "plugins/secure-client/tests/fixture.hpp"

namespace plugins::secure {
namespace {

// Checks the time, general, accessible-IP and restart calls on a logged-in slot by comparing the
// JSON sent to a simulated device and the struct filled from its answer. Where the two API forms
// differ, a test runs both, calling Open again before each so that the request log starts empty.
// Rules supplies one rule set for both forms, which makes their different filtering visible.
class SecureSystem : public LoggedInDevice {};

// The device lists 70 zones. The entry at index 63 must be right, and the members that follow the
// list in the reply, such as dstEnable and remoteServerStatus, must still be read.
TEST_F(SecureSystem, TimeWriteAndZoneListOf64) {
  Open(true);
  std::string zones;
  for (int i = 0; i < 70; ++i) {
    zones += std::string(i ? "," : "") + R"({"timeZoneName":"z)" + std::to_string(i) + R"(","timeZoneId":"id","offset":"+1"})";
  }
  std::string reply = R"({"data":{"datetime":"2026-12-17T20:00:00","zoneList":[)" + zones +
                      R"(],"timezone":{"zoneIndex":3,"zoneId":"Europe/Berlin","dstEnable":true},)"
                      R"("remoteServer":{"server":"pool.ntp.org","interval":0,"active":true},"remoteServerStatus":"ok"}})";
  Reply("PATCH", "/timed/config", 200, reply);
  sdsc_time_setting_param param{};
  std::strcpy(param.datetime, "2026-12-17T20:00:00");
  param.zone_index = 3;
  std::strcpy(param.zone_id, "Europe/Berlin");
  std::strcpy(param.server, "pool.ntp.org");
  // Any flag value other than 0 or 1 shows the conversion: 5 is sent as true.
  param.active = 5;
  auto out = std::make_unique<sdsc_time_setting>();
  EXPECT_EQ(sdsc_SetTimeSetting(slot_, &param, out.get()), 1);
  EXPECT_EQ(sim_->Requests()[0].body,
            R"({"datetime":"2026-12-17T20:00:00","timezone":{"zoneIndex":3,"zoneId":"Europe/Berlin"},)"
            R"("remoteServer":{"server":"pool.ntp.org","interval":0,"active":true}})");
  EXPECT_STREQ(out->zones[63].name, "z63");
  EXPECT_EQ(out->dst_enable, 1);
  EXPECT_STREQ(out->server_status, "ok");
}

// The name travels as "devicename" on the versioned form and as "hostname" on the other, both
// ways. A name of 60 characters is sent whole on the versioned form and cut to 40 on the other.
TEST_F(SecureSystem, NameMemberByForm) {
  for (bool versioned : {false, true}) {
    Open(versioned);
    const char* member = versioned ? "devicename" : "hostname";
    Reply("PATCH", "/system/general", 200,
          std::string(R"({"data":{")") + member + R"(":"ts-1","description":"lab"}})");
    sdsc_general_setting in{};
    std::strcpy(in.name, std::string(60, 'n').c_str());
    std::strcpy(in.description, "lab");
    sdsc_general_setting out{};
    EXPECT_EQ(sdsc_SetGeneralSetting(slot_, &in, &out), 1);
    EXPECT_STREQ(out.name, "ts-1");
    std::string sent = std::string(versioned ? 60 : 40, 'n');
    EXPECT_EQ(sim_->Requests()[0].body, std::string("{\"") + member + "\":\"" + sent + "\",\"description\":\"lab\"}");
  }
}

sdsc_accessible_ip Rules() {
  sdsc_accessible_ip in{};
  // The value 2 tells the forms apart: the unversioned body carries the number 2, the versioned
  // one false.
  in.enabled = 2;
  // An id of 0 marks an unused row, so rows 0 and 2 are not sent even though their addresses are
  // filled in.
  const int ids[] = {0, 5, 0, 7};
  for (int i = 0; i < 4; ++i) {
    in.ipv4[i].id = ids[i];
    in.ipv4[i].enabled = 1;
    std::snprintf(in.ipv4[i].address, sizeof in.ipv4[i].address, "10.0.0.%d", i);
    // Row 3 has an id but no netmask. The unversioned form sends it with an empty mask, the
    // versioned one leaves it out.
    std::strcpy(in.ipv4[i].netmask, i == 3 ? "" : "255.255.255.0");
  }
  in.ipv6[0].id = 3;
  in.ipv6[0].enabled = 1;
  std::strcpy(in.ipv6[0].address, "fd00::1");
  in.ipv6[0].prefix_length = 64;
  return in;
}

// The unversioned form patches the list in one request, with ids and without the IPv6 rule. The
// versioned form deletes the table and then posts the new one, without ids and with IPv6, so the
// order of the two requests matters.
TEST_F(SecureSystem, AccessibleListOfEachForm) {
  Open(false);
  Reply("PATCH", "/system/accessible-ip-list", 200, R"({"data":{"ip_list":[{"id":5,"accessible_ip_enable":1}]}})");
  sdsc_accessible_ip in = Rules();
  auto out = std::make_unique<sdsc_accessible_ip>();
  EXPECT_EQ(sdsc_SetAccessibleIP(slot_, &in, out.get()), 1);
  EXPECT_EQ(sim_->Requests()[0].body,
            R"({"ip_list_enable":2,"ip_list":[{"id":5,"accessible_ip_enable":1,"accessible_ip":"10.0.0.1",)"
            R"("accessible_netmask":"255.255.255.0"},{"id":7,"accessible_ip_enable":1,"accessible_ip":"10.0.0.3",)"
            R"("accessible_netmask":""}]})");
  // Returned rows are stored in the order of the reply: id 5 was sent from index 1 and comes back
  // at index 0.
  EXPECT_EQ(out->ipv4[0].id, 5);

  Open(true);
  Reply("DELETE", "/system/allow-list-table", 200, R"({"data":{}})");
  Reply("POST", "/system/allow-list-table", 200,
        R"({"data":{"ip_list_enable":false,"ipv6_list":[{"id":3,"accessible_ip_enable":true,"prefix_length":64}]}})");
  EXPECT_EQ(sdsc_SetAccessibleIP(slot_, &in, out.get()), 1);
  auto requests = sim_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "DELETE");
  EXPECT_EQ(requests[0].headers.at("x-xsrf-token"), "tok-0123456789");
  EXPECT_EQ(requests[1].body,
            R"({"ip_list_enable":false,"ipv4_list":[{"accessible_ip_enable":true,"accessible_ip":"10.0.0.1",)"
            R"("accessible_netmask":"255.255.255.0"}],"ipv6_list":[{"accessible_ip_enable":true,)"
            R"("accessible_ip":"fd00::1","prefix_length":64}]})");
  EXPECT_EQ(out->ipv6[0].enabled, 1);
  EXPECT_EQ(out->ipv6[0].prefix_length, 64);
}

TEST_F(SecureSystem, AccessibleListWritesAllThirtyTwoRows) {
  // Every row but the second: the last sixteen must reach the device too.
  auto in = std::make_unique<sdsc_accessible_ip_rows>();
  in->enabled = 1;
  for (int n = 0; n < 32; ++n) {
    sdsc_ipv4_rule& row = in->ipv4[n];
    // Ids run one ahead of the index, so n = 31 becomes id 32, while n = 1 gets 0 and is skipped.
    row.id = n == 1 ? 0 : n + 1;
    row.enabled = n % 2;
    std::snprintf(row.address, sizeof row.address, "10.0.%d.1", n);
    std::strcpy(row.netmask, "255.255.255.0");
  }
  for (bool versioned : {false, true}) {
    Open(versioned);
    // Queued for both forms, but the request count below shows that only the versioned one uses
    // it.
    Reply("DELETE", "/system/allow-list-table", 200, R"({"data":{}})");
    Reply(versioned ? "POST" : "PATCH", versioned ? "/system/allow-list-table" : "/system/accessible-ip-list", 200,
          R"({"data":{}})");
    auto out = std::make_unique<sdsc_accessible_ip>();
    // A stale value: a reply with empty data must still reset the field to 0.
    out->enabled = 9;
    ASSERT_EQ(sdsc_SetAccessibleIP(slot_, in.get(), out.get()), 1) << versioned;
    EXPECT_EQ(out->enabled, 0);
    auto requests = sim_->Requests();
    ASSERT_EQ(requests.size(), versioned ? 2u : 1u);
    const std::string& body = requests.back().body;
    for (int n = 0; n < 32; ++n) {
      std::string row = "\"accessible_ip\":\"10.0." + std::to_string(n) + ".1\"";
      EXPECT_EQ(body.find(row) != std::string::npos, n != 1) << versioned << " row " << n + 1;
    }
    if (versioned) {
      // make_unique zeroes the struct, so no IPv6 row has an id, and the list is sent empty
      // instead of being omitted.
      EXPECT_NE(body.find(R"("ipv6_list":[])"), std::string::npos);
    } else {
      EXPECT_NE(body.find(R"({"id":32,"accessible_ip_enable":1,"accessible_ip":"10.0.31.1")"), std::string::npos);
      // The comma keeps ids 20 to 29 from matching.
      EXPECT_EQ(body.find(R"("id":2,)"), std::string::npos);
    }
  }
  // A typed null makes the call resolve as it does with in.get() above.
  sdsc_accessible_ip_rows* none = nullptr;
  auto out = std::make_unique<sdsc_accessible_ip>();
  EXPECT_EQ(sdsc_SetAccessibleIP(slot_, none, out.get()), -6);
}

// Restart is the reverse of the settings calls: 200 is a failure with the device's message, and
// only the second answer, 201, yields 1 and the redirect data.
TEST_F(SecureSystem, RestartWants201) {
  Open(true);
  Reply("POST", "/system/restart", 200, R"({"data":{},"error":{"code":3,"message":"busy"}})");
  sdsc_restart_result result{};
  EXPECT_EQ(sdsc_RestartDevice(slot_, &result), -1);
  EXPECT_STREQ(result.error_message, "busy");
  Reply("POST", "/system/restart", 201, R"({"data":{"response":"bye","redirect":{"ipAddress":"10.1.1.1","estimatedRestartTime":30}}})");
  EXPECT_EQ(sdsc_RestartDevice(slot_, &result), 1);
  EXPECT_STREQ(result.redirect_address, "10.1.1.1");
  EXPECT_EQ(result.estimated_restart_time, 30);
}

}  // namespace
}  // namespace plugins::secure
