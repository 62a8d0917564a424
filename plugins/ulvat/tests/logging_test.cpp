// Syslog and SNMP agent settings through the shared library against
// stand-in gateways of both generations.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "plugins/ulvat/tests/lab.hpp"

namespace plugins::ulvat {
namespace {

// Fixture for the syslog and the SNMP agent tests, which share it under the alias UlvatSnmpAgent.
// Its helpers judge the library from outside: a test sets the replies, makes one library call,
// then reads back what the simulated device received.
class UlvatSyslog : public UlvatLab {
 protected:
  // The gateway of the test at 10.77.0.10: started and found the first
  // time, answering with the new settings after.
  void Serve(const plugins::testing::GatewayDevice& g) {
    // A test that loops over cases calls this once per case. Only the first call searches for the
    // device; later ones rely on the library still knowing it, so each case must keep the same
    // address.
    if (!sim) {
      Start({g});
      Find("10.77.0.10");
      return;
    }
    sim.reset();
    sim = std::make_unique<plugins::testing::GatewaySimulator>(lab, std::vector{g});
    // A failed ASSERT in a void helper returns from the helper only, so the test that called Serve
    // would carry on after it.
    ASSERT_EQ(sim->error(), "");
  }

  // The record of the last command 122 write of `key`; empty when none.
  std::vector<std::uint8_t> WrittenRecord(std::uint8_t key) const {
    // The loop has no break, so a later write of the same key replaces an earlier one. Tests that
    // compare this with an empty vector are checking that no record of that key was sent.
    std::vector<std::uint8_t> record;
    for (const auto& r : sim->requests()) {
      // The size test must come first: it covers both the read of byte 10 and the start of the
      // copy at byte 12. A message of exactly 12 bytes passes and gives an empty record.
      if (r.tcp && r.bytes.size() >= 12 && r.bytes[0] == 122 && r.bytes[10] == key) {
        record.assign(r.bytes.begin() + 12, r.bytes.end());
      }
    }
    return record;
  }

  // The body of the last request of `method` to `path`; empty when none.
  static std::string Sent(plugins::testing::SecureDeviceSim& s, const std::string& method,
                          const std::string& path) {
    std::string body;
    for (const auto& r : s.Requests()) {
      // Later matches overwrite earlier ones. A request sent with an empty body looks the same as
      // no request, so tests that need to tell them apart use Count.
      if (r.method == method && r.path == path) body = r.body;
    }
    return body;
  }
  static int Count(plugins::testing::SecureDeviceSim& s, const std::string& method, const std::string& path) {
    int n = 0;
    // The comparisons bind tighter than += and yield a bool, so a matching request adds 1 and any
    // other adds 0. Paths are compared whole: a request to a user below a list does not count for
    // the list.
    for (const auto& r : s.Requests()) n += r.method == method && r.path == path;
    return n;
  }
};

// Splits a word into bytes, lowest first: 0x104 becomes 04 01 00 00.
std::vector<std::uint8_t> Le32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}

// A list of items as the family reads answer: the count, then the items.
std::vector<std::uint8_t> List(std::uint16_t count, const std::vector<std::uint8_t>& items) {
  // The count is written as given, low byte first, and is not derived from the items. The caller
  // has to keep both in step: List(2, Words(a, b)) for two 4-byte words, List(1, SyslogRow(...))
  // for one 134-byte row.
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(count), static_cast<std::uint8_t>(count >> 8)};
  out.insert(out.end(), items.begin(), items.end());
  return out;
}

// Joins two words into the 8 bytes that key 13 carries; the callers add the count with List.
std::vector<std::uint8_t> Words(std::uint32_t w0, std::uint32_t w1) {
  auto out = Le32(w0);
  auto second = Le32(w1);
  out.insert(out.end(), second.begin(), second.end());
  return out;
}

// A syslog server row: port at 4, address at 6.
std::vector<std::uint8_t> SyslogRow(std::uint16_t port, const std::string& address) {
  // Bytes that are not set stay zero, and the tests compare whole rows, so a stray byte anywhere
  // in a written row fails them. From offset 6 there is room for 128 bytes, so an address of 127
  // characters still ends in a zero.
  std::vector<std::uint8_t> row(134, 0);
  row[4] = static_cast<std::uint8_t>(port);
  row[5] = static_cast<std::uint8_t>(port >> 8);
  std::copy(address.begin(), address.end(), row.begin() + 6);
  return row;
}

// The callbacks are plain functions without a context argument, so what they receive has to land
// in a global. It outlives a test and a loop pass, which is why the tests clear it before they
// count deliveries.
std::vector<std::vector<std::string>> results;
// Ends the recursion below once no arguments are left. It must be declared before the template,
// because argument-dependent lookup for these types searches only std and would not find a later
// one.
void Add(std::vector<std::string>&) {}
// Takes one text and its length off the front and recurses on the rest, so 40 arguments become 20
// strings. An odd number of arguments does not compile.
template <typename... Rest>
void Add(std::vector<std::string>& out, const char* text, int length, Rest... rest) {
  // The string is built from the length passed, not from the terminating zero. A wrong length
  // therefore shows up as a text that is too short or has extra bytes.
  out.emplace_back(text, static_cast<std::size_t>(length));
  Add(out, rest...);
}
// Each callback call adds exactly one entry, so the size of results is the number of deliveries
// and a second, unwanted delivery is noticed.
template <typename... Args>
void Collect(Args... args) {
  std::vector<std::string> texts;
  Add(texts, args...);
  results.push_back(texts);
}
// Spelled out in full because the library needs a function of exactly this type. The order of the
// pairs is the order of the texts in the tests' expected vectors.
void OnTwenty(const char* t1, int l1, const char* t2, int l2, const char* t3, int l3, const char* t4, int l4,
              const char* t5, int l5, const char* t6, int l6, const char* t7, int l7, const char* t8, int l8,
              const char* t9, int l9, const char* t10, int l10, const char* t11, int l11, const char* t12,
              int l12, const char* t13, int l13, const char* t14, int l14, const char* t15, int l15,
              const char* t16, int l16, const char* t17, int l17, const char* t18, int l18, const char* t19,
              int l19, const char* t20, int l20) {
  Collect(t1, l1, t2, l2, t3, l3, t4, l4, t5, l5, t6, l6, t7, l7, t8, l8, t9, l9, t10, l10, t11, l11, t12,
          l12, t13, l13, t14, l14, t15, l15, t16, l16, t17, l17, t18, l18, t19, l19, t20, l20);
}
// The same for the SNMP agent read, which delivers 15 texts.
void OnFifteen(const char* t1, int l1, const char* t2, int l2, const char* t3, int l3, const char* t4, int l4,
               const char* t5, int l5, const char* t6, int l6, const char* t7, int l7, const char* t8, int l8,
               const char* t9, int l9, const char* t10, int l10, const char* t11, int l11, const char* t12,
               int l12, const char* t13, int l13, const char* t14, int l14, const char* t15, int l15) {
  Collect(t1, l1, t2, l2, t3, l3, t4, l4, t5, l5, t6, l6, t7, l7, t8, l8, t9, l9, t10, l10, t11, l11, t12,
          l12, t13, l13, t14, l14, t15, l15);
}

