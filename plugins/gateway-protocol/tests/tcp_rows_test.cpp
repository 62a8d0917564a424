// The gateway's own TCP rows against stand-in gateways: the accessible-IP
// list, masked records and tables, 40-byte records, the PPP table and the
// GSD file.
#include "plugins/gateway-protocol/tcp_rows.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "plugins/gateway-protocol/codes.hpp"
#include "plugins/gateway-protocol/login.hpp"
#include "plugins/gateway-protocol/tests/lab.hpp"
#include "plugins/gateway-protocol/transfers.hpp"
#include "plugins/gateway-protocol/writes.hpp"

namespace plugins::gateway {
namespace {

using Bytes = std::vector<std::uint8_t>;
using plugins::testing::GatewayDevice;

// The devices' mask, straight from OpenSSL: MD5 of the text's first `limit`
// characters and t little-endian, byte i XORed with pad[i mod 16].
void Unmask(std::uint8_t* field, std::size_t width, const std::string& text, std::size_t limit,
            std::uint32_t t) {
  // Only the first limit characters count: with 15, the text "mask-password-of-twenty" contributes
  // "mask-password-o". XOR undoes itself, so the same routine masks and unmasks.
  Bytes in(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(std::min(limit, text.size())));
  for (int i = 0; i < 4; ++i) in.push_back(static_cast<std::uint8_t>(t >> (8 * i)));
  std::uint8_t pad[16];
  unsigned int n = 0;
  EVP_Digest(in.data(), in.size(), pad, &n, EVP_md5(), nullptr);
  // The pad is 16 bytes long and starts over, so byte 16 of a 20-byte field uses pad[0] again.
  for (std::size_t i = 0; i < width; ++i) field[i] ^= pad[i % 16];
}

// Reads four bytes without a range check; the tests assert the frame's size first.
std::uint32_t Le32(const Bytes& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | b[at + 3] << 24);
}

// Stops at the first zero or at width, so a field filled to its last byte is read without running
// past it.
std::string TextAt(const std::uint8_t* p, std::size_t width) {
  return std::string(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), width));
}

// 23 characters, longer than the 15 and 16 that are hashed, so a wrong limit would give another
// pad.
const std::string kMaskText = "mask-password-of-twenty";

class GatewayTcpRows : public GatewayLab {
 protected:
  // (Re)starts the stand-in with `change` applied and logs in again.
  void Begin(const std::function<void(GatewayDevice&)>& change = {}) {
    auto g = Gateway("10.77.0.10", 1);
    g.password = "pw";
    g.mask_text = kMaskText;
    if (change) change(g);
    if (!sim) {
      Start({g});
      dsc_device d;
      d.apid = g.apid;
      d.hwid = g.hwid;
      std::memcpy(d.mac, g.mac.data(), 6);
      d.address = Ip("10.77.0.10");
      d.local_address = Ip("10.77.0.1");
      d.flags = kFlagDirected;
      ASSERT_EQ(dsc_Attach(&d, &session), kOk);
      ASSERT_EQ(dsc_SetTimeout(session, 300, 2), kOk);
    } else {
      sim.reset();
      sim = std::make_unique<plugins::testing::GatewaySimulator>(lab, std::vector{g});
      ASSERT_EQ(sim->error(), "");
    }
    ASSERT_EQ(dsc_Login(session, "pw"), kOk);
  }
  std::vector<Bytes> Tcp(std::uint8_t command) const {
    std::vector<Bytes> out;
    for (const auto& r : sim->requests()) {
      if (r.tcp && r.bytes[0] == command) out.push_back(r.bytes);
    }
    return out;
  }
  // The meaning of first and second depends on the row: for the record reads below they are an
  // index and the room in the output, counted in records.
  int Dispatch(int code, const void* input, void* output, std::uint32_t first = 0, std::uint32_t second = 0) {
    legacy::dsc_args args;
    args.input = input;
    args.output = output;
    args.first = first;
    args.second = second;
    return dsc_DispatchTcp(code, *AttachedSession(session), args);
  }
  int session = -1;
};

std::array<std::uint8_t, 116> Record(std::uint8_t tag, const std::string& secret) {
  std::array<std::uint8_t, 116> r{};
  // Bytes rise from tag, so a shifted or swapped byte shows up. Bytes 24 to 43 are then given over
  // to the secret.
  for (std::size_t i = 0; i < r.size(); ++i) r[i] = static_cast<std::uint8_t>(tag + i);
  std::memset(&r[24], 0, 20);
  // A secret of 20 or more characters fills the field and leaves no terminator.
  std::memcpy(&r[24], secret.data(), std::min<std::size_t>(20, secret.size()));
  return r;
}

