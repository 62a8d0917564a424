// Network settings and the SNMP agent on both API forms.
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/platform/sinks.hpp"
#include "plugins/secure-client/account.hpp"
#include "plugins/secure-client/network.hpp"
#include "plugins/secure-client/snmp.hpp"
#include "plugins/secure-client/tests/fixture.hpp"

namespace plugins::secure {
namespace {

// Drives the network and SNMP agent calls through a logged-in slot against a simulated device,
// once for each API form where the two differ. A test opens the device with Open, queues answers
// with Reply, makes the call and then compares the result code, the filled struct and what
// sim_->Requests() recorded. Open has to come first in every round, because the request counts and
// the indexes into the list start from an empty log. The last test instead collects everything
// printed during such calls and searches it for secrets.
class SecureSettings : public LoggedInDevice {};

sdsc_network_setting Input() {
  sdsc_network_setting in{};
  in.lan_mode = 1;
  in.ipv4[0].option = 0;
  std::strcpy(in.ipv4[0].address, "192.168.127.254");
  std::strcpy(in.ipv4[0].netmask, "255.255.255.0");
  std::strcpy(in.ipv4[0].gateway, "");
  // Option 3 is sent as ipConfigOption 1, and so is the untouched second row, whose option is 0.
  // The prefix goes out as given, 64 for this row and 0 for the other.
  in.ipv6[0].option = 3;
  in.ipv6[0].prefix = 64;
  return in;
}

// Bodies are compared as whole strings, so member order and spacing count. The unversioned form
// sends both IPv4 rows, the versioned one only the first. With ip_version 1 the versioned body
// also gains the ipv6 block and two more dns members, connectionPriority and enable; with 0 it has
// none of these.
TEST_F(SecureSettings, NetworkBodiesOfBothForms) {
  struct Case {
    bool versioned;
    int ip_version;
    std::string dns;
    std::string body;
  };
  const Case cases[] = {
      {false, 0, "",
       R"({"lan_mode":1,"network_setting":[{"ip_config_option":0,"ip_address":"192.168.127.254","netmask":"255.255.255.0","gateway":""},)"
       R"({"ip_config_option":0,"ip_address":"","netmask":"","gateway":""}],"dns":["",""]})"},
      {true, 0, "",
       R"({"lanMode":1,"primaryLanPreference":0,"ipVersion":0,"ipVersionLan2":0,"portSettings":[{"enable":true},{"enable":true}],)"
       R"("ipv4":{"networkSetting":[{"ipConfigOption":0,"ipAddress":"192.168.127.254","netmask":"255.255.255.0","gateway":""}]},)"
       R"("dns":{"list":["",""]}})"},
      {true, 1, "8.8.8.8",
       R"({"lanMode":1,"primaryLanPreference":0,"ipVersion":1,"ipVersionLan2":0,"portSettings":[{"enable":true},{"enable":true}],)"
       R"("ipv4":{"networkSetting":[{"ipConfigOption":0,"ipAddress":"192.168.127.254","netmask":"255.255.255.0","gateway":""}]},)"
       R"("ipv6":{"networkSetting":[{"ipConfigOption":1,"ipAddress":"","prefix":64,"gateway":""},)"
       R"({"ipConfigOption":1,"ipAddress":"","prefix":0,"gateway":""}]},)"
       R"("dns":{"connectionPriority":0,"enable":true,"list":["8.8.8.8",""]}})"},
  };
  for (const auto& c : cases) {
    Open(c.versioned);
    sdsc_network_setting in = Input();
    in.ip_version = c.ip_version;
    std::strcpy(in.dns[0], c.dns.c_str());
    // The canned answer uses the versioned member names for both forms, which is why the output
    // struct is checked for the versioned form alone.
    Reply(c.versioned ? "PUT" : "PATCH", "/system/network", 200,
          R"({"data":{"lanMode":2,"ipv4":{"networkSetting":[{"ipAddress":"10.0.0.1","gateway":"0.0.0.0"}]}}})");
    sdsc_network_setting out{};
    EXPECT_EQ(sdsc_SetNetworkSetting(slot_, &in, &out), 1);
    auto requests = sim_->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, c.versioned ? "PUT" : "PATCH");
    EXPECT_EQ(requests[0].body, c.body);
    EXPECT_EQ(requests[0].headers.at("x-xsrf-token"), "tok-0123456789");
    if (c.versioned) {
      EXPECT_EQ(out.lan_mode, 2);
      EXPECT_STREQ(out.ipv4[0].gateway, "0.0.0.0");  // the set keeps what the device sends
    }
  }
}

TEST_F(SecureSettings, VersionedGetBlanksZeroGateways) {
  Open(true);
  Reply("GET", "/system/network", 200,
        R"({"data":{"lanMode":1,"ipVersion":1,"ipv4":{"networkSetting":[{"ipConfigOption":1,"ipAddress":"10.0.0.1",)"
        R"("netmask":"255.0.0.0","gateway":"0.0.0.0"}]},"ipv6":{"networkSetting":[{"gateway":"::","prefix":64}]},)"
        R"("dns":{"list":["1.1.1.1","9.9.9.9","7.7.7.7"]}}})");
  sdsc_network_setting out{};
  EXPECT_EQ(sdsc_GetNetworkSetting(slot_, &out), 1);
  EXPECT_EQ(out.ip_version, 1);
  EXPECT_STREQ(out.ipv4[0].address, "10.0.0.1");
  EXPECT_STREQ(out.ipv4[0].gateway, "");
  EXPECT_STREQ(out.ipv6[0].gateway, "");
  EXPECT_EQ(out.ipv6[0].prefix, 64);
  EXPECT_STREQ(out.dns[1], "9.9.9.9");
  // A read carries no token header, unlike the writes in this file that check for one.
  EXPECT_EQ(sim_->Requests()[0].headers.count("x-xsrf-token"), 0u);
}

// Position 0 is addressed as /0 on the unversioned form and as /1 on the versioned one.
TEST_F(SecureSettings, AgentUserUpdateNumbersAndBodies) {
  for (bool versioned : {false, true}) {
    Open(versioned);
    std::string path = versioned ? "/snmp/config/agent-users/1" : "/snmp/config/agent-users/0";
    Reply("PUT", path, 200,
          R"({"data":{"max_user_number":5,"min_pwd_length":8,"agent_users":[{"id":1,"username":"u","active":true,"auth_pwd":"p"}]}})");
    sdsc_agent_user user{};
    std::strcpy(user.username, "0123456789012345678901234567890123456789" + 8);  // 32 characters
    std::strcpy(user.auth_pwd, "abcdefghij");
    user.active = 1;
    sdsc_agent_users users{};
    // Stops the test on failure, since the lines below read users.users[0].
    ASSERT_EQ(sdsc_UpdateAgentUser(slot_, 0, user, &users), 1) << versioned;
    EXPECT_EQ(users.count, 1);
    // The reply says active is true for both forms, but only the versioned one takes it over; the
    // other leaves 0. Sending is the reverse: the request body names "active" only on the
    // unversioned form.
    EXPECT_EQ(users.users[0].active, versioned ? 1 : 0);
    EXPECT_STREQ(users.users[0].username, "u");
    // The call allocates the user array and the caller has to release it with sdsc_Free, here once
    // per round.
    sdsc_Free(users.users);
    auto requests = sim_->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, prefix_ + path);
    EXPECT_EQ(requests[0].body.find("\"active\"") != std::string::npos, !versioned);
  }
}