// One delivery of the secure-only syslog read. The field order matters, since OnG2 fills the
// struct by position.
struct G2Seen {
  int categories[5];
  std::string server1;
  int port1;
  std::string server2;
  int port2;
};
std::vector<G2Seen> g2_seen;
// This callback gets no lengths, so the texts must end in a zero. Storing them as std::string
// copies them during the call, and the later checks do not depend on the library's buffers.
void OnG2(int a, int b, int c, int d, int e, const char* s1, int p1, const char* s2, int p2) {
  g2_seen.push_back({{a, b, c, d, e}, s1, p1, s2, p2});
}

TEST_F(UlvatSyslog, LegacyWriteSetsTheRowAndTheEventWords) {
  // In the cases below, L is legacy_flags and S is syslog_mask. The server row (key 7) and the
  // event words (key 13) are judged apart, since either can go out without the other: with a
  // one-word answer the row is still written and only the words are held back.
  struct Case {
    int legacy_flags, syslog_mask;
    std::uint16_t word_count;
    std::uint32_t w0, w1;
    bool refuse_row;
    bool row_written;
    std::vector<std::uint8_t> words_written;  // empty: none
    int result;
  };
  const Case cases[] = {
      // S = 0x1B sets bits 0 and 1 of word 0 and clears its bit 2; word 1
      // takes L; the other bits stay.
      {3, 0x1B, 2, 0x104, 0xF4, false, true, List(2, Words(0x103, 0xF3)), 0},
      // L = 0: no row, the words still go.
      {0, 0, 2, 0xFFFFFFFF, 0x7, false, false, List(2, Words(0xFFFFFFF8, 0)), 0},
      // A refused row still writes the words.
      {5, 4, 2, 0, 0, true, true, List(2, Words(4, 5)), -1},
      // One word only: nothing written, -1.
      {1, 1, 1, 0, 0, false, true, {}, -1},
  };
  for (const Case& c : cases) {
    // Makes one number of the case for failure messages: L = 3 with S = 0x1B, which is 27, shows
    // as 327.
    SCOPED_TRACE(c.legacy_flags * 100 + c.syslog_mask);
    auto g = Gateway("10.77.0.10", 1);
    // The words the device holds before the call. The write has to start from them, because the
    // bits above the low three must survive: 0x104 with S = 0x1B (low bits 011) gives 0x103, and
    // 0xF4 with L = 3 gives 0xF3.
    g.family_body[13] = c.word_count == 2 ? List(2, Words(c.w0, c.w1)) : List(1, Le32(c.w0));
    // Only key 7 is refused, so the write of key 13 can still succeed. That separates a call that
    // stops at the first refusal from one that goes on and reports -1 at the end.
    if (c.refuse_row) {
      g.refused_keys = {7};
      g.refused_status = 4;
    }
    Serve(g);
    const std::string mac = MacText(g);
    // Longer than the address field, to force the cut to 127 characters.
    const std::string longer(200, 'h');
    // Port 70514 does not fit in 16 bits and arrives as 70514 - 65536 = 4978. The second server
    // and the arguments after the first port leave no trace on a legacy device: the expected list
    // holds one row with nothing but a port and an address.
    EXPECT_EQ(ULVAT(dll_set_syslog)("ip", mac.c_str(), "admin", "secret1", c.legacy_flags, c.syslog_mask,
                                    c.refuse_row ? "10.0.0.5" : longer.c_str(), 70514, 0x1F, "10.0.0.6", 515,
                                    1, 1, 1, 1),
              c.result);
    if (c.row_written) {
      // Port in 16 bits; the address cut to 127 characters.
      EXPECT_EQ(WrittenRecord(7), List(1, SyslogRow(static_cast<std::uint16_t>(70514),
                                                    c.refuse_row ? "10.0.0.5" : longer.substr(0, 127))));
    } else {
      EXPECT_TRUE(WrittenRecord(7).empty());
    }
    // Compares the whole record with its count. An empty expectation means that key 13 was not
    // written at all.
    EXPECT_EQ(WrittenRecord(13), c.words_written);
  }
  // A hardware address that no search has found: the call fails with -1.
  EXPECT_EQ(
      ULVAT(dll_set_syslog)("ip", "0090E8FFFFFF", "admin", "secret1", 1, 1, "a", 1, 0, "", 0, 0, 0, 0, 0),
      -1);
}

