// Remote log and event policy on both API forms.
#include <cstring>
#include <string>

#include "plugins/secure-client/logging.hpp"
#include "plugins/secure-client/tests/fixture.hpp"

namespace plugins::secure {
namespace {

// Each test calls Open itself, because the API form differs between and even within tests.
class SecureLogging : public LoggedInDevice {};

// One enabled server without TLS and one disabled server with it. The ids 4 and 5 differ from the
// array positions 0 and 1, so a body that carried positions instead of ids would show up.
sdsc_remote_log Servers() {
  sdsc_remote_log in{};
  in.syslog_enable = 1;
  in.servers[0] = {4, 1, 0, "10.0.0.5", 514};
  in.servers[1] = {5, 0, 1, "10.0.0.6", 6514};
  return in;
}

TEST_F(SecureLogging, RemoteLogOfEachForm) {
  Open(true);
  // On the versioned form one setter call makes two requests: this reset first, then a POST of the
  // new list. The 204 is what lets the POST follow.
  Reply("PUT", "/syslog/reset-default", 204, "");
  Reply("POST", "/syslog/servers-setting", 200,
        R"({"data":{"syslog":{"syslog_enable":true,"servers":[{"id":1,"enable":true,"ip_address":"10.0.0.5","port":514}]}}})");
  sdsc_remote_log out{};
  EXPECT_EQ(sdsc_SetRemoteLogSetting(slot_, Servers(), &out), 1);
  auto requests = sim_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "PUT");
  // Only the enabled server is sent, and without its id: the entry with id 4 appears, the disabled
  // one with id 5 does not.
  EXPECT_EQ(requests[1].body,
            R"({"syslog":{"syslog_enable":true,"servers":[{"enable":true,"tls_enable":false,"ip_address":"10.0.0.5","port":514}]}})");
  EXPECT_EQ(out.syslog_enable, 1);
  EXPECT_EQ(out.servers[0].port, 514);

  // The second Open replaces the simulator, so its request list starts afresh and index 0 below is
  // the PATCH.
  Open(false);
  Reply("PATCH", "/syslog/servers-setting", 200, R"({"data":{"syslog":{"servers":[]}}})");
  EXPECT_EQ(sdsc_SetRemoteLogSetting(slot_, Servers(), &out), 1);
  // This form needs no reset. It sends both servers with their ids, disabled ones too, and leaves
  // syslog_enable out of the body.
  EXPECT_EQ(sim_->Requests()[0].body,
            R"({"syslog":{"servers":[{"id":4,"enable":true,"tls_enable":false,"ip_address":"10.0.0.5","port":514},)"
            R"({"id":5,"enable":false,"tls_enable":true,"ip_address":"10.0.0.6","port":6514}]}})");
}

// A 200 to the reset counts as failure even though it is a success status. The setter returns -1,
// hands over the error code from the body and never sends the POST, hence the single request.
TEST_F(SecureLogging, ResetAnsweredWith200StopsTheWrite) {
  Open(true);
  Reply("PUT", "/syslog/reset-default", 200, R"({"data":{},"error":{"code":8,"message":"odd"}})");
  sdsc_remote_log out{};
  EXPECT_EQ(sdsc_SetRemoteLogSetting(slot_, Servers(), &out), -1);
  EXPECT_EQ(out.error_code, 8);
  EXPECT_EQ(sim_->Requests().size(), 1u);
}

TEST_F(SecureLogging, EventPolicyBodyIsAnArrayOfGroups) {
  Open(true);
  // The two numbers are support and enable. A job without support is left out even when enabled,
  // as with the second entry {0, 1}; a supported but disabled one is sent with enable false, as
  // with the third.
  sdsc_event_job jobs[4] = {{"", 1, 1}, {"", 0, 1}, {"", 1, 0}, {"", 0, 0}};
  sdsc_event_job none[4] = {};
  // The second event points at four zeroed jobs, so it tests that an event with nothing supported
  // is written with an empty jobs object and not dropped.
  sdsc_event events[2] = {{"cold start", 2, 1, 4, jobs}, {"warm start", 3, 0, 4, none}};
  // A group with a count of zero may have a null event pointer; it is still sent, with an empty
  // events array.
  sdsc_event_group groups[3] = {{"system", 2, events}, {"network", 0, nullptr}, {"security", 0, nullptr}};
  Reply("PATCH", "/action/event-policy", 200,
        R"({"data":{"groups":[{"name":"system","events":[{"name":"cold start","severity":2,"enable":true,)"
        R"("jobs":{"remoteLog":{"support":true,"enable":true},"email":{"support":true}}}]}]}})");
  sdsc_event_policy out{};
  EXPECT_EQ(sdsc_SetEventPolicy(slot_, 3, groups, &out), 1);
  EXPECT_EQ(sim_->Requests()[0].body,
            R"([{"name":"system","events":[{"name":"cold start","severity":2,"enable":true,)"
            R"("jobs":{"remoteLog":{"enable":true},"email":{"enable":false}}},)"
            R"({"name":"warm start","severity":3,"enable":false,"jobs":{}}]},)"
            R"({"name":"network","events":[]},{"name":"security","events":[]}])");
  ASSERT_EQ(out.group_count, 1);
  ASSERT_EQ(out.groups[0].event_count, 1);
  // The reply names two jobs, yet the record has four: jobs sit at fixed positions, remoteLog at 0
  // and email at 2, whatever the reply contains.
  EXPECT_EQ(out.groups[0].events[0].job_count, 4);
  EXPECT_EQ(out.groups[0].events[0].jobs[0].enable, 1);
  EXPECT_EQ(out.groups[0].events[0].jobs[2].support, 1);
  // The reply gives email no enable member, and a missing flag reads as 0.
  EXPECT_EQ(out.groups[0].events[0].jobs[2].enable, 0);
  sdsc_FreeEventPolicy(&out);
}

TEST_F(SecureLogging, UnreadablePolicyGivesMinusOne) {
  Open(false);
  Reply("GET", "/action/event-policy", 200, R"({"data":{}})");
  // Starts zeroed, so the null check below and the free after a failed read work on defined
  // pointers.
  sdsc_event_policy out{};
  EXPECT_EQ(sdsc_GetEventPolicy(slot_, &out), -1);
  EXPECT_EQ(out.groups, nullptr);
  sdsc_FreeEventPolicy(&out);
  // Here jobs is an array of named entries, where the versioned form above uses an object keyed by
  // job name.
  Reply("GET", "/action/event-policy", 200,
        R"({"data":{"groups":[{"name":"g","events":[{"name":"e","jobs":[{"name":"email","support":true,"enable":true}]},{"name":"x"}]}]}})");
  EXPECT_EQ(sdsc_GetEventPolicy(slot_, &out), -1);  // the second event has no jobs
  // A failed read keeps what it parsed before the bad event, so a caller has to free the policy
  // after -1 as well as after 1.
  ASSERT_EQ(out.group_count, 1);
  EXPECT_STREQ(out.groups[0].events[0].jobs[0].name, "email");
  sdsc_FreeEventPolicy(&out);
  sdsc_FreeEventPolicy(nullptr);
}

}  // namespace
}  // namespace plugins::secure
