/*
 * Pins the exact output of the conversions that turn stored records into their API, log, mail and
 * CSV forms. A case typically fills a record, converts it and compares the whole JSON dump or the
 * whole row, so a renamed, reordered, added or lost field makes it fail. Records are built with
 * two small parsing helpers and fixed ids whose leading digit tells users, projects, devices,
 * jobs, batches and remote connections apart. The remote connection cases share a fixture, because
 * the URLs they expect depend on environment variables.
 */
#include "ownerset/pkg/model/conversions.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace ownerset::model {
namespace {

// The parse result is dereferenced directly, so the text has to be a well-formed UUID.
Uuid Id(const char* text) { return *Uuid::Parse(text); }
// Same precondition as for ids. The text may carry a fraction and an offset, and later cases rely
// on both surviving the parse.
Time T(const char* text) { return *Time::ParseRfc3339(text); }

const char* kU1 = "11111111-0000-4000-8000-000000000001";
const char* kP1 = "22222222-0000-4000-8000-000000000001";
const char* kD1 = "33333333-0000-4000-8000-000000000001";
const char* kD2 = "33333333-0000-4000-8000-000000000002";
const char* kJ1 = "44444444-0000-4000-8000-000000000001";
const char* kJ2 = "44444444-0000-4000-8000-000000000002";
const char* kB1 = "55555555-0000-4000-8000-000000000001";
const char* kR1 = "66666666-0000-4000-8000-000000000001";

TEST(ToAPIUser, CarriesTheRoleButNotPasswordRoleIdOrDeletion) {
  User u;
  u.id = Id(kU1);
  u.username = "alice";
  u.email = "a@example.com";
  // The password, the top-level roleId and deletedAt get real values so that their absence from
  // the expected text proves they are dropped, not merely empty.
  u.password = "$2b$10$secret";
  u.status = "enabled";
  u.roleId = 2;
  u.role.id = 2;
  u.role.name = "Supervisor";
  u.role.description = "Role of Supervisor";
  // The pairs are id and value. The second has value 0, which must still be written.
  u.role.permissionList = {{1, 1}, {2, 0}};
  u.firstLogin = true;
  u.createdAt = T("2024-01-01T00:00:00Z");
  u.updatedAt = T("2024-01-02T00:00:00Z");
  u.deletedAt = T("2024-01-03T00:00:00Z");
  // loginedAt has not been set yet and is expected as null, while the unset termsAcceptedAt is
  // expected as the zero time of year 1.
  EXPECT_EQ(
      Json(ToAPIUser(u)).dump(),
      R"({"userId":"11111111-0000-4000-8000-000000000001","username":"alice","firstName":"","lastName":"",)"
      R"("phoneNumber":"","email":"a@example.com","description":"","status":"enabled","avatar":"",)"
      R"("role":{"roleId":2,"name":"Supervisor","description":"Role of Supervisor","admin":false,)"
      R"("immutable":false,"permissionList":[{"id":1,"value":1},{"id":2,"value":0}],"userList":null},)"
      R"("firstLogin":true,"termsAcceptedAt":"0001-01-01T00:00:00Z","loginedAt":null,)"
      R"("createdAt":"2024-01-01T00:00:00Z","updatedAt":"2024-01-02T00:00:00Z"})");
  u.loginedAt = T("2024-02-01T10:00:00Z");
  EXPECT_EQ(Json(ToAPIUser(u))["loginedAt"], "2024-02-01T10:00:00Z");
}

// Only some empty fields disappear: lastName, phoneNumber, description, status and loginedAt are
// absent, yet email and avatar stay as "", roleId stays as 0 and deletedAt as null. An empty
// permission list prints as [], an unset user list as null.
TEST(UserJson, LeavesOutEmptyOptionalFieldsAndNeverThePassword) {
  User u;
  u.id = Id(kU1);
  u.username = "bob";
  u.firstName = "Bob";
  u.password = "$2b$10$secret";
  EXPECT_EQ(
      Json(u).dump(),
      R"({"userId":"11111111-0000-4000-8000-000000000001","username":"bob","firstName":"Bob","email":"",)"
      R"("avatar":"","roleId":0,"role":{"roleId":0,"name":"","description":"","admin":false,)"
      R"("immutable":false,"permissionList":[],"userList":null},"firstLogin":false,)"
      R"("termsAcceptedAt":"0001-01-01T00:00:00Z","createdAt":"0001-01-01T00:00:00Z",)"
      R"("updatedAt":"0001-01-01T00:00:00Z","deletedAt":null})");
}

TEST(ToAPIProject, CountsOnlineOfflineAndAll) {
  Project p;
  p.id = Id(kP1);
  p.name = "Plant";
  p.description = "d";
  p.createdAt = T("2024-01-01T00:00:00Z");
  p.updatedAt = T("2024-01-01T00:00:00Z");
  // "unknown" and "Online" belong to neither group, since the match is exact and case-sensitive.
  // They still count in the total, which gives 1 online, 1 offline and 4 in all.
  for (const char* status : {"online", "offline", "unknown", "Online"}) {
    Device d;
    d.status = status;
    p.devices.push_back(d);
  }
  auto api = ToAPIProject(p);
  // The result is dereferenced next, so a failed conversion has to end the test here.
  ASSERT_TRUE(api);
  EXPECT_EQ(Json(*api).dump(),
            R"({"projectId":"22222222-0000-4000-8000-000000000001","name":"Plant","description":"d",)"
            R"("onlineDeviceCount":1,"offlineDeviceCount":1,"totalDeviceCount":4,)"
            R"("createdAt":"2024-01-01T00:00:00Z","updatedAt":"2024-01-01T00:00:00Z"})");
}

// A finished job that the job and batch cases share. It leaves scheduledStartedAt unset to
// exercise the fallback, and its payload holds a value that must not show up in any output.
Job SampleJob() {
  Job j;
  j.id = Id(kJ1);
  j.batchId = Id(kB1);
  j.type = "reboot";
  j.payload = R"({"secret":"x"})";
  j.result = "ok";
  j.timezone = "Europe/Berlin";
  j.status = "done";
  j.deviceId = Id(kD1);
  j.projectId = Id(kP1);
  j.userId = Id(kU1);
  j.createdAt = T("2024-03-01T08:00:00Z");
  j.updatedAt = T("2024-03-01T09:00:00.25Z");
  j.user.username = "alice";
  j.device.serialNumber = "SN-1";
  return j;
}

TEST(ToAPIJob, JobScheduleFallsBackToCreationAndPayloadIsEmpty) {
  Job j = SampleJob();
  // With no scheduled start the creation time, 08:00:00, is expected in its place. The stored
  // payload is replaced by {}, and updatedAt keeps its fraction of .25.
  EXPECT_EQ(Json(ToAPIJob(j)).dump(),
            R"({"batchId":"55555555-0000-4000-8000-000000000001","createdAt":"2024-03-01T08:00:00Z",)"
            R"("deviceIdList":["33333333-0000-4000-8000-000000000001"],)"
            R"("jobId":"44444444-0000-4000-8000-000000000001","payload":{},)"
            R"("projectId":"22222222-0000-4000-8000-000000000001","result":"ok",)"
            R"("scheduledStartedAt":"2024-03-01T08:00:00Z","status":"done","timezone":"Europe/Berlin",)"
            R"("type":"reboot","updatedAt":"2024-03-01T09:00:00.25Z","username":"alice"})");
  // The fraction is cut off rather than rounded, and the offset is kept: 06:30:00.9+01:00 becomes
  // 06:30:00+01:00.
  j.scheduledStartedAt = T("2024-03-02T06:30:00.9+01:00");
  // A default user stands for a job without a loaded user, which must give an empty username and
  // no failure.
  j.user = User();
  auto api = ToAPIJob(j);
  EXPECT_EQ(api.scheduledStartedAt, "2024-03-02T06:30:00+01:00");
  EXPECT_EQ(api.username, "");
}

TEST(ToAPIJob, BatchFromItsJobs) {
  BatchJob b;
  b.id = Id(kB1);
  b.projectId = Id(kP1);
  b.type = "reboot";
  b.status = "inprogress";
  b.createdAt = T("2024-03-01T07:00:00Z");
  b.updatedAt = T("2024-03-01T07:30:00Z");
  // With no jobs in the list the result is the zero form: even the id, project, type, status and
  // times that were set on the batch are not carried over.
  EXPECT_EQ(
      Json(ToAPIJob(b)).dump(),
      R"({"projectId":"","id":"00000000-0000-0000-0000-000000000000","jobList":null,"username":"",)"
      R"("payload":null,"result":"","status":"","timezone":"","type":"",)"
      R"("updatedAt":"0001-01-01T00:00:00Z","createdAt":"0001-01-01T00:00:00Z","scheduledStartedAt":""})");
  // The second job differs from the first in status, result and timezone, so the expected text
  // shows which job or record each batch field comes from.
  Job second = SampleJob();
  second.id = Id(kJ2);
  second.deviceId = Id(kD2);
  second.status = "failed";
  second.result = "timeout";
  second.timezone = "UTC";
  // A default device leaves this entry's serialNumber empty while the entry itself stays in the
  // list.
  second.device = Device();
  b.jobList = {SampleJob(), second};
  // The timezone is that of the first job, "Europe/Berlin", not the second's "UTC". Status and
  // times come from the batch, so the scheduled start falls back to the batch's 07:00 and not to
  // the job's 08:00. The top-level result stays empty although both jobs have one.
  EXPECT_EQ(
      Json(ToAPIJob(b)).dump(),
      R"({"projectId":"22222222-0000-4000-8000-000000000001","id":"55555555-0000-4000-8000-000000000001",)"
      R"("jobList":[{"jobId":"44444444-0000-4000-8000-000000000001",)"
      R"("deviceId":"33333333-0000-4000-8000-000000000001","status":"done","serialNumber":"SN-1",)"
      R"("result":"ok"},{"jobId":"44444444-0000-4000-8000-000000000002",)"
      R"("deviceId":"33333333-0000-4000-8000-000000000002","status":"failed","serialNumber":"",)"
      R"("result":"timeout"}],"username":"alice","payload":{},"result":"","status":"inprogress",)"
      R"("timezone":"Europe/Berlin","type":"reboot","updatedAt":"2024-03-01T07:30:00Z",)"
      R"("createdAt":"2024-03-01T07:00:00Z","scheduledStartedAt":"2024-03-01T07:00:00Z"})");
}

TEST(EventConversions, LogAndCsvRow) {
  Event e;
  e.id = Id(kJ1);
  e.category = "Operation";
  e.name = "Reboot success";
  // The comma and the quotes would need escaping in CSV. The row below is expected to hold them
  // unchanged, so quoting is left to whoever writes the row out.
  e.value = "done, \"quickly\"";
  e.severity = "Info";
  e.timestamp = T("2024-04-01T10:00:00.5Z");
  e.deviceId = Id(kD1);
  e.serialNumber = "SN-1";
  e.source = "Device";
  e.username = "alice";
  e.email = "a@example.com";
  // Differs from the event's timestamp on purpose: the log's createdAt is taken from timestamp,
  // while the CSV row prints this field, with .7 cut off and +02:00 kept.
  e.createdAt = T("2024-04-01T10:00:01.7+02:00");
  e.projectId = Id(kP1);
  EXPECT_EQ(Json(ToLog(e)).dump(),
            R"({"id":"44444444-0000-4000-8000-000000000001","category":"Operation",)"
            R"("createdAt":"2024-04-01T10:00:00.5Z","event":"Reboot success","message":"done, \"quickly\"",)"
            R"("severity":"Info","serialNumber":"SN-1","source":"Device","avatar":"","userId":null,)"
            R"("username":"alice"})");
  // The first column is the user id, and it stays as an empty cell when there is none, so the
  // other columns do not shift.
  EXPECT_EQ(ToArrayString(e),
            (std::vector<std::string>{"", "alice", "Info", "Operation", "Reboot success", "done, \"quickly\"",
                                      "Device", "SN-1", "2024-04-01T10:00:01+02:00"}));
  e.userId = Id(kU1);
  EXPECT_EQ(Json(ToLog(e))["userId"], kU1);
  // The extra argument must not change the first column.
  EXPECT_EQ(ToArrayString(e, {"ignored"})[0], kU1);
}