TEST_F(UlvatSyslog, LegacyReadOfTheCForm) {
  struct Case {
    std::vector<std::uint8_t> rows;   // family body of key 7
    std::vector<std::uint8_t> words;  // of key 13; empty: the device is silent there
    int result;
    std::vector<std::string> texts;  // empty: no callback
  };
  // The last 12 of the 20 texts. A legacy device has nothing to fill them with, so they are the
  // same in each case that delivers.
  const std::vector<std::string> none = {"Disable", "Disable", "Disable", "Disable", "Disable", "Disable",
                                         "",        "0",       "Disable", "Disable", "Disable", "Disable"};
  // Takes the head by value, so it can be extended in place. Eight texts of a case and these
  // twelve make the twenty that OnTwenty receives.
  auto with = [&](std::vector<std::string> head) {
    head.insert(head.end(), none.begin(), none.end());
    return head;
  };
  // Texts 1 to 3 are bits 0 to 2 of word 1 and texts 4 to 6 are bits 0 to 2 of word 0. With word 0
  // = 0x5 (101) and word 1 = 0x2 (010) this reads Disable, Enable, Disable, then Enable, Disable,
  // Enable.
  const Case cases[] = {
      {List(1, SyslogRow(514, "10.0.0.5")), List(2, Words(0x5, 0x2)), 0,
       with({"Disable", "Enable", "Disable", "Enable", "Disable", "Enable", "10.0.0.5", "514"})},
      // No server row: word 0 is not taken, word 1 is.
      {List(0, {}), List(2, Words(0x7, 0x1)), 0,
       with({"Enable", "Disable", "Disable", "Disable", "Disable", "Disable", "", "0"})},
      // A failed read: -1 and nothing delivered.
      {List(1, SyslogRow(514, "10.0.0.5")), {}, -1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    results.clear();
    auto g = Gateway("10.77.0.10", 1);
    g.family_body[7] = c.rows;
    // Without an entry for the key the simulated device does not answer it, which is how the third
    // case makes the second read fail after the first one worked.
    if (!c.words.empty()) g.family_body[13] = c.words;
    Serve(g);
    EXPECT_EQ(ULVAT(dll_get_syslog)(OnTwenty, "ip", MacText(g).c_str(), "admin", "secret1"), c.result);
    EXPECT_TRUE(TcpCodes().empty());  // no login for the read
    // A read that fails halfway must not deliver the part it already has, so the test looks for no
    // callback at all and not for empty texts.
    if (c.texts.empty()) {
      EXPECT_TRUE(results.empty());
    } else {
      ASSERT_EQ(results.size(), 1u);
      EXPECT_EQ(results[0], c.texts);
    }
  }
}

// A policy of the versioned form: every event with all four jobs supported,
// email and relay on.
std::string Policy(bool first_enabled = true) {
  // Builds one event. Its own switch is followed by a comma, while a job's switch here is followed
  // by a closing brace; the write test uses that difference to tell the two apart.
  auto event = [](const char* name, bool enable, bool remote, bool trap) {
    return std::string(R"({"name":")") + name + R"(","severity":1,"enable":)" + (enable ? "true" : "false") +
           R"(,"jobs":{"remoteLog":{"support":true,"enable":)" + (remote ? "true" : "false") +
           R"(},"snmpTrap":{"support":true,"enable":)" + (trap ? "true" : "false") +
           R"(},"email":{"support":true,"enable":true},"relay":{"support":true,"enable":true}}})";
  };
  // System holds two events with different jobs on, so a read of the first event can be told from
  // a read of all. Maintenance holds a disabled event whose jobs are on. The order of the groups
  // matters as well: the tests cut the written policy at Network, Modbus and Serial and expect the
  // groups in this order.
  return std::string(R"({"data":{"groups":[)") + R"({"name":"System events","events":[)" +
         event("cold start", first_enabled, true, false) + "," + event("warm start", true, false, true) +
         "]}," + R"({"name":"Network","events":[)" + event("link down", true, false, true) + "]}," +
         R"({"name":"Security","events":[)" + event("login fail", true, false, false) + "]}," +
         R"({"name":"Maintenance","events":[)" + event("config", false, true, true) + "]}," +
         R"({"name":"Modbus","events":[)" + event("timeout", true, true, false) + "]}," +
         R"({"name":"Serial","events":[)" + event("overrun", true, false, false) + "]}]}}";
}

const std::string kBase = "/api/v2/sdsci";

TEST_F(UlvatSyslog, SecureWriteSwitchesOnlyTheFirstTwoJobs) {
  // The server list and the event policy are written separately. A refused server write does not
  // stop the policy write, but the call still returns -1.
  struct Case {
    bool refuse_servers;
    bool policy_readable;
    int result;
  };
  const Case cases[] = {{false, true, 0}, {true, true, -1}, {false, false, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refuse_servers * 10 + c.policy_readable);
    // Each pass needs a device with an empty request list: the last case expects no PATCH although
    // the two before it each send one.
    auto secure = FindSecure();
    secure->SetReply("PUT", kBase + "/syslog/reset-default", {204, "", ""});
    secure->SetReply("POST", kBase + "/syslog/servers-setting",
                     c.refuse_servers ? plugins::testing::SecureReply{400, R"({"error":{"code":1}})", ""}
                                      : plugins::testing::SecureReply{200, R"({"data":{}})", ""});
    secure->SetReply("GET", kBase + "/action/event-policy",
                     c.policy_readable ? plugins::testing::SecureReply{200, Policy(), ""}
                                       : plugins::testing::SecureReply{500, "", ""});
    secure->SetReply("PATCH", kBase + "/action/event-policy", {200, Policy(), ""});
    // The legacy flags are passed as 7 here and the mask as 0x1B. The value after the first port
    // is 0x01, and its single bit turns the SNMP trap on for the System group alone.
    EXPECT_EQ(ULVAT(dll_set_syslog)("ip", "0090E8000001", "admin", "moxa-Secret1", 7, 0x1B,
                                    "syslog-1.example.net", 514, 0x01, "10.0.0.6", 6514, 1, 0, 0, 1),
              c.result);
    const std::string servers = Sent(*secure, "POST", kBase + "/syslog/servers-setting");
    // Remote logging is on with a server enabled.
    EXPECT_NE(servers.find(R"("syslog_enable":true)"), std::string::npos) << servers;
    EXPECT_NE(servers.find(R"("ip_address":"syslog-1.example.net")"), std::string::npos) << servers;
    EXPECT_NE(servers.find(R"("port":514)"), std::string::npos) << servers;
    const std::string policy = Sent(*secure, "PATCH", kBase + "/action/event-policy");
    if (!c.policy_readable) {
      EXPECT_EQ(policy, "");  // no write from a failed read
      // The checks below cut the policy text at the group names, which an empty text does not
      // contain.
      continue;
    }
    // Every event of System, Network, Security and Maintenance: enabled,
    // remote log on (S), SNMP trap on for System only (T), email and relay
    // as they were. Modbus and Serial untouched.
    const std::string on_remote_off_trap =
        R"("remoteLog":{"enable":true},"snmpTrap":{"enable":false},"email":{"enable":true},"relay":{"enable":true})";
    const std::string on_both =
        R"("remoteLog":{"enable":true},"snmpTrap":{"enable":true},"email":{"enable":true},"relay":{"enable":true})";
    // The changed policy goes out in a single request, not in one per group or event.
    EXPECT_EQ(Count(*secure, "PATCH", kBase + "/action/event-policy"), 1);
    // Positions in the written text. Each slice below runs from one group's name to the next one
    // checked, so the slice from Network to Modbus covers Network, Security and Maintenance.
    std::size_t system = policy.find("System events"), network = policy.find(R"("Network")"),
                modbus = policy.find(R"("Modbus")");
    ASSERT_NE(system, std::string::npos) << policy;
    ASSERT_NE(modbus, std::string::npos) << policy;
    const std::string system_part = policy.substr(system, network - system);
    // Neither System event starts with both jobs on: cold start lacks the trap and warm start
    // lacks the remote log. A match can only come from the write.
    EXPECT_NE(system_part.find(on_both), std::string::npos) << system_part;
    // With the trailing comma this matches an event's own switch only, since a switched-off job is
    // written as "enable":false followed by a brace.
    EXPECT_EQ(system_part.find(R"("enable":false,)"), std::string::npos) << system_part;
    const std::string middle = policy.substr(network, modbus - network);
    EXPECT_NE(middle.find(on_remote_off_trap), std::string::npos) << middle;
    EXPECT_EQ(middle.find(on_both), std::string::npos) << middle;
    // The link down and config events start with their trap on, so this shows that the write also
    // turns jobs off and does not merely add them.
    EXPECT_EQ(middle.find(R"("snmpTrap":{"enable":true})"), std::string::npos) << middle;
    // Maintenance's event was off: now on.
    EXPECT_EQ(middle.find(R"("severity":1,"enable":false)"), std::string::npos) << middle;
    // Modbus and Serial have to keep what Policy gave them: the timeout event with its remote log
    // on, the overrun event with both jobs off.
    const std::string rest = policy.substr(modbus);
    EXPECT_NE(rest.find(R"("remoteLog":{"enable":true},"snmpTrap":{"enable":false})"), std::string::npos)
        << rest;
    EXPECT_NE(rest.find(R"("remoteLog":{"enable":false},"snmpTrap":{"enable":false})"), std::string::npos)
        << rest;
  }
}

TEST_F(UlvatSyslog, SecureReadTakesEachCategorysFirstEvent) {
  results.clear();
  auto secure = FindSecure();
  // The two servers differ in every field, so a swap of server 1 and server 2 in the delivery
  // would show. Their enable and tls_enable values come out as the last four texts: Enable,
  // Disable for the first and Disable, Enable for the second.
  secure->SetReply("GET", kBase + "/syslog/general-setting",
                   {200,
                    R"({"data":{"syslog":{"syslog_enable":true,"servers":[)"
                    R"({"id":0,"enable":true,"tls_enable":false,"ip_address":"10.0.0.5","port":514},)"
                    R"({"id":1,"enable":false,"tls_enable":true,"ip_address":"10.0.0.6","port":6514}]}}})",
                    ""});
  secure->SetReply("GET", kBase + "/action/event-policy", {200, Policy(), ""});
  EXPECT_EQ(ULVAT(dll_get_syslog)(OnTwenty, "ip", "0090E8000001", "admin", "moxa-Secret1"), 0) << LastError();
  ASSERT_EQ(results.size(), 1u);
  // System: its first event's remote log (the second event's trap is not
  // looked at); Network: trap; Security: neither; Maintenance: its event is
  // off.
  EXPECT_EQ(results[0], (std::vector<std::string>{"Disable", "Disable",  "Disable", "Enable",  "Disable",
                                                  "Disable", "10.0.0.5", "514",     "Disable", "Enable",
                                                  "Disable", "Disable",  "Disable", "Disable", "10.0.0.6",
                                                  "6514",    "Enable",   "Disable", "Disable", "Enable"}));
  // A failing read: -1 and no delivery.
  secure->SetReply("GET", kBase + "/action/event-policy", {500, "", ""});
  // The server settings still answer normally, so a failure of the policy read alone is enough to
  // hold back the whole delivery.
  EXPECT_EQ(ULVAT(dll_get_syslog)(OnTwenty, "ip", "0090E8000001", "admin", "moxa-Secret1"), -1);
  // Still the one entry of the successful read above.
  EXPECT_EQ(results.size(), 1u);
}

// Covers the pair of calls that serve secure devices only, writing first and reading after. The
// simulated device gives fixed replies, so the read does not see what the write sent.
TEST_F(UlvatSyslog, SecureOnlyFormOfTheSwitchesAndServers) {
  g2_seen.clear();
  auto secure = FindSecure();
  secure->SetReply("PUT", kBase + "/syslog/reset-default", {204, "", ""});
  secure->SetReply("POST", kBase + "/syslog/servers-setting", {200, R"({"data":{}})", ""});
  secure->SetReply("GET", kBase + "/action/event-policy", {200, Policy(), ""});
  secure->SetReply("PATCH", kBase + "/action/event-policy", {200, Policy(), ""});
  // No server 1: no servers written at all, the policy still is; every job
  // of a switched category follows its switch.
  EXPECT_EQ(ULVAT(dll_setSyslogG2)("ip", "0090E8000001", "admin", "moxa-Secret1", 1, 0, 0, 0, 1, "", 514,
                                   "10.0.0.6", 515),
            0);
  // The reply set for this path would have succeeded, so a count of zero means the library never
  // sent the request. The second server is given in the call and still is not written on its own.
  EXPECT_EQ(Count(*secure, "POST", kBase + "/syslog/servers-setting"), 0);
  const std::string policy = Sent(*secure, "PATCH", kBase + "/action/event-policy");
  const std::string all_on =
      R"("remoteLog":{"enable":true},"snmpTrap":{"enable":true},"email":{"enable":true},"relay":{"enable":true})";
  const std::string all_off =
      R"("remoteLog":{"enable":false},"snmpTrap":{"enable":false},"email":{"enable":false},"relay":{"enable":false})";
  // The five switches are 1, 0, 0, 0, 1. The text before Network is the System group, which the
  // first switch turns on with all four jobs.
  EXPECT_NE(policy.substr(0, policy.find(R"("Network")")).find(all_on), std::string::npos) << policy;
  // Email and relay are on in each event of Policy, so an event with all four jobs off can only
  // come from a switch of 0.
  EXPECT_NE(policy.substr(policy.find(R"("Network")")).find(all_off), std::string::npos) << policy;
  // The fifth switch reaches Serial, the last group in the text. Its overrun event had neither
  // remote log nor trap before.
  EXPECT_NE(policy.substr(policy.find(R"("Serial")")).find(all_on), std::string::npos) << policy;

  // A 20-character address reads as its first 15; a category is on when
  // any job of any of its events is.
  secure->SetReply("GET", kBase + "/syslog/general-setting",
                   {200,
                    R"({"data":{"syslog":{"servers":[)"
                    R"({"id":0,"enable":true,"ip_address":"syslog.example.co.uk","port":514},)"
                    R"({"id":1,"enable":true,"ip_address":"10.0.0.6","port":515}]}}})",
                    ""});
  EXPECT_EQ(ULVAT(dll_getSyslogG2)(OnG2, "ip", "0090E8000001", "admin", "moxa-Secret1"), 0);
  ASSERT_EQ(g2_seen.size(), 1u);
  // "syslog." is 7 characters and "example." another 8, so the cut at 15 falls right after the
  // second dot.
  EXPECT_EQ(g2_seen[0].server1, "syslog.example.");
  EXPECT_EQ(g2_seen[0].port1, 514);
  EXPECT_EQ(g2_seen[0].server2, "10.0.0.6");
  EXPECT_EQ(g2_seen[0].port2, 515);
  // Each event of Policy has email and relay on, which is enough to make its category 1.
  // Maintenance counts too, although its only event is disabled, so the event's own switch is not
  // considered.
  EXPECT_EQ(std::vector<int>(g2_seen[0].categories, g2_seen[0].categories + 5),
            (std::vector<int>{1, 1, 1, 1, 1}));
  // A legacy device is unknown to these.
  auto g = Gateway("10.77.0.10", 1);
  Serve(g);
  EXPECT_EQ(ULVAT(dll_getSyslogG2)(OnG2, "ip", MacText(g).c_str(), "admin", "secret1"), -1);
  EXPECT_EQ(
      ULVAT(dll_setSyslogG2)("ip", MacText(g).c_str(), "admin", "secret1", 1, 1, 1, 1, 1, "a", 1, "", 0), -1);
  // The refused read on the legacy device made no callback.
  EXPECT_EQ(g2_seen.size(), 1u);
}

using UlvatSnmpAgent = UlvatSyslog;

// A legacy agent record as the device keeps it (marker 0: the passwords
// would be encrypted; these tests leave them empty).
std::vector<std::uint8_t> AgentRecord(std::uint8_t enable, std::uint8_t bits, const std::string& read,
                                      const std::string& name1, const std::string& name2) {
  // The four texts at 3, 67, 131 and 195 have fields of 64 bytes. The two users follow with a
  // stride of 194 bytes: type bytes at 259 and 453, names at 260 and 454, second type bytes at 388
  // and 582.
  std::vector<std::uint8_t> r(648, 0);
  r[0] = enable;
  r[1] = bits;
  std::copy(read.begin(), read.end(), r.begin() + 3);
  // The sizes given to memcpy leave out the terminating zero; the zero-filled record supplies it.
  std::memcpy(r.data() + 67, "private", 7);
  std::memcpy(r.data() + 131, "ops desk", 8);
  std::memcpy(r.data() + 195, "hall 2", 6);
  r[259] = 2;
  std::copy(name1.begin(), name1.end(), r.begin() + 260);
  r[388] = 1;
  r[453] = 1;
  std::copy(name2.begin(), name2.end(), r.begin() + 454);
  // Outside the values that have a name, so the read shows the second user's privacy as Disable.
  // The 1 at offset 388 reads as DES.
  r[582] = 7;
  return r;
}

TEST_F(UlvatSnmpAgent, LegacyReadShowsVersionsAndMasksUnprintableTexts) {
  // The version bits decide the second text and whether user names appear: 0x7 gives all three
  // versions, 0x3 only V1 and V2c, and 0x4 only V3. The name needs the 0x4 bit, while the type
  // texts do not.
  struct Case {
    std::uint8_t bits;
    std::string read;
    std::vector<std::string> texts;
  };
  // Text 7 stays empty in every case although the record holds "hall 2" at offset 195; a legacy
  // read does not deliver it. A text with an unprintable byte, such as 0x7F in the third case, is
  // replaced as a whole by ten asterisks.
  const Case cases[] = {
      {0x7,
       "public",
       {"Enable", "V1, V2c, V3", "public", "private", "0", "ops desk", "", "", "alice", "SHA", "DES", "",
        "bob", "MD5", "Disable"}},
      // Without v3 no user names, the modes still.
      {0x3,
       "public",
       {"Enable", "V1, V2c", "public", "private", "0", "ops desk", "", "", "", "SHA", "DES", "", "", "MD5",
        "Disable"}},
      {0x4,
       std::string("pub\x7Flic"),
       {"Enable", "V3 only", "**********", "private", "0", "ops desk", "", "", "alice", "SHA", "DES", "",
        "bob", "MD5", "Disable"}},
      {0x0,
       "public",
       {"Enable", "", "public", "private", "0", "ops desk", "", "", "", "SHA", "DES", "", "", "MD5",
        "Disable"}},
  };
  for (const Case& c : cases) {
    // Converted to int because a byte-sized value would be printed as a character.
    SCOPED_TRACE(int{c.bits});
    results.clear();
    auto g = Gateway("10.77.0.10", 1);
    g.family_body[11] = AgentRecord(1, c.bits, c.read, "alice", "bob");
    Serve(g);
    EXPECT_EQ(ULVAT(dll_get_snmp_agent_setting)(OnFifteen, "ip", MacText(g).c_str(), "admin", "secret1"), 0)
        << LastError();
    EXPECT_TRUE(TcpCodes().empty());  // no login for the read
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0], c.texts);
  }
  // A silent device: -1 and nothing delivered.
  auto g = Gateway("10.77.0.10", 1);
  // No record was set for key 11, so the read gets no answer. The second call below fails for
  // another reason: its hardware address is unknown.
  Serve(g);
  results.clear();
  EXPECT_EQ(ULVAT(dll_get_snmp_agent_setting)(OnFifteen, "ip", MacText(g).c_str(), "admin", "secret1"), -1);
  EXPECT_EQ(ULVAT(dll_get_snmp_agent_setting)(OnFifteen, "ip", "0090E8FFFFFF", "admin", "secret1"), -1);
  EXPECT_TRUE(results.empty());
}

