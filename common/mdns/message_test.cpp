#include "common/mdns/message.hpp"

#include <gtest/gtest.h>

namespace common::mdns {
namespace {

Record Ptr() {
  Record r{.name = {"_zorv", "_tcp", "local"}, .type = kTypePTR, .rrclass = kClassIN, .ttl = 120};
  r.target = {"ABC 1234_00A1B2", "_zorv", "_tcp", "local"};
  return r;
}

TEST(Message, ResponseRoundTrip) {
  Record srv{.name = Ptr().target, .type = kTypeSRV, .rrclass = kClassIN, .ttl = 120};
  srv.port = 443;
  srv.target = {"dev1", "local"};
  Record txt{.name = Ptr().target, .type = kTypeTXT, .rrclass = kClassIN, .ttl = 120};
  txt.txt = {"mac=00:11:22:aa:bb:cc", "serial"};
  Record a{.name = {"dev1", "local"}, .type = kTypeA, .rrclass = kClassIN, .ttl = 120};
  a.address = {10, 1, 2, 3};
  auto bytes = BuildResponse({Ptr(), srv, txt, a});
  auto m = Parse(bytes);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->flags, 0x8400);
  ASSERT_EQ(m->records.size(), 4u);
  EXPECT_EQ(FormatName(m->records[0].target), "ABC\\ 1234_00A1B2._zorv._tcp.local");
  EXPECT_EQ(m->records[1].port, 443);
  EXPECT_EQ(m->records[2].txt, (std::vector<std::string>{"mac=00:11:22:aa:bb:cc", "serial"}));
  EXPECT_EQ(m->records[3].address, (std::array<uint8_t, 4>{10, 1, 2, 3}));
}

TEST(Message, CompressedNamesAndPointerLoops) {
  auto query = BuildQuery({"_zorv", "_tcp", "local"}, kTypePTR);
  ASSERT_TRUE(Parse(query));
  // Header with one answer whose name points at the question's name (offset 12).
  std::vector<uint8_t> bytes = {0, 0, 0x84, 0, 0, 1, 0, 1, 0, 0, 0, 0};
  for (uint8_t b : std::vector<uint8_t>(query.begin() + 12, query.end())) bytes.push_back(b);
  std::vector<uint8_t> answer = {0xC0, 12, 0, kTypeA, 0, 1, 0, 0, 0, 120, 0, 4, 127, 0, 0, 1};
  bytes.insert(bytes.end(), answer.begin(), answer.end());
  auto m = Parse(bytes);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(FormatName(m->records[0].name), "_zorv._tcp.local");

  // A pointer to itself never ends: refused.
  std::vector<uint8_t> loop = {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0};
  EXPECT_FALSE(Parse(loop));
}

TEST(Message, TruncatedMessagesAreRefused) {
  Record txt{.name = {"x", "local"}, .type = kTypeTXT, .rrclass = kClassIN, .ttl = 1};
  txt.txt = {"a=b"};
  auto bytes = BuildResponse({Ptr(), txt});
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    EXPECT_FALSE(Parse(std::span<const uint8_t>(bytes.data(), cut))) << cut;
  }
  // A TXT string longer than its record.
  auto bad = BuildResponse({txt});
  bad[bad.size() - 4] = 9;
  EXPECT_FALSE(Parse(bad));
}

TEST(ParseName, LimitsOfLabelsAndNames) {
  EXPECT_EQ(ParseName("_zorv._tcp.local").value().size(), 3u);
  EXPECT_FALSE(ParseName("a..b"));
  EXPECT_FALSE(ParseName(std::string(64, 'a')));
  std::string longName;
  for (int i = 0; i < 10; ++i) longName += std::string(30, 'a') + ".";
  longName.pop_back();
  EXPECT_FALSE(ParseName(longName));
}

}  // namespace
}  // namespace common::mdns

namespace common::mdns {
namespace {

TEST(MdnsMessage, SectionsAndAaaaRoundTrip) {
  Record ptr{.name = {"_svc", "_tcp", "local"}, .type = kTypePTR, .rrclass = kClassIN, .ttl = 120};
  ptr.target = {"dev_1", "_svc", "_tcp", "local"};
  Record aaaa{.name = {"dev", "local"}, .type = kTypeAAAA, .rrclass = kClassIN, .ttl = 120};
  aaaa.address6[0] = 0xfe;
  aaaa.address6[15] = 1;
  aaaa.section = 2;
  auto bytes = BuildResponse({ptr, aaaa});
  EXPECT_EQ(bytes[7], 1);   // one answer
  EXPECT_EQ(bytes[11], 1);  // one additional
  auto m = Parse(bytes);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->records.size(), 2u);
  EXPECT_EQ(m->records[0].section, 0);
  EXPECT_EQ(m->records[1].section, 2);
  EXPECT_EQ(m->records[1].address6, aaaa.address6);
}

TEST(MdnsMessage, TolerantModeKeepsWhatCanBeRead) {
  Record a{.name = {"dev", "local"}, .type = kTypeA, .rrclass = kClassIN, .ttl = 120};
  a.address = {10, 0, 0, 1};
  auto bytes = BuildResponse({a, a});
  // Turn the second record into an AAAA record of four bytes.
  std::size_t second = bytes.size() - (4 + 2 + 2 + 4 + 2 + 11);
  bytes[second + 11 + 1] = kTypeAAAA;
  EXPECT_FALSE(Parse(bytes));
  auto tolerant = Parse(bytes, ParseMode::kTolerant);
  ASSERT_TRUE(tolerant);
  EXPECT_EQ(tolerant->records.size(), 1u);
  // A record cut short ends its section without refusing the message.
  auto cut = BuildResponse({a, a});
  cut.resize(cut.size() - 3);
  auto partial = Parse(cut, ParseMode::kTolerant);
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->records.size(), 1u);
}

// Once a record's bounds are lost, the bytes after its start belong to no
// known record: they must not be read as records of their own.
TEST(MdnsMessage, TolerantModeReadsNothingFromALostRecord) {
  Record a{.name = {"dev", "local"}, .type = kTypeA, .rrclass = kClassIN, .ttl = 120};
  a.address = {10, 0, 0, 1};
  auto inner = BuildResponse({a});
  std::vector<uint8_t> hidden(inner.begin() + 12, inner.end());  // the A record alone

  Record txt{.name = {"dev", "local"}, .type = kTypeTXT, .rrclass = kClassIN, .ttl = 120};
  txt.txt = {std::string(hidden.size() - 1, 'x')};
  auto bytes = BuildResponse({txt, txt});
  // The first TXT record's data becomes the A record, and its length runs
  // past the message.
  std::size_t data = 12 + 11 + 10;
  std::copy(hidden.begin(), hidden.end(), bytes.begin() + static_cast<std::ptrdiff_t>(data));
  bytes.resize(data + hidden.size());
  bytes[data - 2] = 0x7f;
  auto m = Parse(bytes, ParseMode::kTolerant);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->records.empty());
}

}  // namespace
}  // namespace common::mdns