TEST(CompanyLogConversions, ApiMailAndCsvRow) {
  CompanyLog c;
  c.id = Id(kJ1);
  c.category = "Security";
  c.name = "Device login failed";
  c.value = "3 attempts";
  c.severity = "Alert";
  c.timestamp = T("2024-04-02T00:00:00Z");
  c.source = "Device";
  c.userId = Id(kU1);
  c.username = "alice";
  c.email = "a@example.com";
  // The name is published as "event", the value as "message" and the timestamp as createdAt.
  EXPECT_EQ(
      Json(ToAPI(c)).dump(),
      R"({"id":"44444444-0000-4000-8000-000000000001","category":"Security","event":"Device login failed",)"
      R"("message":"3 attempts","severity":"Alert","createdAt":"2024-04-02T00:00:00Z","source":"Device",)"
      R"("userId":"11111111-0000-4000-8000-000000000001","username":"alice"})");
  EXPECT_EQ(ToEmail(c, "Bob", 2031), (CompanyLogEmail{"Bob", "Device login failed", "3 attempts", "", 2031}));
  // Without a year argument the mail is expected to carry the current year in local time. tm_year
  // counts from 1900, so 2031 would be stored as 131.
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  EXPECT_EQ(ToEmail(c, "Bob").yyyy, local.tm_year + 1900);
  EXPECT_EQ(ToArrayString(c),
            (std::vector<std::string>{kU1, "alice", "Alert", "Security", "Device login failed", "3 attempts",
                                      "Device", "2024-04-02T00:00:00Z"}));
}