TEST_F(UlvatSnmpAgent, LegacyWriteReplacesTheWholeRecord) {
  struct Case {
    int selector;
    std::uint8_t bits;
  };
  // Selector 0 turns on all three versions (0x7), 1 leaves v3 out (0x3) and 5 gives v3 alone
  // (0x4).
  for (const Case& c : {Case{0, 0x7}, Case{1, 0x3}, Case{5, 0x4}}) {
    SCOPED_TRACE(c.selector);
    auto g = Gateway("10.77.0.10", 1);
    // The gateway has no record for key 11, as in the silent-device check of the read test, and
    // the write still succeeds. It builds all 648 bytes from its arguments and keeps nothing of
    // the old record.
    Serve(g);
    const std::string longer(100, 'c');
    // The two values after the selector are 1. On a secure device they leave a user out, but here
    // both alice and bob are written all the same.
    EXPECT_EQ(ULVAT(dll_set_snmp_agent_setting)("ip", MacText(g).c_str(), "admin", "secret1", 1, c.selector,
                                                1, 1, 1, 1, "public", "private", 4, longer.c_str(), "hall 2",
                                                "alice", "auth-pass-1", "priv-pass-1", 2, 1, "bob",
                                                "auth-pass-2", "priv-pass-2", 1, 2),
              0)
        << LastError();
    const auto record = WrittenRecord(11);
    // Must stop the test on a short record, since the checks below read fixed offsets up to 647.
    ASSERT_EQ(record.size(), 648u);
    EXPECT_EQ(record[0], 1);
    EXPECT_EQ(record[1], c.bits);
    EXPECT_EQ(record[2], 0);
    // The limit of 64 is the size of a text field, so a text that fills its field without an
    // ending zero is not read on into the next one.
    auto text = [&](std::size_t at) {
      return std::string(reinterpret_cast<const char*>(record.data() + at),
                         strnlen(reinterpret_cast<const char*>(record.data() + at), 64));
    };
    EXPECT_EQ(text(3), "public");
    EXPECT_EQ(text(67), "private");
    EXPECT_EQ(text(131), longer.substr(0, 63));  // cut to its field
    EXPECT_EQ(text(195), "hall 2");
    EXPECT_EQ(text(260), "alice");
    EXPECT_EQ(text(454), "bob");
    // In order: both type bytes of alice and bob, arranged by offset, and the marker in the last
    // byte. The type numbers are stored as passed: 2 and 1 for alice, 1 and 2 for bob.
    EXPECT_EQ((std::vector<int>{record[259], record[388], record[453], record[582], record[647]}),
              (std::vector<int>{2, 1, 1, 2, 0}));
    // The passwords never cross the network in clear.
    for (const auto& r : sim->requests()) {
      // Built from begin and end, so zero bytes do not cut the search short. "pass-" occurs in all
      // four passwords, so one search covers them.
      const std::string bytes(r.bytes.begin(), r.bytes.end());
      EXPECT_EQ(bytes.find("pass-"), std::string::npos);
    }
  }
}