TEST_F(GatewayTcpRows, AccessibleIpRowsThenTheClosingRow) {
  Begin();
  std::array<std::uint8_t, 16 * 12> rows{};
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<std::uint8_t>(i);
  // A null table is refused before any frame goes out.
  EXPECT_EQ(dsc_SetAccessibleIP(session, 1, nullptr), kBadArgument);
  EXPECT_TRUE(Tcp(81).empty());
  // Row index, value, mode code and row of every frame, in order.
  struct Frame {
    std::uint8_t index, value, mode;
    std::size_t row;
  };
  // In the extended cases each row goes out with value 1 and mode 2. The closing frame repeats row
  // 0 at index 0, with the call's second argument as its value and the third turned into a mode: 1
  // becomes 2, 0 becomes 1 and 7 becomes 0.
  struct Case {
    const char* what;
    std::function<int()> call;
    std::vector<Frame> frames;
  } cases[] = {
      {"list", [&] { return dsc_SetAccessibleIP(session, 1, rows.data()); }, {}},
      {"extended",
       [&] { return dsc_SetIPFilterWithPlus(session, 0, 1, rows.data(), 3); },
       {{0, 1, 2, 0}, {1, 1, 2, 1}, {2, 1, 2, 2}, {0, 0, 2, 0}}},
      {"extended off",
       [&] { return dsc_SetIPFilterWithPlus(session, 1, 0, rows.data(), 1); },
       {{0, 1, 2, 0}, {0, 1, 1, 0}}},
      {"extended other",
       [&] { return dsc_SetIPFilterWithPlus(session, 1, 7, rows.data(), 0); },
       {{0, 1, 0, 0}}},
  };
  // The plain list sends 16 rows in mode 0 and then the closing frame, 17 in all.
  for (std::uint8_t i = 0; i < 16; ++i) cases[0].frames.push_back({i, 1, 0, i});
  cases[0].frames.push_back({0, 1, 0, 0});
  for (const auto& c : cases) {
    Begin();
    EXPECT_EQ(c.call(), kOk) << c.what;
    auto sent = Tcp(81);
    ASSERT_EQ(sent.size(), c.frames.size()) << c.what;
    for (std::size_t k = 0; k < sent.size(); ++k) {
      const Frame& f = c.frames[k];
      // The length 16 covers the four bytes from the value on and the twelve of the row.
      Bytes expect{81, 1, 0, 16, f.value, f.index, f.mode, 0};
      expect.insert(expect.end(), rows.begin() + static_cast<std::ptrdiff_t>(12 * f.row),
                    rows.begin() + static_cast<std::ptrdiff_t>(12 * f.row + 12));
      EXPECT_EQ(sent[k], expect) << c.what << " frame " << k;
    }
  }
}

TEST_F(GatewayTcpRows, AccessibleIpStopsAtTheFirstFailedRow) {
  std::array<std::uint8_t, 16 * 12> rows{};
  // fail_from counts frames from 1, so 17 lets the 16 rows pass and fails the closing one. The
  // status picks the result: 0 gives kFailed, 251 kBadArgument and 253 kTimeout. The frame that
  // failed is the last one sent.
  struct Case {
    std::uint8_t status;
    std::size_t fail_from;
    int result;
    std::size_t frames;
  } cases[] = {{0, 5, kFailed, 5}, {251, 1, kBadArgument, 1}, {253, 17, kTimeout, 17}};
  for (const auto& c : cases) {
    Begin([&](GatewayDevice& g) {
      g.fail_command = 81;
      g.fail_from = c.fail_from;
      g.refused_status = c.status;
    });
    EXPECT_EQ(dsc_SetAccessibleIP(session, 1, rows.data()), c.result) << int(c.status);
    EXPECT_EQ(Tcp(81).size(), c.frames) << int(c.status);
  }
  ASSERT_EQ(dsc_Logout(session), kOk);
  EXPECT_EQ(dsc_SetAccessibleIP(session, 1, rows.data()), kNotLoggedIn);
  EXPECT_EQ(dsc_SetIPFilterWithPlus(session, 1, 1, rows.data(), 2), kNotLoggedIn);
}

TEST_F(GatewayTcpRows, MaskedRecordWriteKeepsNineteenCharactersAndSkipsTwoBytes) {
  Begin();
  auto record = Record(3, "");
  const std::string secret = "a-secret-of-24-letters!!";
  // 24 letters into 20 bytes: the client has to cut the text itself, since the field has no end
  // mark.
  std::memcpy(&record[24], secret.data(), 20);  // a full field, no terminator
  dsc_masked_arg a;
  a.number = 7;
  a.key = kMaskText.c_str();
  ASSERT_EQ(Dispatch(113, &a, record.data()), kTransportOk);
  auto sent = Tcp(113);
  ASSERT_EQ(sent.size(), 1u);
  Bytes& r = sent[0];
  // 12 bytes of head, number and tick, then the 116-byte record. The length field leaves out its
  // own four bytes: 124.
  ASSERT_EQ(r.size(), 128u);
  EXPECT_EQ(Bytes(r.begin(), r.begin() + 8), (Bytes{113, 1, 0, 124, 7, 0, 0, 0}));
  // The secret never travels in clear.
  EXPECT_EQ(std::search(r.begin(), r.end(), secret.begin(), secret.begin() + 8), r.end());
  // The secret stands at 12 + 24 = 36, and the tick that went into the mask travels in clear at 8.
  Unmask(&r[36], 20, kMaskText, 15, Le32(r, 8));
  EXPECT_EQ(TextAt(&r[36], 20), secret.substr(0, 19));
  // Byte 19 of the field unmasks to zero: the text was cut to 19 characters before masking.
  EXPECT_EQ(r[55], 0);
  for (std::size_t i = 0; i < 116; ++i) {
    if (i >= 24 && i < 44) continue;
    // Bytes 62 and 63 go out as zero whatever the record holds; here they held 65 and 66.
    const std::uint8_t want = (i == 62 || i == 63) ? 0 : record[i];
    EXPECT_EQ(r[12 + i], want) << i;
  }
}