// Fixes the mapping from HTTP status to result: 200 gives 1, 400 gives -2, 401 gives -7, 403 gives
// -8 and 404 gives -1.
TEST_F(SecureSettings, AgentUserDeletionNumbersAndResults) {
  struct Case {
    bool versioned;
    int status;
    int result;
    std::string path;
  };
  // Position 2 is /2 on the empty-path form and /3 on the versioned one.
  const Case cases[] = {
      {false, 200, 1, "/snmp/config/agent-users/2"}, {true, 200, 1, "/snmp/config/agent-users/3"},
      {true, 400, -2, "/snmp/config/agent-users/3"}, {false, 401, -7, "/snmp/config/agent-users/2"},
      {true, 403, -8, "/snmp/config/agent-users/3"}, {false, 404, -1, "/snmp/config/agent-users/2"},
  };
  for (const auto& c : cases) {
    Open(c.versioned);
    Reply("DELETE", c.path, c.status,
          c.status == 200 ? R"({"data":{}})" : R"({"data":{},"error":{"code":17,"message":"no such user"}})");
    sdsc_error_record error{};
    // A stale value, so that success is seen to reset the code to 0 and not merely to leave it
    // alone.
    error.code = 99;
    EXPECT_EQ(sdsc_DeleteAgentUser(slot_, 2, &error), c.result) << c.path << " " << c.status;
    EXPECT_EQ(error.code, c.status == 200 ? 0 : 17);
    EXPECT_STREQ(error.message, c.status == 200 ? "" : "no such user");
    auto requests = sim_->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "DELETE");
    EXPECT_EQ(requests[0].path, prefix_ + c.path);
    EXPECT_EQ(requests[0].headers["x-xsrf-token"], "tok-0123456789");
    EXPECT_EQ(requests[0].body, "");
  }
  // A null error record and a slot of -1 both give -6 before anything is sent, so the log must
  // still be empty at the end.
  Open(false);
  EXPECT_EQ(sdsc_DeleteAgentUser(slot_, 0, nullptr), -6);
  sdsc_error_record error{};
  EXPECT_EQ(sdsc_DeleteAgentUser(-1, 0, &error), -6);
  EXPECT_TRUE(sim_->Requests().empty());
}