TEST_F(UlvatSnmpAgent, Rk4000FlagBitsAndTexts) {
  struct Case {
    int flag;
    std::uint8_t before, after;
  };
  // The two lowest bits are cleared each time. Bit 2 is cleared for flag 1 and set for 0 and 7,
  // and the upper five bits are kept: 0xFF becomes 0xF8 with flag 1 and 0xFC with flag 0.
  for (const Case& c : {Case{1, 0xFF, 0xF8}, Case{0, 0xFF, 0xFC}, Case{7, 0x00, 0x04}}) {
    SCOPED_TRACE(c.flag);
    auto g = Gateway("10.77.0.10", 1);
    // The record as the device reports it before the write. Both this byte and the trap server at
    // 124 have to come through, so the write must change a record it has read and not build a new
    // one.
    g.udp_body[40][0] = c.before;
    std::memcpy(g.udp_body[40].data() + 124, "10.0.0.9", 8);
    Serve(g);
    EXPECT_EQ(ULVAT(dll_set_snmp_setting_rk4000)("ip", MacText(g).c_str(), "admin", "secret1", c.flag,
                                                 "public", "ops", std::string(60, 'l').c_str()),
              0)
        << LastError();
    std::vector<std::uint8_t> record;
    for (const auto& r : sim->requests()) {
      // A write has a 4-byte header before the record. Asking for at least 164 bytes after it
      // leaves out shorter messages of the same command.
      if (r.tcp && r.bytes.size() >= 4 + 164 && r.bytes[0] == 40)
        record.assign(r.bytes.begin() + 4, r.bytes.end());
    }
    ASSERT_GE(record.size(), 164u);
    EXPECT_EQ(record[0], c.after);
    // The text fields here are 40 bytes wide, so 60 characters are cut to 39 and a zero.
    auto text = [&](std::size_t at) {
      return std::string(reinterpret_cast<const char*>(record.data() + at),
                         strnlen(reinterpret_cast<const char*>(record.data() + at), 40));
    };
    EXPECT_EQ(text(4), "public");
    // On the wire the location comes before the contact.
    EXPECT_EQ(text(44), std::string(39, 'l'));
    EXPECT_EQ(text(84), "ops");
    EXPECT_EQ(text(124), "10.0.0.9");  // the trap server stays
  }
  // Nothing is written from a failed read; a secure device is not served.
  auto g = Gateway("10.77.0.10", 1);
  // Without this reply the read before the write fails.
  g.udp_body.erase(40);
  Serve(g);
  EXPECT_EQ(
      ULVAT(dll_set_snmp_setting_rk4000)("ip", MacText(g).c_str(), "admin", "secret1", 1, "public", "a", "b"),
      -1);
  // A result of -1 alone would not show that the device was left untouched, so the test also looks
  // for any write of this command over TCP.
  for (const auto& r : sim->requests()) EXPECT_FALSE(r.tcp && !r.bytes.empty() && r.bytes[0] == 40);
  auto secure = FindSecure();
  EXPECT_EQ(ULVAT(dll_set_snmp_setting_rk4000)("ip", "0090E8000001", "admin", "moxa-Secret1", 1, "public",
                                               "a", "b"),
            -1);
}