TEST_F(GatewayTcpRows, MaskedRecordsByIndexOrAll) {
  const auto one = Record(10, "first"), two = Record(20, "second-secret"), three = Record(30, "third");
  Begin([&](GatewayDevice& g) { g.records = {one, two, three}; });
  // A record read back also has bytes 62 and 63 zeroed, so the expected copies are treated the
  // same way.
  auto clear = [](std::array<std::uint8_t, 116> r) {
    r[62] = r[63] = 0;
    return r;
  };
  dsc_masked_arg a;
  a.key = kMaskText.c_str();
  std::array<std::array<std::uint8_t, 116>, 4> out{};
  for (auto& o : out) o.fill(0xee);
  // All records: indices 1, 2 and 3 into slots 0, 1 and 2.
  a.number = 0;
  // Number 0 asks for the whole set; the 4 is the room in out, counted in records.
  ASSERT_EQ(Dispatch(114, &a, out.data(), 0, 4), kTransportOk);
  auto sent = Tcp(114);
  ASSERT_EQ(sent.size(), 3u);
  for (std::uint8_t k = 0; k < 3; ++k)
    EXPECT_EQ(sent[k], (Bytes{114, 1, 0, 4, std::uint8_t(k + 1), 0, 0, 0}));
  EXPECT_EQ(out[0], clear(one));
  EXPECT_EQ(out[1], clear(two));
  EXPECT_EQ(out[2], clear(three));
  // The device has three records, so the fourth slot must stay untouched.
  EXPECT_EQ(out[3][0], 0xee);
  // One record.
  std::array<std::uint8_t, 116> single{};
  a.number = 2;
  // A single record is read without any room being given.
  ASSERT_EQ(Dispatch(114, &a, single.data()), kTransportOk);
  EXPECT_EQ(single, clear(two));
  EXPECT_EQ(Tcp(114).back()[4], 2);
  // More records than the caller has room for: refused, nothing written.
  for (auto& o : out) o.fill(0xee);
  a.number = 0;
  // Three records do not fit in two slots. This is noticed after the first reply and before
  // anything is copied.
  EXPECT_EQ(Dispatch(114, &a, out.data(), 0, 2), kTransportBadLayout);
  EXPECT_EQ(out[0][0], 0xee);
  // Three requests for the full read, one for the single record and one for the refused read.
  EXPECT_EQ(Tcp(114).size(), 5u);
  // A reply shorter than a record is not taken.
  Begin([&](GatewayDevice& g) {
    // The length field agrees with the 64 bytes sent, so the frame itself is in order and just too
    // small for a 116-byte record.
    g.tcp_reply[114] = {114, 1, 0, 60, 0, 0, 1, 0};
    g.tcp_reply[114].resize(64);
  });
  EXPECT_EQ(Dispatch(114, &a, out.data(), 0, 4), kTransportBadLayout);
  EXPECT_EQ(out[0][0], 0xee);
}

TEST_F(GatewayTcpRows, NameAndSecretTable) {
  Begin();
  // Two blocks of 16 fields, 20 bytes each: names from 0 and secrets from 320, so entry i has its
  // secret at 320 + 20 * i.
  std::array<std::uint8_t, 32 * 20> fields{};
  std::memcpy(&fields[0], "alice", 5);
  std::memcpy(&fields[20], "bob", 3);
  std::memcpy(&fields[40], "carol", 5);  // beyond n: not sent
  std::memset(&fields[320], 'x', 20);    // a secret filling its field
  std::memcpy(&fields[340], "pw-bob", 6);
  std::memcpy(&fields[360], "pw-carol", 8);
  dsc_masked_arg a;
  a.number = 2;
  a.key = kMaskText.c_str();
  ASSERT_EQ(Dispatch(115, &a, fields.data()), kTransportOk);
  auto sent = Tcp(115);
  ASSERT_EQ(sent.size(), 1u);
  Bytes& r = sent[0];
  // 12 bytes of head, count and tick, then the two blocks of 320.
  ASSERT_EQ(r.size(), 652u);
  EXPECT_EQ(r[4], 2);
  EXPECT_EQ(TextAt(&r[12], 20), "alice");
  EXPECT_EQ(TextAt(&r[32], 20), "bob");
  // Each secret is masked on its own, starting again at the first pad byte, with one tick for the
  // whole frame.
  Unmask(&r[332], 20, kMaskText, 15, Le32(r, 8));
  Unmask(&r[352], 20, kMaskText, 15, Le32(r, 8));
  EXPECT_EQ(TextAt(&r[332], 20), std::string(19, 'x'));
  EXPECT_EQ(TextAt(&r[352], 20), "pw-bob");
  // Entries 2 to 15 are zero.
  for (std::size_t i = 2; i < 16; ++i) {
    for (std::size_t b = 0; b < 20; ++b) {
      ASSERT_EQ(r[12 + 20 * i + b], 0) << i;
      // Unused secrets are left unmasked: a masked empty field would show pad bytes here.
      ASSERT_EQ(r[332 + 20 * i + b], 0) << i;
    }
  }
  // More than 16 entries cannot be sent.
  a.number = 17;
  // Refused before sending, so the count of frames stays at one.
  EXPECT_EQ(Dispatch(115, &a, fields.data()), kTransportFailed);
  EXPECT_EQ(Tcp(115).size(), 1u);
}

TEST_F(GatewayTcpRows, TablesReadBack) {
  Begin([](GatewayDevice& g) {
    g.accounts = {{"alice", "secret-a"}, {"bob", "secret-of-bob"}, {"carol", "c"}};
    g.ppp_users = {{"dial", "dial-secret"}, {"up", "0123456789abcdef"}};
  });
  std::array<std::uint8_t, 32 * 20> fields{};
  dsc_masked_arg a;
  a.key = kMaskText.c_str();
  ASSERT_EQ(Dispatch(116, &a, fields.data()), kTransportOk);
  // The argument works both ways: a write takes the number of entries from it, and a read stores
  // the number found.
  EXPECT_EQ(a.number, 3u);
  EXPECT_EQ(TextAt(&fields[0], 20), "alice");
  EXPECT_EQ(TextAt(&fields[40], 20), "carol");
  EXPECT_EQ(TextAt(&fields[320], 20), "secret-a");
  EXPECT_EQ(TextAt(&fields[340], 20), "secret-of-bob");
  EXPECT_EQ(TextAt(&fields[360], 20), "c");
  EXPECT_EQ(fields[60], 0);
  // The request is a bare head with length 0; the key is used on this side alone.
  EXPECT_EQ(Tcp(116)[0], (Bytes{116, 1, 0, 0}));

  // PPP rows are laid out differently: name and secret lie side by side, 16 bytes each, in rows of
  // 32.
  std::array<std::uint8_t, 16 * 32> rows{};
  dsc_masked_arg p;
  p.key = kMaskText.c_str();
  ASSERT_EQ(Dispatch(120, &p, rows.data()), kTransportOk);
  EXPECT_EQ(p.number, 2u);
  EXPECT_EQ(TextAt(&rows[0], 16), "dial");
  EXPECT_EQ(TextAt(&rows[16], 16), "dial-secret");
  EXPECT_EQ(TextAt(&rows[32], 16), "up");
  // A secret of 16 characters fills its field, so there is no terminator after it.
  EXPECT_EQ(TextAt(&rows[48], 16), "0123456789abcdef");
  EXPECT_EQ(Tcp(120)[0], (Bytes{120, 1, 0, 0}));
}

