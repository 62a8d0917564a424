// SNMP settings of legacy devices through the exports of the loaded library:
// the SNMP record and the SNMP agent record, read, changed and written back,
// against stand-in devices of levels 2, 1 and 0.
#include "plugins/tessvo/snmp.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "plugins/tessvo/tests/lab.hpp"
#include "plugins/tessvo/tests/snmp_records.hpp"

namespace plugins::tessvo {
namespace {

constexpr const char* kPassword = "pass-word-16chrs";

// Entry points looked up in the loaded library. Default member initialisers run in declaration
// order, so handle is set before the members under it.
struct Exports {
  void* handle = Loaded().handle;
  TESSVO_EXPORT(set_snmp, dll_setSNMP);
  TESSVO_EXPORT(get_snmp, dll_getSNMP);
  TESSVO_EXPORT(set_agent, dll_setSNMPAgent);
  TESSVO_EXPORT(get_agent, dll_getSNMPAgent);
};

// What the callbacks saw.
std::vector<std::string> texts;
// The callbacks have no context argument, so what they receive is kept at file level and outlives
// a single test.
std::vector<int> values;
int calls = 0;
// Assignment replaces the previous call's data, so after several calls only the last one can be
// inspected, while calls keeps counting. Building std::string copies the texts, which keeps them
// valid after the callback returns, and needs non-null pointers: an absent text has to arrive as
// "".
void OnSnmp(std::int32_t enable, const char* community, const char* contact, const char* location) {
  ++calls;
  values = {enable};
  texts = {community, contact, location};
}
// Numbers and texts are split but keep their argument order: version, then authentication and
// privacy mode of user 1, then of user 2. A record from AgentRecord(0, 3) therefore gives values
// {3, 1, 2, 0, 0}.
void OnAgent(std::uint16_t version, const char* c1, const char* c2, const char* contact, const char* location,
             const char* u1, const char* p1, std::uint8_t a1, std::uint8_t m1, const char* k1, const char* u2,
             const char* p2, std::uint8_t a2, std::uint8_t m2, const char* k2) {
  ++calls;
  values = {version, a1, m1, a2, m2};
  texts = {c1, c2, contact, location, u1, p1, k1, u2, p2, k2};
}
// Needed before a check that no callback came, because the callbacks only ever raise the counter.
void Forget() {
  calls = 0;
  texts.clear();
  values.clear();
}

class TessvoSnmp : public TessvoLab {
 protected:
  void SetUp() override {
    TessvoLab::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so the failure has to
    // be checked here before going on.
    if (HasFatalFailure()) return;
    ASSERT_NE(e.get_agent, nullptr);
    plugin().cleardevice();
    auto two = TableDevice("10.77.0.10", Row(2), 0x10, 0x02000000, 0, 0, 1);
    auto one = TableDevice("10.77.0.11", Row(1), 0x11, 0x02000000, 0, 0, 2);
    // This device and the next share Row(0) yet are expected at levels 0 and 3, so the row alone
    // does not settle the level.
    auto zero = TableDevice("10.77.0.12", Row(0), 0x12, 0x01000000, 0, 0, 3);
    auto three = TableDevice("10.77.0.13", Row(0), 0x13, 0x01200000, 0, 0, 4);
    // The loop goes through pointers to change the devices themselves. Start's list copies them,
    // so this has to come first.
    for (auto* d : {&two, &one, &zero, &three}) {
      d->user = "admin";
      d->password = kPassword;
      d->udp_body[40] = SnmpBody(1, "public", "ops", "hall-1");
    }
    Start({two, one, zero, three});
    const char* list[] = {"10.77.0.10", "10.77.0.11", "10.77.0.12", "10.77.0.13"};
    ASSERT_EQ(plugin().unicast_search_by_list(OnRecord, list, 4, 1, 300), 0);
    // The levels the cases rely on.
    auto found = Records();
    ASSERT_EQ(found.size(), 4u);
    const int levels[] = {2, 1, 0, 3};
    // Records are matched to levels by position, so they have to come back in the order of the
    // address list.
    for (std::size_t i = 0; i < 4; ++i) {
      std::string level = "<security_lvl><![CDATA[" + std::to_string(levels[i]) + "]]>";
      ASSERT_NE(found[i].record.find(level), std::string::npos) << found[i].record;
    }
    Forget();
  }
  // Sets what device i answers to a read of command 122: eight zero bytes, then the record. The
  // record is sent as given, so callers encrypt it with OnTheWire first.
  void AgentAnswer(std::size_t i, const Bytes& record) {
    Bytes body(8, 0);
    body.insert(body.end(), record.begin(), record.end());
    sim->Change(i, [&](plugins::testing::LegacyDevice& d) { d.udp_body[122] = body; });
  }
  // The data of TCP writes of `command` (for the 122 family, of sub-code 11).
  std::vector<Bytes> Writes(std::uint8_t command) {
    std::vector<Bytes> out;
    for (const auto& r : sim->requests()) {
      if (r.port != 4900 || r.bytes.empty() || r.bytes[0] != command) continue;
      if (command == 122) {
        // The length test guards bytes 8 and 10 as well as the cut at 12. With the 12-byte header
        // gone, index 0 of an entry is the record's first byte.
        if (r.bytes.size() < 12 || r.bytes[8] != 2 || r.bytes[10] != 11) continue;
        out.emplace_back(r.bytes.begin() + 12, r.bytes.end());
      } else {
        // Other commands keep their header, so callers search these entries for texts and do not
        // index them by record offset.
        out.push_back(r.bytes);
      }
    }
    return out;
  }
  // Compares the characters without a terminator. An empty text is found in every non-empty
  // buffer, so only real words prove something here.
  static bool Holds(const Bytes& b, const std::string& text) {
    return std::search(b.begin(), b.end(), text.begin(), text.end()) != b.end();
  }
  Exports e;
};

TEST_F(TessvoSnmp, SnmpRecordReadChangedAndWritten) {
  EXPECT_EQ(e.get_snmp(OnSnmp, "10.77.0.11", "001122AABB11", "admin", kPassword), 0);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(values, (std::vector<int>{1}));
  EXPECT_EQ(texts, (std::vector<std::string>{"public", "ops", "hall-1"}));

  // Enable 0 switches the agent on: the first field goes as 1.
  sim->ClearRequests();
  EXPECT_EQ(e.set_snmp("10.77.0.11", "001122AABB11", "admin", kPassword, 0, "fresh", "noc", "hall-2"), 0);
  auto sent = Writes(40);
  ASSERT_EQ(sent.size(), 1u);
  for (const char* t : {"fresh", "noc", "hall-2"}) EXPECT_TRUE(Holds(sent[0], t)) << t;
  // The record is read before it is written, so the community that was read must not travel along
  // with its replacement.
  EXPECT_FALSE(Holds(sent[0], "public"));

  // Texts that do not fit their 40-byte fields are refused before anything
  // is read or written.
  sim->ClearRequests();
  // Forty characters would fill the field and leave no room for a terminator, so 39 is the most
  // that can fit. The agent record differs: its 64-byte fields may be filled completely.
  const std::string long_text(40, 'x');
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(e.set_snmp("10.77.0.11", "001122AABB11", "admin", kPassword, 1, long_text.c_str(), "", ""), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "set SNMP error\n");
  EXPECT_TRUE(sim->requests().empty());
}

TEST_F(TessvoSnmp, FailedReadsWriteNothing) {
  // A level-1 device whose UDP reads all fail while its TCP logins and
  // writes work: the setters report the failed read and send no record of
  // zeros.
  sim->Change(1, [](plugins::testing::LegacyDevice& d) { d.status6 = true; });
  sim->ClearRequests();
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(e.set_snmp("10.77.0.11", "001122AABB11", "admin", kPassword, 0, "fresh", "noc", "hall"), 1);
  // The last argument selects the mode: 0 takes the fields from the caller, 1 keeps what was read
  // apart from the version. Both modes start from a read, so both must fail here.
  EXPECT_EQ(e.set_agent("10.77.0.11", "001122AABB11", "admin", kPassword, 3, "a", "b", "c", "d", "u1", "p1",
                        1, 1, "k1", "u2", "p2", 0, 0, "k2", 0),
            1);
  EXPECT_EQ(e.set_agent("10.77.0.11", "001122AABB11", "admin", kPassword, 3, "", "", "", "", "", "", 0, 0, "",
                        "", "", 0, 0, "", 1),
            1);
  // The getter of the SNMP record still calls back, with zeros.
  EXPECT_EQ(e.get_snmp(OnSnmp, "10.77.0.11", "001122AABB11", "admin", kPassword), 1);
  EXPECT_EQ(values, (std::vector<int>{0}));
  EXPECT_EQ(texts, (std::vector<std::string>{"", "", ""}));
  // The agent getter calls back only on success.
  Forget();
  EXPECT_EQ(e.get_agent(OnAgent, "10.77.0.11", "001122AABB11", "admin", kPassword), -1);
  EXPECT_EQ(calls, 0);
  std::string printed = ::testing::internal::GetCapturedStdout();
  for (const char* line : {"dsc_GetSNMP = ", "get snmp error\nset SNMP error\n",
                           "dsc_GetSNMPAgent = ", "get snmp agent error\nset SNMP agent error\n"})
    EXPECT_NE(printed.find(line), std::string::npos) << line << printed;
  EXPECT_TRUE(Writes(40).empty());
  EXPECT_TRUE(Writes(122).empty());
  EXPECT_EQ(printed.find(kPassword), std::string::npos);
  // The device's login and writes do work: a write that reads nothing
  // first goes through.
  auto lockout = Export<decltype(&dll_setAccountLockout)>(plugin().handle, "dll_setAccountLockout");
  ASSERT_NE(lockout, nullptr);
  EXPECT_EQ(lockout("10.77.0.11", "001122AABB11", "admin", kPassword, 1, 3, 60, 0, 0), 0);
}

TEST_F(TessvoSnmp, AgentRecordReadInClearAndWrittenBack) {
  AgentAnswer(1, OnTheWire(AgentRecord(0, 3)));
  EXPECT_EQ(e.get_agent(OnAgent, "10.77.0.11", "001122AABB11", "admin", kPassword), 0);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(values, (std::vector<int>{3, 1, 2, 0, 0}));
  // The second community fills its field with 64 characters and no terminator, so the reader has
  // to stop at the field's end and not run on into the next field.
  EXPECT_EQ(texts, (std::vector<std::string>{"public-ro", std::string(64, 'w'), "ops@example.net", "hall-7",
                                             "monitor", "auth-secret-1", "priv-secret-1", "second", "", ""}));

  // Every field from the host; the credential fields go encrypted.
  sim->ClearRequests();
  ::testing::internal::CaptureStdout();
  const std::string full(64, 'c');
  EXPECT_EQ(e.set_agent("10.77.0.11", "001122AABB11", "admin", kPassword, 2, full.c_str(), "", "noc",
                        "hall-9", "reader", "auth-secret-2", 2, 1, "priv-secret-2", "writer", "auth-secret-3",
                        1, 2, "priv-secret-3", 0),
            0);
  std::string printed = ::testing::internal::GetCapturedStdout();
  for (const char* secret : {"auth-secret", "priv-secret", kPassword})
    EXPECT_EQ(printed.find(secret), std::string::npos) << printed;
  auto sent = Writes(122);
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].size(), agent::kSize);
  EXPECT_FALSE(Holds(sent[0], "auth-secret"));
  // Decrypting the four credential fields lets every field be compared as plain text below.
  Bytes r = InClear(sent[0]);
  EXPECT_EQ(r[0], 1);  // level 1: the version is not 0
  EXPECT_EQ(agent::Version(r.data()), 2);
  EXPECT_EQ(agent::Text(r.data(), agent::kCommunity[0]), full);
  // The device answered with 64 characters in this field, so an empty argument has to clear it and
  // not mean "leave as is".
  EXPECT_EQ(agent::Text(r.data(), agent::kCommunity[1]), "");
  EXPECT_EQ(agent::Text(r.data(), agent::kContact), "noc");
  EXPECT_EQ(agent::Text(r.data(), agent::kLocation), "hall-9");
  EXPECT_EQ(agent::Text(r.data(), agent::kUser[0]), "reader");
  EXPECT_EQ(agent::Text(r.data(), agent::kPassword[0]), "auth-secret-2");
  EXPECT_EQ(agent::Text(r.data(), agent::kPrivacy[0]), "priv-secret-2");
  EXPECT_EQ(agent::Text(r.data(), agent::kUser[1]), "writer");
  EXPECT_EQ(agent::Text(r.data(), agent::kPassword[1]), "auth-secret-3");
  EXPECT_EQ(agent::Text(r.data(), agent::kPrivacy[1]), "priv-secret-3");
  EXPECT_EQ((std::vector<int>{r[agent::kAuthMode[0]], r[agent::kPrivMode[0]], r[agent::kAuthMode[1]],
                              r[agent::kPrivMode[1]]}),
            (std::vector<int>{2, 1, 1, 2}));