// Two users that differ in all fields but priv_type and the passwords. The ids, 1 and 2, are not
// the positions in the list, 0 and 1, which matters where a test checks the path of a user
// request.
const std::string kUsers =
    R"({"data":{"max_user_number":4,"agent_users":[)"
    R"({"id":1,"username":"alice","authority":1,"active":true,"auth_type":4,"auth_pwd":"","priv_type":1,"priv_pwd":""},)"
    R"({"id":2,"username":"bob","authority":0,"active":false,"auth_type":9,"auth_pwd":"","priv_type":1,"priv_pwd":""}]}})";
// The agent is off here while most other services are on, so a write that lost or reset the other
// switches would be noticed. Services are split over two lists, and a write has to carry both.
const std::string kServices =
    R"({"data":{"software":[{"service":"webHTTPs","enable":true},{"service":"snmpAgent","enable":false},)"
    R"({"service":"zorvUtility","enable":true},{"service":"lldp","enable":true},)"
    R"({"service":"serialConsole","enable":true},{"service":"WINS","enable":true},)"
    R"({"service":"gratuitousARP","enable":false}],)"
    R"("hardware":[{"service":"beeper","enable":true},{"service":"resetBtn","enable":true}]}})";

TEST_F(UlvatSnmpAgent, SecureWriteReplacesTheUsersAndKeepsOtherSwitches) {
  // Selector 0 becomes version 3, 1 becomes version 1 and 5 becomes version 2; the last one goes
  // without communities. A skip value of 1 leaves that user out of the additions but does not
  // spare any user from deletion.
  struct Case {
    int selector;
    int skip1, skip2;
    bool refuse_delete;
    const char* version;
    bool communities;
    int added;
    int result;
    // Last and with a default, so that only the case that refuses additions has to name it.
    bool refuse_add = false;
  };
  const Case cases[] = {
      {0, 0, 0, false, R"("version":3)", true, 2, 0},
      {1, 0, 1, false, R"("version":1)", true, 1, 0},
      {5, 1, 1, false, R"("version":2)", false, 0, 0},  // every user deleted, none added
      {0, 0, 1, true, R"("version":3)", true, 1, -1},   // a refused deletion
      {0, 0, 0, false, R"("version":3)", true, 2, -1, true},  // refused additions, both tried
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selector * 100 + c.skip1 * 10 + c.skip2);
    auto secure = FindSecure();
    for (const char* path :
         {"/snmp/config/agent-general", "/snmp/config/agent-profile", "/snmp/config/agent-community"}) {
      secure->SetReply("PUT", kBase + path, {200, R"({"data":{}})", ""});
    }
    secure->SetReply("GET", kBase + "/snmp/config/agent-users", {200, kUsers, ""});
    secure->SetReply("POST", kBase + "/snmp/config/agent-users",
                     c.refuse_add ? plugins::testing::SecureReply{400, R"({"error":{"code":1}})", ""}
                                  : plugins::testing::SecureReply{200, kUsers, ""});
    // Only the deletion of user 1 can be refused. It is the second deletion, so the case shows
    // that the additions still follow a refused one.
    secure->SetReply("DELETE", kBase + "/snmp/config/agent-users/1",
                     c.refuse_delete ? plugins::testing::SecureReply{400, R"({"error":{"code":1}})", ""}
                                     : plugins::testing::SecureReply{200, R"({"data":{}})", ""});
    secure->SetReply("DELETE", kBase + "/snmp/config/agent-users/2", {200, R"({"data":{}})", ""});
    secure->SetReply("GET", kBase + "/system/service", {200, kServices, ""});
    secure->SetReply("PATCH", kBase + "/system/service", {200, R"({"data":{}})", ""});
    // A refused request changes the result to -1 but does not end the sequence: the checks below,
    // down to the service switches, run for the refused cases too.
    EXPECT_EQ(ULVAT(dll_set_snmp_agent_setting)("ip", "0090E8000001", "admin", "moxa-Secret1", 1, c.selector,
                                                c.skip1, c.skip2, 1, 0, "public", "private", 4, "ops",
                                                "hall 2", "carol", "auth-pass-1", "priv-pass-1", 4, 2, "dave",
                                                "auth-pass-2", "priv-pass-2", 1, 1),
              c.result);
    const std::string profile = Sent(*secure, "PUT", kBase + "/snmp/config/agent-profile");
    EXPECT_NE(profile.find(c.version), std::string::npos) << profile;
    const std::string community = Sent(*secure, "PUT", kBase + "/snmp/config/agent-community");
    // Without communities it does not matter to this check whether the request was sent without
    // them or not sent at all.
    EXPECT_EQ(community.find("public") != std::string::npos, c.communities) << community;
    // Deleted from the last to the first.
    std::vector<std::string> order;
    // Deletions and additions go into one list, which keeps their order relative to each other:
    // all old users have to be gone from the requests before the first new one appears.
    for (const auto& r : secure->Requests()) {
      if (r.method == "DELETE") order.push_back(r.path);
      if (r.method == "POST" && r.path == kBase + "/snmp/config/agent-users") order.push_back(r.body);
    }
    // Two deletions for the two users of kUsers, then the additions. A refused addition counts as
    // well, since it was sent.
    ASSERT_EQ(order.size(), 2u + static_cast<std::size_t>(c.added));
    EXPECT_EQ(order[0], kBase + "/snmp/config/agent-users/2");
    EXPECT_EQ(order[1], kBase + "/snmp/config/agent-users/1");
    // Whenever something is added, carol is the first, because the cases never skip the first user
    // and keep the second.
    if (c.added > 0) {
      EXPECT_NE(order[2].find(R"("username":"carol")"), std::string::npos) << order[2];
      EXPECT_NE(order[2].find(R"("auth_type":4)"), std::string::npos) << order[2];
      EXPECT_NE(order[2].find(R"("authority":1)"), std::string::npos) << order[2];
    }
    // The agent switch on; the others as the device listed them.
    const std::string services = Sent(*secure, "PATCH", kBase + "/system/service");
    // snmpAgent was off in kServices and must be on now; the others keep the listed value. The
    // beeper comes from the hardware list, so that list has to be sent along.
    for (const char* sent :
         {R"({"service":"snmpAgent","enable":true})", R"({"service":"webHTTPs","enable":true})",
          R"({"service":"zorvUtility","enable":true})", R"({"service":"serialConsole","enable":true})",
          R"({"service":"WINS","enable":true})", R"({"service":"beeper","enable":true})"}) {
      EXPECT_NE(services.find(sent), std::string::npos) << sent << " in " << services;
    }
  }
}