// Nothing may reach the caller until the whole reply has been checked, neither rows nor the count.
TEST_F(GatewayTcpRows, HostileTableRepliesWriteNothing) {
  auto reply = [](std::uint8_t command, std::size_t size, std::uint8_t count) {
    Bytes r(size, 0x41);
    r[0] = command;
    r[1] = 1;
    // The length is big-endian and leaves out the head: 400 bytes give 396, sent as 1 and 140.
    r[2] = static_cast<std::uint8_t>((size - 4) >> 8);
    r[3] = static_cast<std::uint8_t>(size - 4);
    r[4] = count;
    return r;
  };
  // A full reply is 12 + 640 = 652 bytes for 116 and 12 + 512 = 524 for 120. A count above 16, or
  // a reply too short for its rows, is kTransportBadLayout. One longer than the full size, or
  // bearing another command, is kTransportFailed. The 120 case is one byte short of three rows.
  struct Case {
    const char* what;
    std::uint8_t command;
    Bytes reply;
    int result;
  } cases[] = {
      {"116 count 17", 116, reply(116, 652, 17), kTransportBadLayout},
      {"116 rows cut", 116, reply(116, 400, 4), kTransportBadLayout},
      {"116 no tick", 116, reply(116, 8, 0), kTransportBadLayout},
      {"116 too long", 116, reply(116, 700, 1), kTransportFailed},
      {"120 count 17", 120, reply(120, 524, 17), kTransportBadLayout},
      {"120 rows cut", 120, reply(120, 12 + 32 * 3 - 1, 3), kTransportBadLayout},
      {"120 wrong command", 120, reply(119, 524, 1), kTransportFailed},
  };
  for (const auto& c : cases) {
    Begin([&](GatewayDevice& g) { g.tcp_reply[c.command] = c.reply; });
    std::array<std::uint8_t, 32 * 20> out;
    out.fill(0xee);
    dsc_masked_arg a;
    // A value no reply here contains, to show that the count is not stored early.
    a.number = 99;
    a.key = kMaskText.c_str();
    EXPECT_EQ(Dispatch(c.command, &a, out.data()), c.result) << c.what;
    EXPECT_EQ(a.number, 99u) << c.what;
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0xee; })) << c.what;
  }
}

TEST_F(GatewayTcpRows, FortyByteRecordsTakeTheirLayout) {
  std::array<std::uint8_t, 40> one{}, two{};
  for (std::size_t i = 0; i < 40; ++i) {
    one[i] = static_cast<std::uint8_t>(0x10 + i);
    two[i] = static_cast<std::uint8_t>(0x80 + i);
  }
  Begin([&](GatewayDevice& g) { g.records118 = {one, two}; });
  // Reply bytes 8, 9, 12-23 and 24-47 go to 0, 1, 4-15 and 16-39.
  auto expect = [](const std::array<std::uint8_t, 40>& wire) {
    // Wire bytes 2 and 3 are dropped and their places stay zero, which is why the copy is made in
    // pieces.
    std::array<std::uint8_t, 40> o{};
    o[0] = wire[0];
    o[1] = wire[1];
    std::memcpy(&o[4], &wire[4], 12);
    std::memcpy(&o[16], &wire[16], 24);
    return o;
  };
  std::array<std::array<std::uint8_t, 40>, 3> out;
  for (auto& o : out) o.fill(0xee);
  ASSERT_EQ(Dispatch(118, nullptr, out.data(), 0, 3), kTransportOk);
  EXPECT_EQ(out[0], expect(one));
  EXPECT_EQ(out[1], expect(two));
  EXPECT_EQ(out[2][0], 0xee);
  auto sent = Tcp(118);
  ASSERT_EQ(sent.size(), 2u);
  // Indices on the wire count from 1, so the second request asks for 2.
  EXPECT_EQ(sent[1], (Bytes{118, 1, 0, 4, 2, 0, 0, 0}));
  // A nonzero first reads that one record into the start of the output.
  ASSERT_EQ(Dispatch(118, nullptr, out[2].data(), 2), kTransportOk);
  EXPECT_EQ(out[2], expect(two));
  for (auto& o : out) o.fill(0xee);
  // Two records with room for one: nothing is copied, not even the first.
  EXPECT_EQ(Dispatch(118, nullptr, out.data(), 0, 1), kTransportBadLayout);
  EXPECT_EQ(out[0][0], 0xee);
}