  // Keep: only the version changes; the rest goes back as read.
  sim->ClearRequests();
  // The "x" texts and the 9s are decoys: with the last argument 1, none of them may show up in the
  // record.
  EXPECT_EQ(e.set_agent("10.77.0.11", "001122AABB11", "admin", kPassword, 1, "x", "x", "x", "x", "x", "x", 9,
                        9, "x", "x", "x", 9, 9, "x", 1),
            0);
  sent = Writes(122);
  ASSERT_EQ(sent.size(), 1u);
  Bytes expected = AgentRecord(1, 1);
  EXPECT_EQ(InClear(sent[0]), expected);

  // A text over its 64-byte field: nothing written.
  sim->ClearRequests();
  // One character more than the 64 that were accepted above.
  const std::string over(65, 'o');
  EXPECT_EQ(e.set_agent("10.77.0.11", "001122AABB11", "admin", kPassword, 3, "", "", "", "", "", over.c_str(),
                        0, 0, "", "", "", 0, 0, "", 0),
            1);
  EXPECT_TRUE(Writes(122).empty());
}

TEST_F(TessvoSnmp, AgentFirstByteFollowsTheLevel) {
  struct Case {
    const char* what;
    std::size_t device;
    const char* ip;
    const char* mac;
    std::uint16_t version;
    std::uint8_t sent;
  };
  const Case cases[] = {
      {"level 2, version 0", 0, "10.77.0.10", "001122AABB10", 0, 0},
      {"level 2, version 3", 0, "10.77.0.10", "001122AABB10", 3, 1},
      {"level 1, version 0", 1, "10.77.0.11", "001122AABB11", 0, 0},
      {"level 0 keeps the byte read", 2, "10.77.0.12", "001122AABB12", 3, 5},
      {"level 0, version 0", 2, "10.77.0.12", "001122AABB12", 0, 5},
      {"level 3 keeps the byte read", 3, "10.77.0.13", "001122AABB13", 0, 5},
  };
  for (const Case& c : cases) {
    AgentAnswer(c.device, OnTheWire(AgentRecord(5, 2)));
    sim->ClearRequests();
    EXPECT_EQ(e.set_agent(c.ip, c.mac, "admin", kPassword, c.version, "", "", "", "", "", "", 0, 0, "", "",
                          "", 0, 0, "", 1),
              0)
        << c.what;
    auto sent = Writes(122);
    ASSERT_EQ(sent.size(), 1u) << c.what;
    // No decryption is needed, as the first byte and the version lie outside the credential
    // fields.
    EXPECT_EQ(sent[0][0], c.sent) << c.what;
    EXPECT_EQ(agent::Version(sent[0].data()), c.version) << c.what;
  }
  // A device that is not listed: -1 (flag 1), nothing sent.
  sim->ClearRequests();
  EXPECT_EQ(e.set_agent("10.77.0.99", "001122AABB99", "admin", kPassword, 3, "", "", "", "", "", "", 0, 0, "",
                        "", "", 0, 0, "", 1),
            1);
  EXPECT_TRUE(sim->requests().empty());
}

}  // namespace
}  // namespace plugins::tessvo