// Adding a user accepts 200 but not 201, although both are HTTP success codes. The error code is
// still copied from the body, and the array pointer stays null, so there is nothing to free.
TEST_F(SecureSettings, AddAnsweredWith201IsAFailure) {
  Open(true);
  Reply("POST", "/snmp/config/agent-users", 201, R"({"data":{},"error":{"code":9,"message":"created?"}})");
  sdsc_agent_user user{};
  sdsc_agent_users users{};
  EXPECT_EQ(sdsc_AddAgentUser(slot_, user, &users), -1);
  EXPECT_EQ(users.error_code, 9);
  EXPECT_EQ(users.users, nullptr);
}

// The unversioned form makes one request, whose status decides the result: 200 gives 1 and 400
// gives -2. The versioned form makes three, and a 400 on the general part neither stops the other
// two nor changes the result from 1.
TEST_F(SecureSettings, AgentWriteOfEachForm) {
  struct Case {
    bool versioned;
    int general_status;
    int result;
    std::size_t requests;
  };
  const Case cases[] = {{false, 200, 1, 1}, {false, 400, -2, 1}, {true, 400, 1, 3}};
  for (const auto& c : cases) {
    Open(c.versioned);
    Reply("PUT", "/snmp/config/agent-general", c.general_status, R"({"data":{"version":3},"error":{"code":4}})");
    Reply("PUT", "/snmp/config/agent-profile", 200, R"({"data":{"version":2,"enable":true}})");
    Reply("PUT", "/snmp/config/agent-community", 200, R"({"data":{"has_community":true}})");
    sdsc_snmp_agent settings{};
    settings.version = 2;
    std::strcpy(settings.read_community, "secret-read");
    settings.min_pwd_length = 8;
    sdsc_snmp_agent out{};
    EXPECT_EQ(sdsc_SetSNMPAgent(slot_, settings, &out), c.result);
    auto requests = sim_->Requests();
    ASSERT_EQ(requests.size(), c.requests);
    EXPECT_EQ(requests[0].body.find("min_pwd_length") != std::string::npos, !c.versioned);
    if (c.versioned) {
      // The community request comes last. An unset community is sent as an empty string, not left
      // out.
      EXPECT_EQ(requests[2].body, R"({"read_community":"secret-read","write_community":""})");
      EXPECT_EQ(out.has_community, 1);
    }
  }
}

// Shared between the hook and the test below, which clears it first. The hook takes a plain
// function, so the text cannot be gathered in a local variable without using the context pointer.
std::vector<std::string> sunk;
// Copies the characters, because the view need not outlive the call.
void Sink(platform::SinkKind, std::string_view text, void*) { sunk.emplace_back(text); }