TEST(TelemetryConversions, ApiAndRecorderRows) {
  TelemetryRecord r;
  r.deviceId = Id(kD1);
  // This exact type selects the recorder columns, and the same text is part of the member names in
  // the value.
  r.type = "2024-04-04-recorder";
  r.value =
      R"({"telemetry/2024-04-04-recorder/networkTx":120,"telemetry/2024-04-04-recorder/networkRx":"80",)"
      R"("telemetry/2024-04-04-recorder/cellular1SignalLevel":-71.5,"online":true,"extra":1})";
  r.recordedAt = T("2024-04-03T00:00:00Z");
  r.createdAt = T("2024-04-03T00:00:01Z");
  // The stored JSON text is embedded as an object, not as a quoted string, and keeps its members
  // and their order, including the one no CSV column uses.
  EXPECT_EQ(
      Json(ToTelemetryRecordAPI(r)).dump(),
      R"({"deviceId":"33333333-0000-4000-8000-000000000001","value":)"
      R"({"telemetry/2024-04-04-recorder/networkTx":120,"telemetry/2024-04-04-recorder/networkRx":"80",)"
      R"("telemetry/2024-04-04-recorder/cellular1SignalLevel":-71.5,"online":true,"extra":1},)"
      R"("recordedAt":"2024-04-03T00:00:00Z","createdAt":"2024-04-03T00:00:01Z"})");
  // A number, a numeric string, a negative decimal and a boolean all become plain text. "extra"
  // has no column.
  EXPECT_EQ(ToArrayString(r), (std::vector<std::string>{kD1, "120", "80", "-71.5", "true",
                                                        "2024-04-03T00:00:00Z", "2024-04-03T00:00:01Z"}));
  // Missing members become empty cells, so the row still has seven columns.
  r.value = R"({"online":false})";
  EXPECT_EQ(ToArrayString(r), (std::vector<std::string>{kD1, "", "", "", "false", "2024-04-03T00:00:00Z",
                                                        "2024-04-03T00:00:01Z"}));
  // The type is compared as a whole. One that merely starts the same way yields an empty row.
  r.type = "2024-04-04-recorder-v2";
  EXPECT_TRUE(ToArrayString(r).empty());
}