TEST_F(GatewayTcpRows, GsdFileExport) {
  Bytes file(3000);
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<std::uint8_t>(i * 13);
  // The length field goes both ways: it holds the buffer's room before the call and the file's
  // size after a full export. On a failure or a query it keeps the room, 4096.
  struct Case {
    const char* what;
    std::function<void(GatewayDevice&)> device;
    std::uint32_t mode;
    std::uint32_t capacity;
    int result;
    std::uint32_t length;  // after the call
    bool data;             // the file arrived
  } cases[] = {
      {"file", [&](GatewayDevice& g) { g.gsd_file = file; }, 0, 4096, kOk, 3000, true},
      {"exact room", [&](GatewayDevice& g) { g.gsd_file = file; }, 0, 3000, kOk, 3000, true},
      {"query only", [&](GatewayDevice& g) { g.gsd_file = file; }, 1, 4096, kOk, 4096, false},
      {"too large",
       [&](GatewayDevice& g) {
         g.gsd_file = file;
         // The announced size decides: 5000 is over the 4096 of room, though the file itself would
         // fit.
         g.gsd_announce = 5000;
       },
       0, 4096, kFailed, 4096, false},
      {"no file",
       [&](GatewayDevice& g) {
         // This status alone means failure, even with a file present.
         g.gsd_status = 0xffffffffu;
         g.gsd_file = file;
       },
       0, 4096, kFailed, 4096, false},
      {"empty", [&](GatewayDevice&) {}, 0, 4096, kFailed, 4096, false},
      {"peer closes",
       [&](GatewayDevice& g) {
         g.gsd_file = file;
         // The connection ends after 1000 of the 3000 bytes.
         g.gsd_stop_after = 1000;
       },
       0, 4096, kSocketFailure, 4096, false},
      {"status 0",
       [&](GatewayDevice& g) {
         g.tcp_reply[92] = Bytes{92, 0, 0, 16};
         g.tcp_reply[92].resize(20);
       },
       0, 4096, kUnexpectedReply, 4096, false},
      {"short head",
       [&](GatewayDevice& g) {
         g.tcp_reply[92] = Bytes{92, 1, 0, 12};
         g.tcp_reply[92].resize(16);
       },
       0, 4096, kUnexpectedReply, 4096, false},
  };
  const std::string name(70, 'n');
  for (const auto& c : cases) {
    Begin([&](GatewayDevice& g) {
      // Set before the case's own change, so that a case can replace it.
      g.gsd_status = 0x01020304;
      c.device(g);
    });
    Bytes buffer(4096, 0xee);
    dsc_gsd_output out;
    out.length = c.capacity;
    out.buffer = buffer.data();
    EXPECT_EQ(dsc_ExportGsd(session, c.mode, 0x0a0b0c0d, name.c_str(), &out), c.result) << c.what;
    EXPECT_EQ(out.length, c.length) << c.what;
    // This compares the whole file, so false says that it did not arrive complete, not that the
    // buffer is untouched.
    EXPECT_EQ(std::equal(file.begin(), file.end(), buffer.begin()), c.data) << c.what;
    if (c.result == kOk) {
      EXPECT_EQ(out.status, 0x01020304u) << c.what;
    }
    auto sent = Tcp(92);
    ASSERT_EQ(sent.size(), 1u) << c.what;
    // The length 84 is 88 - 4. Class 1 stands at 8 and key 0x1001 at 10, both little-endian.
    Bytes head{92, 1, 0, 84, 1, 0, 0, 0, 1, 0, 0x01, 0x10};
    for (int i = 0; i < 4; ++i) head.push_back(static_cast<std::uint8_t>(c.mode >> (8 * i)));
    head.insert(head.end(), {0x0d, 0x0c, 0x0b, 0x0a});
    ASSERT_EQ(sent[0].size(), 88u) << c.what;
    EXPECT_EQ(Bytes(sent[0].begin(), sent[0].begin() + 20), head) << c.what;
    // The name keeps to its 64-byte field.
    EXPECT_EQ(std::string(sent[0].begin() + 20, sent[0].end()), std::string(64, 'n') + std::string(4, '\0'));
  }
  dsc_gsd_output out;
  EXPECT_EQ(dsc_ExportGsd(session, 0, 0, nullptr, &out), kBadArgument);
  EXPECT_EQ(dsc_ExportGsd(session, 0, 0, "", nullptr), kBadArgument);
  // Room is claimed but no buffer is given, which is refused before sending.
  out.length = 10;
  EXPECT_EQ(dsc_ExportGsd(session, 0, 0, "", &out), kBadArgument);
  EXPECT_EQ(Tcp(92).size(), 1u);
  ASSERT_EQ(dsc_Logout(session), kOk);
  EXPECT_EQ(dsc_ExportGsd(session, 0, 0, "", &out), kNotLoggedIn);
}