TEST_F(UlvatSnmpAgent, SecureReadNamesTypesPerUser) {
  struct Case {
    std::string users;
    int version;
    std::vector<std::string> tail;  // texts 8-15
  };
  // The same number can read differently per user: priv_type 1 is DES-CBC for the first and DES
  // for the second. Version 1 hides both names but keeps the other texts, and a missing user
  // leaves its four texts empty.
  const Case cases[] = {
      {kUsers, 3, {"Read/Write", "alice", "SHA-256", "DES-CBC", "Read Only", "bob", "Disable", "DES"}},
      {kUsers, 1, {"Read/Write", "", "SHA-256", "DES-CBC", "Read Only", "", "Disable", "DES"}},
      {R"({"data":{"agent_users":[{"username":"alice","authority":0,"auth_type":1,"priv_type":2}]}})",
       2,
       {"Read Only", "alice", "MD5", "AES-128", "", "", "", ""}},
      {R"({"data":{"agent_users":[]}})", 3, {"", "", "", "", "", "", "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    results.clear();
    auto secure = FindSecure();
    secure->SetReply("GET", kBase + "/snmp/config/agent-general",
                     {200,
                      R"({"data":{"version":)" + std::to_string(c.version) +
                          R"(,"contact":"ops","location":"hall 2","read_community":"public",)"
                          R"("write_community":"private","min_pwd_length":12,"enable":true}})",
                      ""});
    secure->SetReply("GET", kBase + "/system/service", {200, kServices, ""});
    secure->SetReply("GET", kBase + "/snmp/config/agent-users", {200, c.users, ""});
    EXPECT_EQ(ULVAT(dll_get_snmp_agent_setting)(OnFifteen, "ip", "0090E8000001", "admin", "moxa-Secret1"), 0)
        << LastError();
    ASSERT_EQ(results.size(), 1u);
    // The first text is Disable although the general settings say "enable":true: the state of the
    // agent comes from the service list, where snmpAgent is off. Version 2 is the last branch and
    // reads as "V3 only".
    std::vector<std::string> expected = {
        "Disable", c.version == 3 ? "V1, V2c, V3" : c.version == 1 ? "V1, V2c" : "V3 only",
        "public",  "private",
        "12",      "ops",
        "hall 2"};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(results[0], expected);
  }
  auto secure = FindSecure();
  // When the user list cannot be read the call fails, unlike an empty list, which is a normal
  // result with empty texts.
  secure->SetReply("GET", kBase + "/snmp/config/agent-users", {500, "", ""});
  results.clear();
  EXPECT_EQ(ULVAT(dll_get_snmp_agent_setting)(OnFifteen, "ip", "0090E8000001", "admin", "moxa-Secret1"), -1);
  EXPECT_TRUE(results.empty());
}

// One delivery of the secure-only agent read, regrouped by type so that a test can compare all
// texts and all numbers with one check each.
struct AgentG2Seen {
  int version;
  std::vector<std::string> texts;  // contact, location, communities, name, passwords
  std::vector<int> numbers;  // authority, auth on, auth type, priv on, priv type, min length, five spares
};
std::vector<AgentG2Seen> agent_g2_seen;
// The parameters mix texts and numbers, so a new or moved one has to be matched in the two lists
// below and in the tests' expected values.
void OnAgentG2(int version, const char* contact, const char* location, const char* read, const char* write,
               const char* name, int authority, int auth_on, int auth_type, const char* auth_password,
               int priv_on, int priv_type, const char* priv_password, int min_length, int s1, int s2, int s3,
               int s4, int s5) {
  agent_g2_seen.push_back(
      {version,
       {contact, location, read, write, name, auth_password, priv_password},
       {authority, auth_on, auth_type, priv_on, priv_type, min_length, s1, s2, s3, s4, s5}});
}

TEST_F(UlvatSnmpAgent, SecureOnlyFormUpdatesOrAddsOneUser) {
  struct Case {
    int version;
    const char* name;
    int refuse_add;
    const char* user_request;  // method and path of the user write; empty: none
    std::string printed;
    int result;
  };
  const std::string users = kBase + "/snmp/config/agent-users";
  // alice is in kUsers and is updated, carol is not and is added. The update prints the position
  // in the list, 0, while the request goes to the user's id, 1.
  const Case cases[] = {
      {1, "alice", 0, "", "", 0},  // v1 and v2c only: no user calls at all
      {2, "alice", 0, "PUT 1", "equal\nuser_idx = 0\n", 0},
      {3, "carol", 0, "POST", "", 0},
      {3, "carol", 1, "POST", "sdsc_AddAgentUser fail = ", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.version) + c.name);
    auto secure = FindSecure();
    secure->SetReply("GET", kBase + "/snmp/config/agent-general", {200, R"({"data":{"version":3}})", ""});
    for (const char* path :
         {"/snmp/config/agent-general", "/snmp/config/agent-profile", "/snmp/config/agent-community"}) {
      secure->SetReply("PUT", kBase + path, {200, R"({"data":{}})", ""});
    }
    secure->SetReply("GET", users, {200, kUsers, ""});
    secure->SetReply("POST", users,
                     c.refuse_add ? plugins::testing::SecureReply{400, R"({"error":{"code":1}})", ""}
                                  : plugins::testing::SecureReply{200, kUsers, ""});
    secure->SetReply("PUT", users + "/1", {200, kUsers, ""});
    ::testing::internal::CaptureStdout();
    const int result =
        ULVAT(dll_setSNMPAgent_G2)("ip", "0090E8000001", "admin", "moxa-Secret1", c.version, "ops", "hall",
                                   "public", "private", c.name, 1, 1, 4, "auth-pass-1", 0, 1, "priv-pass-1");
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, c.result);
    // Only the start is compared, because the failure text goes on with a value after "fail = ".
    // An empty expectation therefore accepts any output; the next check still looks for passwords
    // in it.
    EXPECT_EQ(printed.substr(0, c.printed.size()), c.printed);
    EXPECT_EQ(printed.find("pass-"), std::string::npos) << printed;
    std::string written, body;
    for (const auto& r : secure->Requests()) {
      // rfind with position 0 tests whether the path starts with the user list's path. This keeps
      // writes to the list and to single users and drops reads and the general settings.
      if (r.path.rfind(users, 0) != 0 || r.method == "GET") continue;
      // Gives "PUT 1" for a write to user 1 and plain "POST" for one to the list itself, the form
      // used in the cases.
      written = r.method + (r.path == users ? "" : " " + r.path.substr(users.size() + 1));
      body = r.body;
    }
    EXPECT_EQ(written, c.user_request);
    // The list is read once to look for the name, and not at all for version 1.
    EXPECT_EQ(Count(*secure, "GET", users), c.version == 1 ? 0 : 1);
    if (!written.empty()) {
      EXPECT_NE(body.find(std::string(R"("username":")") + c.name + "\""), std::string::npos) << body;
      EXPECT_NE(body.find(R"("auth_type":4)"), std::string::npos) << body;
      // The call passes privacy type 1 and a password but switches privacy off, so both have to be
      // dropped: type 0 and an empty password are sent.
      EXPECT_NE(body.find(R"("priv_type":0)"), std::string::npos) << body;  // privacy off
      EXPECT_NE(body.find(R"("priv_pwd":"")"), std::string::npos) << body;
    }
  }
}