// The environment belongs to the whole process, so values are set before each case and removed
// after it to keep them from reaching other tests.
class RemoteConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("RC_SSH_ENDPOINT", "wss://ssh.example.net/connect", 1);
    // An unset HTTPS endpoint is the starting state, in which an https URL is built from DOMAIN
    // and the record's port.
    unsetenv("RC_HTTPS_ENDPOINT");
    setenv("DOMAIN", "cloud.example.net", 1);
  }
  void TearDown() override {
    unsetenv("RC_SSH_ENDPOINT");
    unsetenv("RC_HTTPS_ENDPOINT");
    unsetenv("DOMAIN");
  }
  static RemoteConnect Record() {
    RemoteConnect rc;
    rc.id = Id(kR1);
    rc.token = "tok";
    rc.service = "https";
    rc.connected = true;
    rc.endpoint = "10.0.0.5:8443";
    rc.deviceId = Id(kD1);
    rc.serialNumber = "SN-1";
    rc.hostName = "gw-1";
    rc.userId = Id(kU1);
    rc.username = "alice";
    rc.email = "a@example.com";
    rc.expiredAt = T("2024-05-01T11:00:00Z");
    rc.createdAt = T("2024-05-01T10:00:00Z");
    // 90.9 seconds after creation, which the detail record later reports as a duration of 90.
    rc.updatedAt = T("2024-05-01T10:01:30.9Z");
    return rc;
  }
};