TEST_F(GatewayTcpRows, SharedRowsOnlyTheDispatcherReaches) {
  Begin();
  // Code, request size and the port byte at 4 (argument A = 3).
  struct Case {
    int code;
    std::size_t size;
  } cases[] = {{9, 5},   {14, 4},  {37, 52}, {41, 368}, {49, 8},  {50, 6},  {52, 6},   {55, 24}, {64, 192},
               {65, 8},  {66, 12}, {68, 12}, {69, 12},  {70, 6},  {71, 13}, {72, 176}, {73, 58}, {74, 52},
               {75, 48}, {76, 16}, {77, 20}, {78, 16},  {79, 20}, {83, 12}, {84, 4},   {85, 8},  {86, 8}};
  std::array<std::uint8_t, 400> input{};
  // 400 bytes are enough for the largest frame in the table, 368.
  input.fill(0x61);
  for (const auto& c : cases) {
    legacy::dsc_args args;
    args.first = 3;
    args.second = 4;
    args.input = input.data();
    EXPECT_EQ(dsc_DispatchTcp(c.code, *AttachedSession(session), args), kTransportOk) << c.code;
    auto sent = Tcp(static_cast<std::uint8_t>(c.code));
    ASSERT_EQ(sent.size(), 1u) << c.code;
    EXPECT_EQ(sent[0].size(), c.size) << c.code;
    EXPECT_EQ(sent[0][1], 1) << c.code;
    EXPECT_EQ(sent[0][2] << 8 | sent[0][3], static_cast<int>(c.size - 4)) << c.code;
    // A bare head of four bytes has no byte 4, and row 41 is left out of the check.
    if (c.size > 4 && c.code != 41) {
      EXPECT_EQ(sent[0][4], 3) << c.code;
    }
  }
  // The mail login travels with its password masked and comes back in clear.
  char user[16] = "mailer", password[16] = "mail-secret";
  legacy::dsc_mail_login login;
  login.user = user;
  login.password = password;
  login.key = kMaskText.c_str();
  legacy::dsc_args args;
  args.input = &login;
  EXPECT_EQ(dsc_DispatchTcp(96, *AttachedSession(session), args), kTransportOk);
  auto sent = Tcp(96);
  ASSERT_EQ(sent.size(), 1u);
  // A head of 4, the tick at 4, then user and password of 16 bytes each.
  ASSERT_EQ(sent[0].size(), 40u);
  EXPECT_EQ(TextAt(&sent[0][8], 16), "mailer");
  EXPECT_NE(TextAt(&sent[0][24], 16), "mail-secret");
  // This row hashes 16 characters of the key text, where the record and table rows take 15; the
  // pads differ.
  Unmask(&sent[0][24], 16, kMaskText, 16, Le32(sent[0], 4));
  EXPECT_EQ(TextAt(&sent[0][24], 16), "mail-secret");
  EXPECT_EQ(dsc_DispatchTcp(97, *AttachedSession(session), args), kTransportOk);
  EXPECT_EQ(Tcp(97).size(), 1u);
}

TEST_F(GatewayTcpRows, SharedTableRowsAndUnknownKeys) {
  Begin();
  // 117: index and a 40-byte record; 119: the PPP table through the shared
  // handler.
  std::array<std::uint8_t, 40> record{};
  record.fill(0x5a);
  legacy::dsc_args args;
  args.first = 3;
  args.input = record.data();
  EXPECT_EQ(dsc_DispatchTcp(117, *AttachedSession(session), args), kTransportOk);
  auto sent = Tcp(117);
  ASSERT_EQ(sent.size(), 1u);
  // 8 bytes up to the record, with the index at 4, and the 40 of the record.
  EXPECT_EQ(sent[0].size(), 48u);
  EXPECT_EQ(sent[0][4], 3);
  EXPECT_EQ(sent[0][8], 0x5a);
  std::array<std::uint8_t, 16 * 32> rows{};
  std::memcpy(&rows[0], "dial", 4);
  std::memcpy(&rows[16], "dial-secret", 11);
  legacy::dsc_ppp_table table;
  table.count = 1;
  table.rows = rows.data();
  table.key = kMaskText.c_str();
  // Clears the index and record of the call above, so that the table is the only argument.
  args = {};
  args.input = &table;
  EXPECT_EQ(dsc_DispatchTcp(119, *AttachedSession(session), args), kTransportOk);
  sent = Tcp(119);
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].size(), 524u);
  // Row 0 starts at 12 and its secret 16 bytes later.
  Unmask(&sent[0][28], 16, kMaskText, 15, Le32(sent[0], 8));
  EXPECT_EQ(TextAt(&sent[0][28], 16), "dial-secret");
  // Keys and classes in no row of 92 send nothing.
  for (auto [klass, k] : {std::pair<std::uint16_t, std::uint16_t>{1, 4113}, {2, 4097}, {1, 0}}) {
    // Key 4097 is the one dsc_ExportGsd sends with class 1; with class 2 it matches no row.
    dsc_key_record key;
    key.klass = klass;
    key.key = k;
    std::array<std::uint8_t, 64> out{};
    EXPECT_EQ(Dispatch(92, &key, out.data()), kTransportFailed) << k;
  }
  EXPECT_TRUE(Tcp(92).empty());
}

// A sub-command frame: head, sub-code, zeros, and `parts` at their offsets.
Bytes SubFrame(std::uint8_t command, std::uint32_t sub, std::size_t size,
               std::vector<std::pair<std::size_t, Bytes>> parts = {}) {
  // size is the whole frame, so the length field holds size - 4: 272 gives 268, sent as 1 and 12.
  // The caller must keep each part within size.
  Bytes f(size, 0);
  f[0] = command;
  f[1] = 1;
  f[2] = static_cast<std::uint8_t>((size - 4) >> 8);
  f[3] = static_cast<std::uint8_t>(size - 4);
  for (int i = 0; i < 4; ++i) f[4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(sub >> (8 * i));
  for (const auto& [at, bytes] : parts)
    std::copy(bytes.begin(), bytes.end(), f.begin() + static_cast<std::ptrdiff_t>(at));
  return f;
}

// Wraps past 255, so long blocks repeat after 256 bytes.
Bytes Counting(std::size_t n, std::uint8_t first) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(first + i);
  return b;
}

