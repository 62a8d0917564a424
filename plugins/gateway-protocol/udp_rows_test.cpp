/*
 * Feeds canned replies to DecodeUdpSpecial, without a device, and checks the result codes and the
 * bytes that reach the outputs. Cases() lists the commands, sub-codes and keys to run; each entry
 * builds its argument records in a Fixture, which owns the memory behind every pointer until the
 * call returns. The first test crosses all cases with all replies and relies on a memory sanitizer
 * to notice stray accesses. The second uses plain assertions to pin down row counts for the list
 * commands.
 */
#include "plugins/gateway-protocol/udp_rows.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "plugins/gateway-protocol/codes.hpp"

namespace plugins::gateway {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Replies of every length that matters, filled with bytes that make counts
// and lengths as large as they go (0xff) or arbitrary (counting).
std::vector<Bytes> HostileReplies() {
  std::vector<Bytes> out;
  // The lengths from 19 to 32 go up by one byte, so that a reply also ends just before, at and
  // just after the places where fields (20) and list rows (24) begin.
  for (std::size_t n : {0, 1, 8, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 36, 40, 44, 100, 150, 216,
                        300, 516, 1036, 1048, 4120, 9000, 14396, 15000}) {
    Bytes ff(n, 0xff), counting(n);
    // The step 7 is odd, so all 256 byte values occur before the pattern repeats. The bytes at 20
    // and 21 are 143 and 150, for example.
    for (std::size_t i = 0; i < n; ++i) counting[i] = static_cast<std::uint8_t>(i * 7 + 3);
    out.push_back(ff);
    out.push_back(counting);
  }
  return out;
}

// Each case owns outputs of exactly the size its row names, so that the
// sanitizer sees any write past them; `args` is filled by `make`.
struct Fixture {
  // Each buffer is an allocation of its own, so a write one byte past it leaves the block instead
  // of landing in a neighbour. The blocks stay in place while this vector grows, which keeps the
  // pointers already handed out valid.
  std::vector<std::unique_ptr<Bytes>> buffers;
  std::uint8_t* Buffer(std::size_t n) {
    // The bytes start as zero. Records laid over a buffer by a cast run no constructor, so their
    // default member values do not apply.
    buffers.push_back(std::make_unique<Bytes>(n));
    return buffers.back()->data();
  }
};
struct Case {
  const char* name;
  std::uint16_t code;
  // Called again for each reply, so no run sees output left by an earlier one.
  std::function<dsc_udp_args(Fixture&)> make;
};

// Builds the input shared by 90, 91 and 95. A pointer argument travels as an integer in `value`,
// and what it points to must come from the same Fixture to outlive the call.
dsc_udp_args Sub(Fixture& f, std::uint32_t sub, std::uint64_t value, std::size_t out) {
  auto* record = reinterpret_cast<dsc_sub_record*>(f.Buffer(sizeof(dsc_sub_record)));
  record->sub = sub;
  record->value = value;
  return {.input = record, .output = f.Buffer(out)};
}

std::vector<Case> Cases() {
  std::vector<Case> cases = {
      {"identify", 1, [](Fixture& f) { return dsc_udp_args{.output = f.Buffer(sizeof(dsc_device))}; }},
      {"security", 3,
       [](Fixture& f) {
         auto* info = reinterpret_cast<dsc_security_info*>(f.Buffer(sizeof(dsc_security_info)));
         info->first = f.Buffer(kSecurityFirstRoom);
         info->second = f.Buffer(kSecuritySecondRoom);
         return dsc_udp_args{.output = info};
       }},
      {"access", 81,
       [](Fixture& f) {
         // The row number stays 0, which asks for all rows, so the output needs room for the full
         // kMaxPortRecords.
         auto* row = reinterpret_cast<std::uint32_t*>(f.Buffer(4));
         auto* in = reinterpret_cast<dsc_access_read*>(f.Buffer(sizeof(dsc_access_read)));
         *in = {row, reinterpret_cast<std::uint32_t*>(f.Buffer(4)), reinterpret_cast<std::uint32_t*>(f.Buffer(4))};
         return dsc_udp_args{.input = in, .output = f.Buffer(kMaxPortRecords * kAccessRowSize)};
       }},
  };
  for (std::uint16_t code : {20, 38, 29}) {
    for (std::uint32_t wanted : {0u, 5u, 300u}) {
      cases.push_back({"list", code, [wanted](Fixture& f) {
                         auto* list = reinterpret_cast<dsc_row_list*>(f.Buffer(sizeof(dsc_row_list)));
                         // With no rows wanted one byte is still allocated, because data() of an
                         // empty vector may be null and the case is meant to pass a real pointer.
                         list->rows = f.Buffer(kListRowSize * wanted + (wanted ? 0 : 1));
                         return dsc_udp_args{.first = wanted, .output = list};
                       }});
    }
  }
  // Sub-codes with the output sizes the table gives them.
  struct Plain {
    std::uint16_t code;
    std::uint32_t sub;
    std::size_t out;
  };
  // The first element names its type so that the braced list deduces as a list of Plain; the
  // others then convert to it.
  for (const Plain& p : {Plain{90, 2, 4}, {90, 3, 1}, {90, 4, 1}, {90, 7, 1016}, {90, 8, 4}, {90, 9, 4},
                         {90, 10, 2}, {90, 11, 16}, {90, 12, 4}, {90, 18, 120}, {90, 20, 2}, {90, 21, 8},
                         {91, 34, 4}, {91, 35, 1}, {91, 36, 1}, {91, 44, 1}, {91, 47, 4}, {91, 39, 1}, {91, 42, 4},
                         {91, 40, 4}, {91, 41, 4}, {95, 1, 4}}) {
    cases.push_back({"sub", p.code, [p](Fixture& f) { return Sub(f, p.sub, 0, p.out); }});
  }
  for (const Plain& p : {Plain{90, 13, 264}, {90, 15, 4}, {90, 16, 8}, {90, 17, 12}}) {
    cases.push_back({"sub with a byte", p.code, [p](Fixture& f) {
                       auto* byte = f.Buffer(1);
                       // The sub-code gets the address of a single zero byte, so reading more than
                       // one byte through it would leave the buffer.
                       return Sub(f, p.sub, reinterpret_cast<std::uintptr_t>(byte), p.out);
                     }});
  }
  cases.push_back({"selector", 90, [](Fixture& f) {
                     auto* select = f.Buffer(4);
                     // Setting all four bytes to 1 gives a value that does not depend on byte
                     // order.
                     std::memset(select, 1, 4);
                     return Sub(f, 1, reinterpret_cast<std::uintptr_t>(select), 16);
                   }});
  for (auto [sub, item, wide] : {std::tuple{5u, 12u, false}, {6u, 4u, false}, {14u, 2u, false}, {19u, 8u, true}}) {
    cases.push_back({"block 90", 90, [sub, item, wide](Fixture& f) {
                       auto* block = reinterpret_cast<dsc_block90*>(f.Buffer(sizeof(dsc_block90)));
                       auto* count = f.Buffer(1);
                       *count = 255;
                       *block = {f.Buffer(wide ? 20 : 8), f.Buffer(1), count};
                       // The output fits exactly the 255 items asked for, the most a one-byte
                       // count can express: 255 * 12 = 3060 bytes for sub-code 5.
                       return Sub(f, sub, reinterpret_cast<std::uintptr_t>(block), 255u * item);
                     }});
  }
  for (auto [sub, item] : {std::pair{37u, 8u}, {38u, 4u}, {43u, 2u}, {45u, 4u}, {46u, 4u}, {48u, 4u}}) {
    cases.push_back({"block 91", 91, [sub, item](Fixture& f) {
                       auto* block = reinterpret_cast<dsc_block91*>(f.Buffer(sizeof(dsc_block91)));
                       auto* count = f.Buffer(1);
                       *count = 255;
                       *block = {reinterpret_cast<std::uint32_t*>(f.Buffer(4)), f.Buffer(1), count};
                       // Sized as for the 90 blocks, with a 4-byte start: sub-code 37 gets 255 * 8
                       // = 2040 bytes.
                       return Sub(f, sub, reinterpret_cast<std::uintptr_t>(block), 255u * item);
                     }});
  }
  cases.push_back({"range 95", 95, [](Fixture& f) {
                     auto* range = reinterpret_cast<dsc_range95*>(f.Buffer(sizeof(dsc_range95)));
                     auto* count = reinterpret_cast<std::uint16_t*>(f.Buffer(2));
                     *count = kRange95Max;
                     *range = {reinterpret_cast<std::uint32_t*>(f.Buffer(4)),
                               reinterpret_cast<std::uint16_t*>(f.Buffer(2)), count};
                     // Asks for the full 24 items, so the output is 12 * 24 = 288 bytes.
                     return Sub(f, 2, reinterpret_cast<std::uintptr_t>(range), 12 * kRange95Max);
                   }});
  for (auto [key, out] : {std::pair{1, 16}, {16, 14376}, {32, 8841}, {33, 256}, {48, 65}}) {
    cases.push_back({"key 92", 92, [key, out](Fixture& f) {
                       auto* record = reinterpret_cast<dsc_key_record*>(f.Buffer(sizeof(dsc_key_record)));
                       // Marker and class have to be set by hand, since the zeroed buffer replaces
                       // the defaults of dsc_key_record.
                       record->marker = 1;
                       record->klass = 1;
                       record->key = static_cast<std::uint16_t>(key);
                       return dsc_udp_args{.input = record, .output = f.Buffer(static_cast<std::size_t>(out))};
                     }});
  }
  return cases;
}

// Hostile replies give result codes only: nothing is read past what arrived
// or written past the outputs (the sanitizer watches both).
TEST(GatewayUdpRowDecoding, HostileRepliesGiveCodesOnly) {
  const auto replies = HostileReplies();
  for (const auto& c : Cases()) {
    for (const auto& reply : replies) {
      Fixture f;
      dsc_udp_args args = c.make(f);
      int rc = DecodeUdpSpecial(c.code, reply, args);
      // kTransportSocket is not accepted: decoding a given reply opens no socket.
      EXPECT_TRUE(rc == kTransportOk || rc == kTransportFailed || rc == kTransportBadLayout ||
                  rc == kTransportRefused)
          << c.name << " " << c.code << " with " << reply.size() << " bytes: " << rc;
    }
  }
}

TEST(GatewayUdpRowDecoding, CountsStayWithinTheCallersRows) {
  // A count of 0xffff and a full reply: never more than the wanted rows,
  // nor more than arrived.
  Bytes reply(4120, 0xff);
  // One byte beyond the five rows keeps the value 0xee as a guard; it sits at index 80.
  Bytes rows(5 * kListRowSize + 1, 0xee);
  dsc_row_list list{0, rows.data()};
  ASSERT_EQ(DecodeUdpSpecial(20, reply, {.first = 5, .output = &list}), kTransportOk);
  // The reply has room for (4120 - 24) / 16 = 256 rows and claims 65535, so the caller's 5 is the
  // limit that decides.
  EXPECT_EQ(list.count, 5u);
  EXPECT_EQ(rows[5 * kListRowSize], 0xee);
  // This byte was 0xee before the call, so the 0 shows that it is cleared and not merely skipped.
  EXPECT_EQ(rows[15], 0);  // code 20 leaves each row's last byte out
  ASSERT_EQ(DecodeUdpSpecial(38, reply, {.first = 5, .output = &list}), kTransportOk);
  EXPECT_EQ(rows[15], 0xff);
  // Two whole rows and half of a third: 64 bytes in all. The partial row must not be counted.
  reply.resize(24 + 2 * 16 + 8);
  ASSERT_EQ(DecodeUdpSpecial(20, reply, {.first = 5, .output = &list}), kTransportOk);
  EXPECT_EQ(list.count, 2u);
  // Too short for a count: nothing is written.
  list.count = 9;
  EXPECT_EQ(DecodeUdpSpecial(20, Bytes(21, 0), {.first = 5, .output = &list}), kTransportBadLayout);
  EXPECT_EQ(list.count, 9u);
  // Codes served by the field table are not these rows.
  EXPECT_EQ(DecodeUdpSpecial(34, reply, {}), kTransportFailed);
}

}  // namespace
}  // namespace plugins::gateway