TEST_F(UlvatSnmpAgent, SecureOnlyReadGivesTheFirstUser) {
  agent_g2_seen.clear();
  auto secure = FindSecure();
  secure->SetReply("GET", kBase + "/snmp/config/agent-general",
                   {200,
                    R"({"data":{"version":3,"contact":"ops","location":"hall 2","read_community":"public",)"
                    R"("write_community":"private","min_pwd_length":12}})",
                    ""});
  secure->SetReply("GET", kBase + "/snmp/config/agent-users", {200, kUsers, ""});
  EXPECT_EQ(ULVAT(dll_getSNMPAgent_G2)(OnAgentG2, "ip", "0090E8000001", "admin", "moxa-Secret1"), 0)
      << LastError();
  ASSERT_EQ(agent_g2_seen.size(), 1u);
  EXPECT_EQ(agent_g2_seen[0].version, 3);
  EXPECT_EQ(agent_g2_seen[0].texts,
            (std::vector<std::string>{"ops", "hall 2", "public", "private", "alice", "", ""}));
  // The number order is that of AgentG2Seen: alice's authority 1, authentication on with type 4,
  // privacy on with type 1, then the minimum length 12 and five zeros. bob appears nowhere.
  EXPECT_EQ(agent_g2_seen[0].numbers, (std::vector<int>{1, 1, 4, 1, 1, 12, 0, 0, 0, 0, 0}));
  // Without users: empty texts, zero numbers; a failed user read: -1.
  secure->SetReply("GET", kBase + "/snmp/config/agent-users", {200, R"({"data":{"agent_users":[]}})", ""});
  EXPECT_EQ(ULVAT(dll_getSNMPAgent_G2)(OnAgentG2, "ip", "0090E8000001", "admin", "moxa-Secret1"), 0);
  ASSERT_EQ(agent_g2_seen.size(), 2u);
  EXPECT_EQ(agent_g2_seen[1].texts,
            (std::vector<std::string>{"ops", "hall 2", "public", "private", "", "", ""}));
  // The minimum length is still 12, since it comes from the general settings and not from a user.
  EXPECT_EQ(agent_g2_seen[1].numbers, (std::vector<int>{0, 0, 0, 0, 0, 12, 0, 0, 0, 0, 0}));
  secure->SetReply("GET", kBase + "/snmp/config/agent-users", {500, "", ""});
  ::testing::internal::CaptureStdout();
  // The error text goes to standard output, so the capture has to surround the call.
  EXPECT_EQ(ULVAT(dll_getSNMPAgent_G2)(OnAgentG2, "ip", "0090E8000001", "admin", "moxa-Secret1"), -1);
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("sdsc_GetAgentUser fail = "), std::string::npos);
  EXPECT_EQ(agent_g2_seen.size(), 2u);
}

// A device of credential encryption version 2 gets the record marked for
// all its secrets encrypted: none crosses the network in clear.
TEST_F(UlvatSnmpAgent, EncryptingDevicesNeverSeeSecretsInClear) {
  // All secrets in this test contain "Comm-4711" and the contact and location do not, so one
  // search finds any secret and nothing else.
  auto g = Gateway("10.77.0.10", 1);
  g.udp_body[3] = SecurityBody({0, 0, 1, 0}, "SecurityView\tVRK4180V1\r\nEncryptionVer\tV1\r\n");
  Start({g});
  // The device is found through the list search here and not through the Find helper the other
  // tests use.
  const char* list[] = {"10.77.0.10"};
  ASSERT_EQ(ULVAT(dll_unicast_search_list)(nullptr, list, 1, 1, 200), 0);
  // The result is not checked, and the marker below only if a record was sent. The search through
  // the requests holds in either case.
  ULVAT(dll_set_snmp_agent_setting)
  ("ip", MacText(g).c_str(), "admin", "secret1", 1, 0, 0, 0, 0, 0, "Comm-4711-r", "Comm-4711-w", 8, "ops",
   "hall", "Comm-4711-user", "Comm-4711-auth", "Comm-4711-priv", 1, 1, "", "", "", 0, 0);
  EXPECT_EQ(TcpCodes().front(), 0);  // the login went out
  auto record = WrittenRecord(11);
  if (!record.empty()) {
    ASSERT_EQ(record.size(), 648u);
    // The last byte is the marker: 2 here, against 0 for the device in
    // LegacyWriteReplacesTheWholeRecord.
    EXPECT_EQ(record[647], 2);
  }
  // Looks at every request the device got, including the login and any reads, not just at the
  // write of the record.
  for (const auto& r : sim->requests()) {
    const std::string bytes(r.bytes.begin(), r.bytes.end());
    EXPECT_EQ(bytes.find("Comm-4711"), std::string::npos);
  }
}

// No community, user name or password of these settings reaches standard
// output, the debug output or the last-error text, written or read, with
// the right password and a wrong one.
TEST_F(UlvatSnmpAgent, NoSecretReachesAnyOutput) {
  // The secrets of this test carry the mark "Pw-4711", both those passed in and those the devices
  // return, so that one search can find a leak from either direction.
  auto g = Gateway("10.77.0.10", 1);
  g.password = "Pw-4711-secret";
  g.family_body[11] = AgentRecord(1, 0x7, "Pw-4711-read", "Pw-4711-name", "Pw-4711-other");
  g.family_body[7] = List(1, SyslogRow(514, "10.0.0.5"));
  g.family_body[13] = List(2, Words(0, 0));
  Start({g});
  Find("10.77.0.10");
  auto secure = FindSecure();
  secure->SetReply(
      "GET", kBase + "/snmp/config/agent-users",
      {200, R"({"data":{"agent_users":[{"username":"Pw-4711-user","auth_pwd":"Pw-4711-auth"}]}})", ""});
  // The refusal sends the library down its error path, where a message could carry the user it
  // failed to add.
  secure->SetReply("POST", kBase + "/snmp/config/agent-users", {400, R"({"error":{"code":1}})", ""});
  const std::string mac = MacText(g);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // Collected after each call, because the last-error text may be replaced by the next one.
  std::vector<std::string> errors;
  for (const char* device : {mac.c_str(), "0090E8000001"}) {
    // The first password is right for the legacy gateway, the second for the secure device and the
    // third for neither, so each device is called with a correct login and with failing ones.
    for (const char* password : {"Pw-4711-secret", "moxa-Secret1", "Pw-4711-wrong"}) {
      ULVAT(dll_set_snmp_agent_setting)
      ("ip", device, "admin", password, 1, 0, 0, 0, 1, 1, "Pw-4711-read", "Pw-4711-write", 8, "ops", "hall",
       "Pw-4711-name", "Pw-4711-auth", "Pw-4711-priv", 1, 1, "Pw-4711-other", "Pw-4711-auth2",
       "Pw-4711-priv2", 1, 1);
      errors.push_back(LastError());
      // The reads run without a callback: the point is what they print, not what they deliver.
      ULVAT(dll_get_snmp_agent_setting)(nullptr, "ip", device, "admin", password);
      errors.push_back(LastError());
      ULVAT(dll_set_snmp_setting_rk4000)("ip", device, "admin", password, 1, "Pw-4711-community", "a", "b");
      errors.push_back(LastError());
      ULVAT(dll_setSNMPAgent_G2)
      ("ip", device, "admin", password, 3, "ops", "hall", "Pw-4711-read", "Pw-4711-write", "Pw-4711-user", 1,
       1, 1, "Pw-4711-auth", 1, 1, "Pw-4711-priv");
      errors.push_back(LastError());
      ULVAT(dll_getSNMPAgent_G2)(nullptr, "ip", device, "admin", password);
      errors.push_back(LastError());
      // The login name carries the mark as well, so an error text that names the user would be
      // caught.
      ULVAT(dll_set_syslog)
      ("ip", device, "Pw-4711-admin", password, 1, 1, "10.0.0.5", 514, 0, "", 0, 1, 0, 0, 0);
      errors.push_back(LastError());
    }
  }
  // Both captures end before the checks, so that a failing check is shown and does not disappear
  // into the captured text.
  const std::string out = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.find("Pw-4711"), std::string::npos) << out;
  for (const auto& e : errors) EXPECT_EQ(e.find("Pw-4711"), std::string::npos) << e;
}

}  // namespace
}  // namespace plugins::ulvat
