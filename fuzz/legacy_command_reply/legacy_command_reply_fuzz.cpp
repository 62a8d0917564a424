// Replies of the command tables, decoded into outputs of exactly the sizes
// the operations give them (so that a write past one is caught):
//   byte 0: 0 a UDP row (by index), 1 a TCP read, 2 the firmware head
//   byte 1: the row's index, or the TCP read (0, 3, 97, 114, 116, 118, 120)
//   byte 2: the first argument (port, wanted entries, row number)
//   bytes 3-6: class-2 sub-code of the 122 family and the caller's sizes c1, c2
//   the rest: the reply.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "plugins/legacy-protocol/commands.hpp"
#include "plugins/legacy-protocol/transfer.hpp"

namespace {

using namespace plugins::legacy;
using Buffer = std::vector<std::uint8_t>;

// Returns the furthest byte the row's fields or entries can reach, not the sum of their widths,
// since fields are placed by offset. A text field counts one byte beyond its width, so one at
// offset 8 with width 16 needs 25 bytes. Port 0 makes room for kMaxPortEntries entries, any other
// port for one.
std::size_t OutputSize(const UdpSpec& spec, std::uint32_t port) {
  std::size_t size = 0;
  for (std::size_t i = 0; i < spec.field_count; ++i) {
    const Field& f = spec.fields[i];
    size = std::max<std::size_t>(size, f.to + (f.kind == Copy::kText ? f.width + 1u : f.kind == Copy::kNonZero16 || f.kind == Copy::kBe32 ? 4u : f.width));
  }
  if (spec.entry) {
    const std::size_t place = spec.entry_kind == Copy::kSignExtend ? 4 : spec.entry;
    size = std::max(size, place * (port == 0 ? kMaxPortEntries : 1));
  }
  return size;
}

// Picks a row by index modulo the table size, so every index byte is valid, then gives the decoder
// the argument shape that row's code expects. Buffers come from the heap at the computed size,
// where a sanitizer can see a write past the end.
void Udp(std::size_t index, std::uint8_t first, const std::uint8_t* family, std::span<const std::uint8_t> reply) {
  const auto rows = UdpTable();
  const UdpRow& row = rows[index % rows.size()];
  dsc_device device;
  dsc_args args{first, 0, nullptr, nullptr};
  Buffer out, second, third, entries;
  dsc_list_output list;
  std::uint32_t enable = 0, extra = 0;
  dsc_ip_row rows16[16];
  dsc_ip_filter_read filter{&enable, &extra, 127, rows16};
  dsc_family_request request;
  dsc_family_outputs outputs;
  switch (row.code) {
    case 3:
      out.resize(515);
      break;
    case 20:
    case 29:
    case 38:
      entries.resize(std::size_t{first} * 16 + 1);
      list.entries = entries.data();
      args.output = &list;
      break;
    case 81:
      args.input = &filter;
      break;
    case 122: {
      request.klass = family[0] == 0xff ? 256 : 2;
      // The remainder keeps sub within 0 to 13; 0xff is taken out above as the class 256 request.
      // With family bytes 21 and 3, sub is 7 and s2 is 134 * 3 = 402.
      request.sub = request.klass == 256 ? 256 : family[0] % 14;
      request.first_size = family[1];
      request.second_size = family[2];
      const std::size_t c = request.first_size;
      std::size_t s1 = 2, s2 = 0;
      switch (request.sub) {
        case 4: s1 = c; s2 = request.second_size; break;
        case 5: case 10: case 12: s2 = 2 * c; break;
        case 6: s2 = 4; break;
        case 7: s2 = 134 * c; break;
        case 8: s2 = 194 * c; break;
        case 11: s1 = 648; break;
        case 13: s2 = 4 * c; break;
        case 256: s1 = 4; break;
        default: break;
      }
      // The added byte keeps both vectors non-empty when a size is 0, so data() still points at
      // storage.
      out.resize(s1 + 1);
      second.resize(s2 + 1);
      third.resize(4);
      outputs = {out.data(), second.data(), third.data()};
      args.input = &request;
      args.output = &outputs;
      break;
    }
    case 257:
      out.resize(80);
      break;
    case 319:
      out.resize(6);
      break;
    case 368:
      out.resize(94 * std::min<std::size_t>(first, 4) + 1);
      break;
    default:
      if (row.spec) out.resize(OutputSize(*row.spec, first) + 1);
      // This runs after the spec's resize, so a row with both takes its size from second.
      if (row.second) out.resize(row.second->reply_width + 1u);
      break;
  }
  // The list and family cases have already set their own output structure, which must not be
  // replaced by the raw buffer.
  if (!args.output && !out.empty()) args.output = out.data();
  (void)DecodeUdpReply(row.code, reply, device, args);
  // A pointer that differs from the vector's was put there by the decoder and is released here;
  // the vector's own storage must never reach free.
  if (list.entries != entries.data() && !entries.empty()) std::free(list.entries);
}

void Tcp(std::uint8_t which, std::span<const std::uint8_t> reply) {
  static constexpr int kCodes[] = {0, 3, 97, 114, 116, 118, 120};
  const int code = kCodes[which % std::size(kCodes)];
  auto user = std::make_unique<char[]>(16), password = std::make_unique<char[]>(16);
  // The sizes follow the record counts passed below: code 116 gets 16 records of 40 bytes, 640 in
  // all, while 114 and 118 get a single record.
  Buffer value(4), records(code == 114 ? 116 : code == 116 ? 16 * 40 : code == 118 ? 40 : 512);
  dsc_mail_login mail{user.get(), password.get(), "key"};
  dsc_masked_records masked{0, 0, records.data(), code == 116 ? 16u : 1u, "key"};
  dsc_records plain{0, 0, records.data(), 1};
  dsc_ppp_table ppp{0, records.data(), "key"};
  dsc_args args;
  switch (code) {
    case 0:
    case 3:
      args.output = value.data();
      break;
    case 97:
      args.input = &mail;
      break;
    case 114:
    case 116:
      args.input = &masked;
      break;
    case 118:
      args.input = &plain;
      break;
    default:
      args.input = &ppp;
      break;
  }
  (void)DecodeTcpReply(code, reply, args);
}

}  // namespace

// Seven header bytes must be present before any is read; the reply after them may be empty.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 7) return 0;
  std::span<const std::uint8_t> reply(data + 7, size - 7);
  switch (data[0] % 3) {
    case 0:
      Udp(data[1], data[2], data + 3, reply);
      break;
    case 1:
      Tcp(data[1], reply);
      break;
    default: {
      FirmwarePart parts[2];
      std::uint64_t file_size = 0;
      // Copies bytes 1 to 6 over a zeroed value, so on a little-endian machine the file size stays
      // below 2^48.
      std::memcpy(&file_size, data + 1, 6);
      (void)ParseFirmwareHead(reply, file_size, parts);
      break;
    }
  }
  return 0;
}