// Sub-command records hold their argument as a 64-bit number. What it points to has to live until
// the dispatch returns.
std::uint64_t Ptr(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

TEST_F(GatewayTcpRows, SubCommandWritesByTable) {
  Begin();
  const Bytes four = Counting(4, 1), eight = Counting(8, 0x10), twelve = Counting(12, 0x20),
              sixteen = Counting(16, 0x30);
  const Bytes big = Counting(264, 0), block800 = Counting(800, 7), items24 = Counting(24, 0x40),
              items16 = Counting(16, 0x60);
  const std::uint8_t type = 9, two = 2, byte_b = 0x77;
  // The count of 2 applies to items whose size the sub-code sets: 12 bytes each for 5, 4 for 6 and
  // 2 for 14, so one block serves three frames of different length.
  const dsc_block_args block90{eight.data(), &type, &two, items24.data()};
  // Here the items are 8 bytes for sub-code 37 and 2 for 43.
  const dsc_block_args block91{four.data(), &type, &two, items16.data()};
  const dsc_range_args range{eight.data(), &type, &two};
  // Items of sub-code 18 take 6 bytes each, so two make 12; sub-code 19 takes a block of 800.
  const dsc_list_args list{2, twelve.data()}, fixed{1, block800.data()};
  const std::uint32_t slot_value = 0xdeadbeef;
  const std::uint16_t slot_start = 3, slot_count = 2;
  // Slots are 12 bytes each from offset 16, so start 3 puts the items at 16 + 36 = 52. The frame
  // of 304 bytes has room for 24 slots.
  const dsc_slots_args slots{&slot_value, &slot_start, &slot_count, items24.data()};
  // value is a pointer for some sub-codes and the number itself for others, cut to the field's
  // width: 91/35 sends 0x1ff as 0xff. 90/1 takes three of the four bytes it points to, and 90/4
  // just the first.
  struct Case {
    std::uint8_t command;
    std::uint32_t sub;
    std::uint64_t value;
    const std::uint8_t* b;
    Bytes frame;
  } cases[] = {
      {90, 1, Ptr(four.data()), nullptr, SubFrame(90, 1, 12, {{8, {1, 2, 3}}})},
      {90, 2, Ptr(four.data()), nullptr, SubFrame(90, 2, 12, {{8, four}})},
      {90, 4, Ptr(four.data()), nullptr, SubFrame(90, 4, 12, {{8, {1}}})},
      {90, 5, Ptr(&block90), nullptr, SubFrame(90, 5, 44, {{8, eight}, {16, {9, 2}}, {20, items24}})},
      {90, 6, Ptr(&block90), nullptr,
       SubFrame(90, 6, 28, {{8, eight}, {16, {9, 2}}, {20, Counting(8, 0x40)}})},
      {90, 7, Ptr(&range), nullptr, SubFrame(90, 7, 20, {{8, eight}, {16, {9, 2}}})},
      {90, 8, 0x11223344, nullptr, SubFrame(90, 8, 12, {{8, {0x44, 0x33, 0x22, 0x11}}})},
      {90, 9, 0, nullptr, SubFrame(90, 9, 8)},
      {90, 10, 0xbeef, nullptr, SubFrame(90, 10, 12, {{8, {0xef, 0xbe}}})},
      {90, 11, Ptr(sixteen.data()), nullptr, SubFrame(90, 11, 24, {{8, sixteen}})},
      {90, 13, Ptr(big.data()), nullptr, SubFrame(90, 13, 272, {{8, big}})},
      {90, 14, Ptr(&block90), nullptr,
       SubFrame(90, 14, 24, {{8, eight}, {16, {9, 2}}, {20, Counting(4, 0x40)}})},
      {90, 16, Ptr(eight.data()), &byte_b, SubFrame(90, 16, 44, {{8, {0x77}}, {12, eight}})},
      {90, 17, Ptr(twelve.data()), &byte_b, SubFrame(90, 17, 60, {{8, {0x77}}, {12, twelve}})},
      {90, 18, Ptr(&list), nullptr, SubFrame(90, 18, 22, {{8, {2, 0}}, {10, twelve}})},
      {90, 19, Ptr(&fixed), nullptr, SubFrame(90, 19, 810, {{8, {1, 0}}, {10, block800}})},
      {90, 20, 0x1234, nullptr, SubFrame(90, 20, 10, {{8, {0x34, 0x12}}})},
      {90, 21, Ptr(eight.data()), nullptr, SubFrame(90, 21, 16, {{8, eight}})},
      {91, 34, 0x01020304, nullptr, SubFrame(91, 34, 12, {{8, {4, 3, 2, 1}}})},
      {91, 35, 0x1ff, nullptr, SubFrame(91, 35, 12, {{8, {0xff}}})},
      {91, 41, 0, nullptr, SubFrame(91, 41, 8)},
      {91, 37, Ptr(&block91), nullptr, SubFrame(91, 37, 32, {{8, four}, {12, {9, 2}}, {16, items16}})},
      {91, 43, Ptr(&block91), nullptr,
       SubFrame(91, 43, 20, {{8, four}, {12, {9, 2}}, {16, Counting(4, 0x60)}})},
      {95, 1, Ptr(four.data()), nullptr, SubFrame(95, 1, 12, {{8, {1}}})},
      {95, 2, Ptr(&slots), nullptr,
       SubFrame(95, 2, 304, {{8, {0xef, 0xbe, 0xad, 0xde}}, {12, {3, 0, 2, 0}}, {52, items24}})},
  };
  for (const auto& c : cases) {
    dsc_sub_record rec;
    rec.sub = c.sub;
    rec.value = c.value;
    // The second argument travels in the output pointer, although these rows read from it; hence
    // the cast.
    ASSERT_EQ(Dispatch(c.command, &rec, const_cast<std::uint8_t*>(c.b)), kTransportOk)
        << int(c.command) << "/" << c.sub;
    EXPECT_EQ(Tcp(c.command).back(), c.frame) << int(c.command) << "/" << c.sub;
  }
  // Sub-codes in no row, missing arguments and items beyond the table or
  // the frame send nothing.
  const std::uint16_t late = 23;
  // Two slots from 23 would need slot 24, one past the last.
  const dsc_slots_args outside{&slot_value, &late, &slot_count, items24.data()};
  // 11000 items of 6 bytes are 66000, more than a 16-bit length can hold.
  const dsc_list_args too_long{11000, twelve.data()};
  const std::size_t before = sim->requests().size();
  struct Refused {
    std::uint8_t command;
    std::uint32_t sub;
    std::uint64_t value;
  } refused[] = {{90, 0, 0},
                 {90, 22, 0},
                 {91, 33, 0},
                 {95, 3, 0},
                 {90, 1, 0},
                 {90, 16, Ptr(eight.data())},
                 {95, 2, Ptr(&outside)},
                 {90, 18, Ptr(&too_long)}};
  for (const auto& r : refused) {
    dsc_sub_record rec;
    rec.sub = r.sub;
    // 90/1 gets a null pointer here, and 90/16 a good first argument but no second one.
    rec.value = r.value;
    EXPECT_EQ(Dispatch(r.command, &rec, nullptr), kTransportFailed) << int(r.command) << "/" << r.sub;
  }
  // Counts requests of any kind, so a frame under another command would be noticed too.
  EXPECT_EQ(sim->requests().size(), before);
}

TEST_F(GatewayTcpRows, KeyedItemsOfCommand92) {
  Bytes b4112(17959), b8224(32010), b8225(246), b8226(13);
  for (Bytes* b : {&b4112, &b8224, &b8225, &b8226}) {
    // The size goes into the pattern, so the start of one body cannot pass for another.
    for (std::size_t i = 0; i < b->size(); ++i) (*b)[i] = static_cast<std::uint8_t>(i * 3 + b->size());
  }
  Begin([&](GatewayDevice& g) {
    g.keyed_body = {
        {4112, b4112}, {8224, b8224}, {8225, b8225}, {8226, Bytes(b8226.begin(), b8226.begin() + 9)}};
  });
  const std::uint8_t record4112[1] = {0x42};
  const std::uint8_t record8225[4] = {1, 2, 3, 4};
  // The fourth byte says how many bytes follow, so seven are sent here and four from the record
  // below, whose count is 0.
  const std::uint8_t record8226[4 + 3] = {7, 8, 9, 3, 0xa, 0xb, 0xc};
  const std::uint8_t empty8226[4] = {7, 8, 9, 0};
  struct Case {
    std::uint16_t key;
    const std::uint8_t* record;
    // The length byte in the request is 8 for the class and key part plus this tail.
    Bytes sent_tail;  // request bytes from 12
    Bytes expect;     // the output
  } cases[] = {
      {4112, record4112, {0x42}, b4112},       {8224, nullptr, {}, b8224},
      {8225, record8225, {1, 2, 3, 4}, b8225}, {8226, record8226, {7, 8, 9, 3, 0xa, 0xb, 0xc}, b8226},
      {8226, empty8226, {7, 8, 9, 0}, b8226},
  };
  // The 8226 reply has the shortest length field allowed: the rest is zero.
  std::fill(cases[3].expect.begin() + 9, cases[3].expect.end(), 0);
  // Both 8226 requests get the same nine-byte answer, so the same zeros follow it.
  cases[4].expect = cases[3].expect;
  for (const auto& c : cases) {
    dsc_key_record key;
    key.klass = 1;
    key.key = c.key;
    key.args = c.record;
    Bytes out(c.expect.size(), 0xee);
    ASSERT_EQ(Dispatch(92, &key, out.data()), kTransportOk) << c.key;
    EXPECT_EQ(out, c.expect) << c.key;
    Bytes head{92,
               1,
               0,
               static_cast<std::uint8_t>(8 + c.sent_tail.size()),
               1,
               0,
               0,
               0,
               1,
               0,
               static_cast<std::uint8_t>(c.key),
               static_cast<std::uint8_t>(c.key >> 8)};
    head.insert(head.end(), c.sent_tail.begin(), c.sent_tail.end());
    EXPECT_EQ(Tcp(92).back(), head) << c.key;
  }
  // A reply whose length field is below 9 fails the key.
  Begin([&](GatewayDevice& g) { g.keyed_body = {{8225, Bytes(8, 1)}}; });
  dsc_key_record key;
  key.klass = 1;
  key.key = 8225;
  key.args = record8225;
  Bytes out(246, 0xee);
  EXPECT_EQ(Dispatch(92, &key, out.data()), kTransportBadLayout);
  // The short reply is turned down before the output is written.
  EXPECT_EQ(out[0], 0xee);

  // 4096: the head, then the data as it is after a good answer.
  const std::uint32_t value = 5, length = 300;
  Bytes data(length);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
  // Value and length are passed by pointer and the name as text; they land at 12, 16 and 20 of the
  // head.
  const dsc_upload_request upload{&value, &length, "upload.bin"};
  key.key = 4096;
  key.args = &upload;
  // For key 4096 the output argument is the source: data is read from it and sent, not filled.
  EXPECT_EQ(Dispatch(92, &key, data.data()), kTransportOk);
  auto sent = Tcp(92);
  // The same 88 bytes as an export: 20 up to the name, its 64-byte field and four more.
  ASSERT_EQ(sent.back().size(), 88u);
  EXPECT_EQ(Le32(sent.back(), 12), 5u);
  EXPECT_EQ(Le32(sent.back(), 16), 300u);
  EXPECT_EQ(TextAt(&sent.back()[20], 64), "upload.bin");
  auto files = sim->files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].second, data);
  // A refused head sends no data.
  Begin([](GatewayDevice& g) { g.tcp_reply[92] = {92, 0, 0, 8, 1, 0, 0, 0, 1, 0, 0, 0x10}; });
  EXPECT_EQ(Dispatch(92, &key, data.data()), kTransportBadLayout);
  EXPECT_TRUE(sim->files().empty());
}

}  // namespace
}  // namespace plugins::gateway
