// Locate, service switches and factory default on both API forms.
#include <gmock/gmock.h>

#include <string>
#include <vector>

#include "plugins/secure-client/services.hpp"
#include "plugins/secure-client/tests/fixture.hpp"

namespace plugins::secure {
namespace {

// Checks that the service switch, locate and factory-reset calls turn a caller's record into the
// right requests, and the device's answers into the right codes and fields. Open picks the API
// form: false gives bare paths, true puts /api/v2/sdsci before them. Reply then prepares the
// answers, the call under test runs against the simulator, and Sent or the request log shows what
// went out and in which order.
class SecureServices : public LoggedInDevice {
 protected:
  std::vector<std::string> Sent() {
    std::vector<std::string> out;
    for (const auto& r : sim_->Requests()) out.push_back(r.method + " " + r.path);
    return out;
  }
};

TEST_F(SecureServices, EmptyPathWriteStopsAtTheFirstRefusal) {
  Open(false);
  Reply("PATCH", "/system/service", 200, R"({"data":{"reset_button":1,"ping":0}})");
  // This answer has no "data" wrapper, yet the step succeeds and its value still reaches `out`.
  Reply("PATCH", "/chkmmc/service", 200, R"({"sd_card_enable":1})");
  Reply("PATCH", "/utility/service", 403, R"({"data":{},"error":{"code":403,"message":"no"}})");
  sdsc_system_service desired{};
  desired.reset_button = 1;
  desired.sd_card_enable = 1;
  desired.zorv_command = 1;
  sdsc_system_service out{};
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(sdsc_SetSystemService(slot_, desired, &out), -8);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "SetZorvCommandService fail = -8\n");
  EXPECT_THAT(Sent(), ::testing::ElementsAre("PATCH /system/service", "PATCH /chkmmc/service", "PATCH /utility/service"));
  // Results of the steps before the refusal stay in `out`: after -8 the device may already be
  // partly changed.
  EXPECT_EQ(out.reset_button, 1);
  EXPECT_EQ(out.sd_card_enable, 1);
  EXPECT_EQ(out.error_code, 403);
  auto requests = sim_->Requests();
  EXPECT_EQ(requests[0].body, R"({"reset_button":1,"ping":0})");
  EXPECT_EQ(requests[1].body, R"({"sd_card_enable":1})");
}

// Seven software and three hardware entries, one more of each than is read, with lldp and an
// unrecognised name among the first six, so both position and name are tested.
constexpr char kList[] =
    R"({"data":{"software":[{"service":"webHTTPs","enable":true},{"service":"lldp","enable":true},)"
    R"({"service":"snmpAgent","enable":false},{"service":"unknown","enable":true},{"service":"WINS","enable":true},)"
    R"({"service":"gratuitousARP","enable":true},{"service":"serialConsole","enable":true}],)"
    R"("hardware":[{"service":"beeper","enable":true},{"service":"resetBtn","enable":false},{"service":"x","enable":true}]}})";

TEST_F(SecureServices, VersionedListKeepsSixAndTwoAndNeverSendsLldp) {
  Open(true);
  Reply("GET", "/system/service", 200, kList);
  Reply("PATCH", "/system/service", 200, kList);
  sdsc_system_service read{};
  EXPECT_EQ(sdsc_GetSystemService(slot_, &read), 1);
  EXPECT_EQ(read.https, 1);
  EXPECT_EQ(read.lldp, 1);
  EXPECT_EQ(read.wins, 1);
  EXPECT_EQ(read.serial_console, 0);  // the seventh entry
  EXPECT_EQ(read.beeper, 1);
  EXPECT_EQ(read.http, 0);
  EXPECT_THAT(Sent(), ::testing::ElementsAre("GET /api/v2/sdsci/system/service"));

  sim_->ClearRequests();
  sdsc_system_service desired{};
  desired.https = 1;
  desired.lldp = 1;
  desired.serial_console = 1;
  desired.reset_button = 1;
  sdsc_system_service out{};
  EXPECT_EQ(sdsc_SetSystemService(slot_, desired, &out), 1);
  auto requests = sim_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].headers.count("x-xsrf-token"), 0u);
  // Names and order follow the device's list, values follow `desired`: WINS turns false because
  // `wins` is 0. The lldp entry, the unrecognised name and the entries past the limits are left
  // out, although lldp and serial_console were asked for.
  EXPECT_EQ(requests[1].body,
            R"({"software":[{"service":"webHTTPs","enable":true},{"service":"snmpAgent","enable":false},)"
            R"({"service":"WINS","enable":false},{"service":"gratuitousARP","enable":false}],)"
            R"("hardware":[{"service":"beeper","enable":false},{"service":"resetBtn","enable":true}]})");
  // The PATCH answer lists lldp as enabled, but the result of a write does not report it.
  EXPECT_EQ(out.lldp, 0);
}

TEST_F(SecureServices, LocateAndFactoryDefaultWant201) {
  Open(true);
  Reply("POST", "/utility/locate", 200, R"({"data":{},"error":{"code":1,"message":"wrong"}})");
  sdsc_action_result result{};
  // A 200 is a failure for a call that wants 201, but the error fields of the answer are still
  // filled in for the caller.
  EXPECT_EQ(sdsc_SetLocate(slot_, {1, 30}, &result), -1);
  EXPECT_EQ(result.error_code, 1);
  EXPECT_EQ(sim_->Requests()[0].body, R"({"locate_option":1,"duration":30})");
  Reply("POST", "/system/factory-default", 201,
        R"({"data":{"response":"ok","redirect":{"ipAddress":"192.168.127.254","estimatedRestartTime":60}}})");
  sdsc_factory_default_result reset{};
  EXPECT_EQ(sdsc_LoadFactoryDefault(slot_, 1, &reset), 1);
  EXPECT_STREQ(reset.response, "ok");
  EXPECT_STREQ(reset.redirect_address, "192.168.127.254");
  EXPECT_EQ(reset.estimated_restart_time, 60);
  EXPECT_EQ(sdsc_LoadFactoryDefault(slot_, 1, nullptr), -6);
}

}  // namespace
}  // namespace plugins::secure
