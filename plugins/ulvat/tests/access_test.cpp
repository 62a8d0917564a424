// The accessible-IP list through the shared library against stand-in
// gateways: rows as they reach the device, texts as the host gets them.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "plugins/ulvat/tests/lab.hpp"

namespace plugins::ulvat {
namespace {

class UlvatAccessList : public UlvatLab {
 protected:
  // The device recorded with everything read (its security view too).
  void ListSearch(const char* address) {
    // A failed ASSERT in a void helper leaves the helper, not the test, so the test body goes on
    // even when the search did not succeed.
    const char* list[] = {address};
    ASSERT_EQ(ULVAT(dll_unicast_search_list)(nullptr, list, 1, 1, 200), 0);
  }

  // The 12-byte rows of the command 81 frames the gateway received.
  std::vector<std::vector<std::uint8_t>> AccessFrames() const {
    std::vector<std::vector<std::uint8_t>> rows;
    for (const auto& r : sim->requests()) {
      // Command 81 is also the code of the UDP reads, so r.tcp is what singles out the writes. A
      // row starts at byte 8 and takes 12 bytes, hence the minimum of 20. The closing frame passes
      // the same check and is returned as one more row.
      if (r.tcp && r.bytes.size() >= 20 && r.bytes[0] == 81) rows.emplace_back(r.bytes.begin() + 8, r.bytes.begin() + 20);
    }
    return rows;
  }
};

std::vector<std::uint8_t> Row(std::uint32_t enable, const char* address, const char* netmask, bool swapped) {
  std::uint32_t a = address ? inet_addr(address) : 0, m = netmask ? inet_addr(netmask) : 0;
  if (swapped) {
    a = __builtin_bswap32(a);
    m = __builtin_bswap32(m);
  }
  std::vector<std::uint8_t> row(12);
  std::memcpy(row.data(), &enable, 4);
  std::memcpy(row.data() + 4, &a, 4);
  std::memcpy(row.data() + 8, &m, 4);
  return row;
}

TEST_F(UlvatAccessList, LegacyWriteByViewAndFilterFlag) {
  struct Case {
    const char* view;  // the SecurityView line's value
    int extended;
    std::size_t frames;  // rows and the closing frame
    bool swapped;
  } cases[] = {
      {"VRK4180V1", 1, 25, true},    // view 3: 24 swapped rows
      {"VXY200", 0, 17, false},      // view 1: 16 rows as parsed
      {"VRK4180V1", 2, 17, true},    // the basic write: always 16 rows
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.view + std::to_string(c.extended));
    const std::string address = "10.77.0." + std::to_string(20 + n);
    auto g = Gateway(address.c_str(), static_cast<std::uint8_t>(++n));
    g.udp_body[3] = SecurityBody({}, std::string("SecurityView\t") + c.view + "\r\n");
    sim.reset();
    ASSERT_EQ(ULVAT(dll_reset_device_list)(), 0);
    Start({g});
    ListSearch(address.c_str());
    const std::string mac = MacText(g);
    EXPECT_EQ(ULVAT(dll_set_accessibleIP)("ip", mac.c_str(), "admin", "secret1", 1, c.extended, "1,NULL,0",
                                          "10.0.0.1,NULL,10.0.0.3", "255.0.0.0,NULL,255.255.255.0"),
              0);
    auto frames = AccessFrames();
    ASSERT_EQ(frames.size(), c.frames);
    EXPECT_EQ(frames[0], Row(1, "10.0.0.1", "255.0.0.0", c.swapped));
    EXPECT_EQ(frames[1], Row(0, nullptr, nullptr, false));
    EXPECT_EQ(frames[2], Row(0, "10.0.0.3", "255.255.255.0", c.swapped));
    // The bound i + 1 leaves the closing frame uncompared: of 25 frames the loop checks 3 to 23,
    // of 17 it checks 3 to 15.
    for (std::size_t i = 3; i + 1 < frames.size(); ++i) EXPECT_EQ(frames[i], Row(0, nullptr, nullptr, false)) << i;
  }
  // A device in neither list: nothing is sent.
  const std::size_t before = AccessFrames().size();
  EXPECT_EQ(ULVAT(dll_set_accessibleIP)("ip", "0090E8FFFFFF", "admin", "secret1", 1, 1, "1", "10.0.0.1", "255.0.0.0"),
            -1);
  EXPECT_EQ(AccessFrames().size(), before);
}

// What the read delivers: the five texts of one call.
std::vector<std::vector<std::string>> access_seen;
// The callback has no context argument, so the texts go to a global that the tests clear first.
// They are cut by the lengths passed along, not at a NUL.
void OnAccess(const char* a, int al, const char* b, int bl, const char* c, int cl, const char* d, int dl, const char* e,
              int el) {
  access_seen.push_back({std::string(a, static_cast<std::size_t>(al)), std::string(b, static_cast<std::size_t>(bl)),
                         std::string(c, static_cast<std::size_t>(cl)), std::string(d, static_cast<std::size_t>(dl)),
                         std::string(e, static_cast<std::size_t>(el))});
}

TEST_F(UlvatAccessList, LegacyReadGivesOneCommaPerRow) {
  access_seen.clear();
  auto g = Gateway("10.77.0.10", 1);  // view 3: 24 rows, swapped
  std::vector<std::uint8_t> body{0, 1, 1, 2};
  auto row = Row(1, "10.0.0.1", "255.255.255.0", true);
  body.insert(body.end(), row.begin(), row.end());
  g.udp_body[81] = body;
  Start({g});
  ListSearch("10.77.0.10");
  const std::string mac = MacText(g);
  EXPECT_EQ(ULVAT(dll_get_accessibleIP)(OnAccess, "ip", mac.c_str(), "admin", "secret1"), 0);
  ASSERT_EQ(access_seen.size(), 1u);
  std::string states, addresses, netmasks;
  for (int i = 0; i < 24; ++i) {
    states += "Enable,";
    addresses += "10.0.0.1,";
    netmasks += "255.255.255.0,";
  }
  EXPECT_EQ(access_seen[0], (std::vector<std::string>{"Enable", "Enable", states, addresses, netmasks}));
  // The device asked for each of the 24 rows, by number from 1.
  std::vector<int> asked;
  for (const auto& r : sim->requests()) {
    if (!r.tcp && r.bytes.size() > 20 && r.bytes[0] == 81) asked.push_back(r.bytes[20]);
  }
  ASSERT_EQ(asked.size(), 24u);
  EXPECT_EQ(asked.front(), 1);
  EXPECT_EQ(asked.back(), 24);
  // No login for the read.
  EXPECT_TRUE(TcpCodes().empty());

  // A device that stops answering: -1 and nothing delivered.
  sim.reset();
  g.udp_body.erase(81);
  // The simulator is built from g directly, without Start, and the library still knows the device
  // from the search above. The old one is reset first, since the assignment alone would construct
  // the new one while the old one still existed.
  sim = std::make_unique<plugins::testing::GatewaySimulator>(lab, std::vector{g});
  EXPECT_EQ(ULVAT(dll_get_accessibleIP)(OnAccess, "ip", mac.c_str(), "admin", "secret1"), -1);
  EXPECT_EQ(LastError(), "Timeout");
  EXPECT_EQ(access_seen.size(), 1u);
  // A device that answers rows 1 and 2 but not row 3: -1, nothing delivered,
  // no further row asked, and the next read of the device works again.
  sim.reset();
  g.udp_body.erase(81);
  // Replies by row number take the place of the single body, so a request for row 3 finds no
  // answer.
  g.udp_rows[81] = {{1, body}, {2, body}};
  sim = std::make_unique<plugins::testing::GatewaySimulator>(lab, std::vector{g});
  EXPECT_EQ(ULVAT(dll_get_accessibleIP)(OnAccess, "ip", mac.c_str(), "admin", "secret1"), -1);
  EXPECT_EQ(LastError(), "Timeout");
  EXPECT_EQ(access_seen.size(), 1u);
  asked.clear();
  for (const auto& r : sim->requests()) {
    if (!r.tcp && r.bytes.size() > 20 && r.bytes[0] == 81) asked.push_back(r.bytes[20]);
  }
  ASSERT_FALSE(asked.empty());
  // The highest number is compared and not the count, so a row that is asked more than once does
  // not matter.
  EXPECT_EQ(*std::max_element(asked.begin(), asked.end()), 3);
  sim.reset();
  g.udp_rows.erase(81);
  g.udp_body[81] = body;
  sim = std::make_unique<plugins::testing::GatewaySimulator>(lab, std::vector{g});
  EXPECT_EQ(ULVAT(dll_get_accessibleIP)(OnAccess, "ip", mac.c_str(), "admin", "secret1"), 0);
  EXPECT_EQ(access_seen.size(), 2u);
  // A device in neither list: -1, the text unchanged.
  EXPECT_EQ(ULVAT(dll_get_accessibleIP)(OnAccess, "ip", "0090E8FFFFFF", "admin", "secret1"), -1);
  // The text is still that of the timed-out read: neither the successful read in between nor this
  // refusal replaces it.
  EXPECT_EQ(LastError(), "Timeout");
}

TEST_F(UlvatAccessList, SecureWriteAndRead) {
  access_seen.clear();
  auto secure = FindSecure();
  secure->SetReply("DELETE", "/api/v2/sdsci/system/allow-list-table", {200, R"({"data":{}})", ""});
  secure->SetReply("POST", "/api/v2/sdsci/system/allow-list-table", {200, R"({"data":{}})", ""});
  secure->SetReply("GET", "/api/v2/sdsci/system/allow-list",
                   {200,
                    R"({"data":{"max_rule_count":16,"ip_list_enable":true,"ipv4_list":[)"
                    R"({"id":1,"accessible_ip_enable":true,"accessible_ip":"10.0.0.1","accessible_netmask":"255.0.0.0"},)"
                    R"({"id":2,"accessible_ip_enable":false,"accessible_ip":"10.0.0.3","accessible_netmask":"255.255.255.0"}],)"
                    R"("ipv6_list":[]}})",
                    ""});
  EXPECT_EQ(ULVAT(dll_set_accessibleIP)("ip", "0090E8000001", "admin", "moxa-Secret1", 1, 7, "1,NULL,0",
                                        "10.0.0.1,NULL,10.0.0.3", "255.0.0.0,NULL,255.255.255.0"),
            0)
      << LastError();
  std::string body;
  for (const auto& r : secure->Requests()) {
    if (r.method == "POST" && r.path.find("allow-list-table") != std::string::npos) body = r.body;
  }
  // Row 2 has no id and is not sent; rows 1 and 3 are.
  std::size_t rows = 0;
  // The closing quote in the search text matters. Without it the key accessible_ip_enable would
  // match too, and each row would count twice.
  for (std::size_t at = body.find("\"accessible_ip\""); at != std::string::npos;
       at = body.find("\"accessible_ip\"", at + 1)) {
    ++rows;
  }
  EXPECT_EQ(rows, 2u) << body;
  // Row 3 has the enable value 0 and is sent all the same. A row is left out for its NULL fields,
  // not for being switched off.
  EXPECT_NE(body.find("10.0.0.3"), std::string::npos) << body;

  // A write takes 32 rows, more than a read gives; the 33rd field is dropped.
  std::string on, hosts, masks;
  for (int n = 1; n <= 33; ++n) {
    on += "1,";
    hosts += "10.0.1." + std::to_string(n) + ",";
    masks += "255.0.0.0,";
  }
  // The POST of the first write is dropped here, so the rows counted below can only come from the
  // second.
  secure->ClearRequests();
  EXPECT_EQ(ULVAT(dll_set_accessibleIP)("ip", "0090E8000001", "admin", "moxa-Secret1", 1, 0, on.c_str(),
                                        hosts.c_str(), masks.c_str()),
            0)
      << LastError();
  body.clear();
  for (const auto& r : secure->Requests()) {
    if (r.method == "POST" && r.path.find("allow-list-table") != std::string::npos) body = r.body;
  }
  rows = 0;
  for (std::size_t at = body.find("\"accessible_ip\""); at != std::string::npos;
       at = body.find("\"accessible_ip\"", at + 1)) {
    ++rows;
  }
  EXPECT_EQ(rows, 32u) << body;
  EXPECT_NE(body.find("\"10.0.1.32\""), std::string::npos) << body;
  EXPECT_EQ(body.find("\"10.0.1.33\""), std::string::npos) << body;

  EXPECT_EQ(ULVAT(dll_get_accessibleIP)(OnAccess, "ip", "0090E8000001", "admin", "moxa-Secret1"), 0) << LastError();
  ASSERT_EQ(access_seen.size(), 1u);
  // The reply allows 16 rules and lists two, one of them off. The states are therefore one Enable
  // and 15 Disable, and each address text has 16 commas: two after addresses and 14 for the empty
  // rows.
  std::string states = "Enable,";
  for (int i = 1; i < 16; ++i) states += "Disable,";
  EXPECT_EQ(access_seen[0], (std::vector<std::string>{"Enable", "Ignore", states,
                                                      "10.0.0.1,10.0.0.3," + std::string(14, ','),
                                                      "255.0.0.0,255.255.255.0," + std::string(14, ',')}));
}

}  // namespace
}  // namespace plugins::ulvat