// Logins, own password, SNMP communities and user passwords, both accepted
// and refused: none of the secrets, the digest nor the token reaches
// standard output, standard error, the debugger output or a message box.
TEST_F(SecureSettings, NoSecretReachesAnyOutput) {
  sunk.clear();
  platform::SetSinkHook(Sink, nullptr);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  for (bool versioned : {false, true}) {
    for (int status : {200, 400}) {
      Open(versioned);
      // The refused login comes first, so its password is among the secrets searched for; the
      // right one then has to succeed before the writes below.
      sdsc_credentials wrong{};
      std::strcpy(wrong.account_name, "admin");
      std::strcpy(wrong.account_password, "Wr0ng-Guess");
      sdsc_login_result refused{};
      EXPECT_EQ(sdsc_login(slot_, &wrong, &refused), -7);
      sdsc_credentials credentials{};
      std::strcpy(credentials.account_name, "admin");
      std::strcpy(credentials.account_password, "moxa-Secret1");
      sdsc_login_result result{};
      ASSERT_EQ(sdsc_login(slot_, &credentials, &result), 1);
      const char* error = R"({"data":{},"error":{"code":4,"message":"no"}})";
      // The policy asks for 8 characters and mixed case. N3w-Passw0rd has 12 characters and both
      // cases, so it meets the policy.
      Reply("GET", "/account-mgmt/password-policy", 200,
            R"({"data":{"strength":{"password_min_len":8,"enable_one_digit":false,)"
            R"("enable_mixed_case_letters":true,"enable_special_character":false}}})");
      Reply("PATCH", "/account-mgmt/my-account/password", status, status == 200 ? R"({"data":{}})" : error);
      // Answers both verbs on all four paths, so the same set serves either API form.
      for (const char* path : {"/snmp/config/agent-general", "/snmp/config/agent-profile",
                               "/snmp/config/agent-community", "/snmp/config/agent"}) {
        Reply("PUT", path, status, status == 200 ? R"({"data":{}})" : error);
        Reply("PATCH", path, status, status == 200 ? R"({"data":{}})" : error);
      }
      Reply("POST", "/snmp/config/agent-users", status, status == 200 ? R"({"data":{}})" : error);
      sdsc_password_change change{};
      std::strcpy(change.current_password, "moxa-Secret1");
      std::strcpy(change.new_password, "N3w-Passw0rd");
      // The result is ignored on purpose: in the 400 rounds the change is refused, and only what
      // gets printed matters here.
      sdsc_ChangePassword(slot_, change, nullptr);
      sdsc_snmp_agent agent{};
      agent.version = 2;
      std::strcpy(agent.read_community, "c0mm-Read");
      std::strcpy(agent.write_community, "c0mm-Write");
      sdsc_snmp_agent agent_out{};
      sdsc_SetSNMPAgent(slot_, agent, &agent_out);
      sdsc_agent_user user{};
      std::strcpy(user.username, "u");
      std::strcpy(user.auth_pwd, "Auth-P4ss");
      std::strcpy(user.priv_pwd, "Priv-P4ss");
      sdsc_agent_users users{};
      sdsc_AddAgentUser(slot_, user, &users);
      sdsc_Free(users.users);
      sdsc_logout_result out{};
      sdsc_logout(slot_, &out);
    }
  }
  // Closes before the captured text is collected, so that output from closing is searched too.
  Close();
  std::string printed = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
  platform::SetSinkHook(nullptr, nullptr);
  for (const auto& text : sunk) printed += text;
  // Room for 64 characters and the terminator that the search below relies on.
  char digest[65];
  sdsc_PasswordDigest("moxa-Secret1", digest);
  // The cast gives the list a single element type; a char array among string literals would not
  // deduce. An empty digest could not slip through, as find would report it at position 0 and fail
  // the check.
  for (const char* secret : {"moxa-Secret1", static_cast<const char*>(digest), "Wr0ng-Guess", "N3w-Passw0rd",
                             "c0mm-Read", "c0mm-Write", "Auth-P4ss", "Priv-P4ss", "tok-0123456789"}) {
    EXPECT_EQ(printed.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace plugins::secure