TEST_F(RemoteConnectTest, VpnUrls) {
  // An empty want means no URL. For ssh the id is appended to the configured endpoint and the
  // record's own endpoint is ignored. For https the port after the host, or after the closing
  // bracket of an IPv6 address, is put behind DOMAIN, and without a port there is no URL. A
  // configured HTTPS endpoint takes precedence and gets the id as a subdomain.
  struct Case {
    std::string service, endpoint, httpsEndpoint, want;
  } cases[] = {
      {"ssh", "ignored", "", "wss://ssh.example.net/connect?id=66666666-0000-4000-8000-000000000001"},
      {"https", "10.0.0.5:8443", "", "https://cloud.example.net:8443"},
      {"https", "[2001:db8::5]:9443", "", "https://cloud.example.net:9443"},
      {"https", "10.0.0.5", "", ""},
      {"https", "2001:db8::5", "", ""},
      {"https", "[2001:db8::5]", "", ""},
      {"https", "10.0.0.5:8443", "rc.example.net",
       "https://66666666-0000-4000-8000-000000000001.rc.example.net"},
      {"telnet", "10.0.0.5:23", "rc.example.net", ""},
  };
  for (const auto& c : cases) {
    // Set or cleared on every pass, since the previous case may have left a value behind.
    if (c.httpsEndpoint.empty()) {
      unsetenv("RC_HTTPS_ENDPOINT");
    } else {
      setenv("RC_HTTPS_ENDPOINT", c.httpsEndpoint.c_str(), 1);
    }
    RemoteConnect rc = Record();
    rc.service = c.service;
    rc.endpoint = c.endpoint;
    EXPECT_EQ(GetVPNUrl(rc), c.want) << c.service << " " << c.endpoint;
  }
}

TEST_F(RemoteConnectTest, ProjectFormAndDetailRecord) {
  RemoteConnect rc = Record();
  // While connected, the URL entry's deletedAt is the zero time. connectedAt repeats the creation
  // time.
  EXPECT_EQ(
      Json(ToProjectRCAPI(rc)).dump(),
      R"({"avatar":"","connectedAt":"2024-05-01T10:00:00Z","createdAt":"2024-05-01T10:00:00Z",)"
      R"("deviceId":"33333333-0000-4000-8000-000000000001","email":"a@example.com","hostName":"gw-1",)"
      R"("outboundIP":"N/A","serialNumber":"SN-1","services":[{"enable":true,"id":"https"}],)"
      R"("status":"connected","userId":"11111111-0000-4000-8000-000000000001","username":"alice",)"
      R"("vpnUrl":[{"createdAt":"2024-05-01T10:00:00Z","deletedAt":"0001-01-01T00:00:00Z","type":"https",)"
      R"("url":"https://cloud.example.net:8443"}]})");
  // For the closed connection, disconnectedAt is the record's updatedAt and the URL entry's
  // deletedAt is its expiredAt, 11:00.
  rc.connected = false;
  EXPECT_EQ(
      Json(ToCDR(rc)).dump(),
      R"({"avatar":"","byteIn":0,"byteOut":0,"connectedAt":"2024-05-01T10:00:00Z",)"
      R"("deviceId":"33333333-0000-4000-8000-000000000001","disconnectedAt":"2024-05-01T10:01:30.9Z",)"
      R"("duration":90,"email":"a@example.com","hostName":"gw-1","outboundIP":"N/A","serialNumber":"SN-1",)"
      R"("total":0,"userId":"11111111-0000-4000-8000-000000000001","username":"alice",)"
      R"("vpnUrl":[{"createdAt":"2024-05-01T10:00:00Z","deletedAt":"2024-05-01T11:00:00Z","type":"https",)"
      R"("url":"https://cloud.example.net:8443"}]})");
  EXPECT_EQ(GetStatus(rc), "disconnected");
}

TEST_F(RemoteConnectTest, ARecordWithoutAUserGivesANullUserId) {
  RemoteConnect rc = Record();
  // A missing user has to appear as JSON null, not as an all-zero UUID.
  rc.userId.reset();
  EXPECT_TRUE(Json(ToProjectRCAPI(rc))["userId"].is_null());
  EXPECT_TRUE(Json(ToCDR(rc))["userId"].is_null());
}

}  // namespace
}  // namespace ownerset::model
