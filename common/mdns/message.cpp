/*
 * Converts DNS messages between bytes and records, and names between dotted text and labels. The
 * builders append big-endian fields to a vector and write names uncompressed. Parse walks the
 * bytes with a bounds-checked Reader, follows compression pointers, and hands each record's data
 * to ReadData by type. Its strict mode rejects a message at the first fault, while the other mode
 * keeps the records that could be read.
 */
#include "common/mdns/message.hpp"

#include <algorithm>

namespace common::mdns {

namespace {

// Bounds the work on one name, so pointers that form a loop end in failure instead of running on.
constexpr size_t kMaxPointers = 32;
constexpr size_t kMaxRecords = 256;

// High byte first, as DNS requires: 0x8400 becomes 84 00.
void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v >> 16));
  Put16(out, static_cast<uint16_t>(v));
}
// Each label is a length byte and its text, and a zero byte ends the name, so "local" becomes 5,
// the five letters and 0. Labels must hold 1 to 63 bytes, as ParseName ensures: an empty one would
// end the name early, and a length with its top bits set would read as a pointer.
void PutName(std::vector<uint8_t>& out, const Name& name) {
  for (const auto& label : name) {
    out.push_back(static_cast<uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
  }
  out.push_back(0);
}

// Reads return false instead of passing the end of the bytes. Seek and At do no check, so their
// callers must have compared the position with Size first.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  bool U8(uint8_t& v) {
    if (pos_ + 1 > bytes_.size()) return false;
    v = bytes_[pos_++];
    return true;
  }
  bool U16(uint16_t& v) {
    if (pos_ + 2 > bytes_.size()) return false;
    v = static_cast<uint16_t>(bytes_[pos_] << 8 | bytes_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool U32(uint32_t& v) {
    uint16_t hi = 0, lo = 0;
    if (!U16(hi) || !U16(lo)) return false;
    v = static_cast<uint32_t>(hi) << 16 | lo;
    return true;
  }
  size_t Pos() const { return pos_; }
  void Seek(size_t pos) { pos_ = pos; }
  size_t Size() const { return bytes_.size(); }
  const uint8_t* At(size_t pos) const { return bytes_.data() + pos; }

  // A name at the current position, following compression pointers.
  bool ReadName(Name& name) {
    name.clear();
    size_t pos = pos_;
    // Set at the first pointer or, without one, at the closing zero, because the fields after a
    // name follow its first pointer and not the place it led to. On failure the reader's position
    // stays unchanged, but the name may hold some labels.
    size_t end = 0;  // where reading continues after the name
    bool jumped = false;
    size_t pointers = 0;
    size_t length = 0;
    while (true) {
      if (pos >= bytes_.size()) return false;
      uint8_t len = bytes_[pos];
      if ((len & 0xC0) == 0xC0) {
        if (pos + 2 > bytes_.size() || ++pointers > kMaxPointers) return false;
        // The low 6 bits and the next byte form an offset from the start of the message: C0 0C
        // gives 12, the first byte after the header.
        size_t target = static_cast<size_t>(len & 0x3F) << 8 | bytes_[pos + 1];
        if (!jumped) end = pos + 2;
        jumped = true;
        if (target >= bytes_.size()) return false;
        pos = target;
        continue;
      }
      // A length byte with just one of its top two bits set is neither a plain length nor a
      // pointer.
      if ((len & 0xC0) != 0) return false;
      if (len == 0) {
        if (!jumped) end = pos + 1;
        break;
      }
      if (pos + 1 + len > bytes_.size()) return false;
      // Counted across jumps, one length byte plus the text for each label, so pointers cannot
      // build a name beyond the limit.
      length += len + 1;
      if (length > 255) return false;
      name.emplace_back(reinterpret_cast<const char*>(bytes_.data() + pos + 1), len);
      pos += 1 + len;
    }
    pos_ = end;
    return true;
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

}  // namespace

std::vector<uint8_t> BuildQuery(const Name& name, uint16_t type) {
  std::vector<uint8_t> out;
  Put16(out, 0);  // id
  Put16(out, 0);  // flags: standard query
  Put16(out, 1);  // questions
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, 0);
  PutName(out, name);
  Put16(out, type);
  Put16(out, kClassIN);
  return out;
}

std::vector<uint8_t> BuildResponse(const std::vector<Record>& records) {
  std::vector<uint8_t> out;
  Put16(out, 0);
  Put16(out, 0x8400);  // response, authoritative
  Put16(out, 0);
  uint16_t counts[3] = {};
  // Sections above 2 count as additional records. The records are then written in the order given,
  // so the caller must list them by ascending section: sections 0, 2, 0 would give counts 2, 0, 1,
  // and a reader would place the second record among the answers.
  for (const auto& r : records) ++counts[std::min<uint8_t>(r.section, 2)];
  for (uint16_t count : counts) Put16(out, count);
  for (const auto& r : records) {
    PutName(out, r.name);
    Put16(out, r.type);
    Put16(out, r.rrclass);
    Put32(out, r.ttl);
    // Built apart because the length goes in front of the data and is known only once the data is
    // complete.
    std::vector<uint8_t> data;
    switch (r.type) {
      case kTypePTR:
        PutName(data, r.target);
        break;
      case kTypeSRV:
        Put16(data, r.priority);
        Put16(data, r.weight);
        Put16(data, r.port);
        PutName(data, r.target);
        break;
      case kTypeA:
        data.assign(r.address.begin(), r.address.end());
        break;
      case kTypeAAAA:
        data.assign(r.address6.begin(), r.address6.end());
        break;
      case kTypeTXT:
        for (const auto& s : r.txt) {
          // One length byte can describe at most 255 bytes, so a string of 300 is cut to its first
          // 255.
          data.push_back(static_cast<uint8_t>(std::min<size_t>(s.size(), 255)));
          data.insert(data.end(), s.begin(),
                      s.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(s.size(), 255)));
        }
        break;
      default:
        break;
    }
    Put16(out, static_cast<uint16_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
  }
  return out;
}

namespace {

// One record's data by type; false when it does not fit its type.
bool ReadData(Reader& r, Record& rec, size_t start, size_t end, uint16_t rdlength) {
  // Parse has already made sure that end lies within the message, which the unchecked At calls
  // depend on. A name is read against the whole message, since pointers lead outside the record,
  // so the position is compared with end afterwards.
  switch (rec.type) {
    case kTypePTR:
      return r.ReadName(rec.target) && r.Pos() <= end;
    case kTypeSRV:
      return r.U16(rec.priority) && r.U16(rec.weight) && r.U16(rec.port) && r.ReadName(rec.target) && r.Pos() <= end;
    case kTypeA:
      if (rdlength != 4) return false;
      for (size_t k = 0; k < 4; ++k) rec.address[k] = *r.At(start + k);
      return true;
    case kTypeAAAA:
      if (rdlength != 16) return false;
      for (size_t k = 0; k < 16; ++k) rec.address6[k] = *r.At(start + k);
      return true;
    case kTypeTXT: {
      // The bytes 03 61 62 63 00 give "abc" and an empty string; no data at all gives an empty
      // list.
      size_t pos = start;
      while (pos < end) {
        size_t len = *r.At(pos);
        if (pos + 1 + len > end) return false;
        rec.txt.emplace_back(reinterpret_cast<const char*>(r.At(pos + 1)), len);
        pos += 1 + len;
      }
      return true;
    }
    default:
      // Unknown types are kept, with their header fields but without their data.
      return true;
  }
}

}  // namespace

std::expected<Message, std::string> Parse(std::span<const uint8_t> bytes, ParseMode mode) {
  const bool strict = mode == ParseMode::kStrict;
  Reader r(bytes);
  Message m;
  uint16_t qd = 0, counts[3] = {};
  if (!r.U16(m.id) || !r.U16(m.flags) || !r.U16(qd) || !r.U16(counts[0]) || !r.U16(counts[1]) ||
      !r.U16(counts[2])) {
    return std::unexpected("short DNS header");
  }
  // Strict mode judges by the announced counts before reading any record; otherwise reading stops
  // once 256 records are kept.
  if (strict && static_cast<size_t>(counts[0]) + counts[1] + counts[2] > kMaxRecords) {
    return std::unexpected("too many DNS records");
  }
  for (uint16_t i = 0; i < qd; ++i) {
    Name name;
    uint16_t type = 0, cls = 0;
    // Fails in both modes, because without the end of the questions the start of the records is
    // unknown.
    if (!r.ReadName(name) || !r.U16(type) || !r.U16(cls)) return std::unexpected("malformed DNS question");
  }
  for (uint8_t section = 0; section < 3; ++section) {
    for (uint16_t i = 0; i < counts[section]; ++i) {
      if (m.records.size() >= kMaxRecords) return m;
      Record rec;
      rec.section = section;
      uint16_t cls = 0, rdlength = 0;
      if (!r.ReadName(rec.name) || !r.U16(rec.type) || !r.U16(cls) || !r.U32(rec.ttl) || !r.U16(rdlength)) {
        if (strict) return std::unexpected("malformed DNS record");
        break;
      }
      // mDNS uses the top bit of the class as a cache-flush mark, so 0x8001 is stored as class 1.
      rec.rrclass = cls & 0x7FFF;
      size_t start = r.Pos();
      size_t end = start + rdlength;
      if (end > r.Size()) {
        if (strict) return std::unexpected("DNS record data past the message");
        // Whatever follows lies inside this record's claimed data, so no
        // later record can be told apart from it.
        return m;
      }
      bool ok = ReadData(r, rec, start, end, rdlength);
      // Moves to the next record however much ReadData consumed, which is what allows a record
      // with bad data to be skipped on its own.
      r.Seek(end);
      if (!ok) {
        if (strict) return std::unexpected("malformed DNS record data");
        continue;
      }
      m.records.push_back(std::move(rec));
    }
  }
  return m;
}

// One trailing dot is accepted and empty text gives a name without labels, but "a..b" fails on its
// empty label. Backslashes are ordinary characters here, so a label with an escaped dot, as
// FormatLabel writes it, would be split at that dot.
std::expected<Name, std::string> ParseName(std::string_view dotted) {
  Name name;
  size_t total = 0;
  while (!dotted.empty()) {
    size_t dot = dotted.find('.');
    std::string_view label = dotted.substr(0, dot);
    if (label.empty() || label.size() > 63) return std::unexpected("invalid DNS name");
    total += label.size() + 1;
    if (total > 255) return std::unexpected("DNS name too long");
    name.emplace_back(label);
    if (dot == std::string_view::npos) break;
    dotted.remove_prefix(dot + 1);
  }
  return name;
}

// Escapes the dot, the backslash and the space, so a dot within a label can be told from one
// between labels. Other bytes pass through unchanged.
std::string FormatLabel(std::string_view label) {
  std::string out;
  for (char ch : label) {
    if (ch == '.' || ch == '\\' || ch == ' ') out.push_back('\\');
    out.push_back(ch);
  }
  return out;
}

// Writes no trailing dot, and a name without labels gives empty text.
std::string FormatName(const Name& name) {
  std::string out;
  for (const auto& label : name) {
    if (!out.empty()) out.push_back('.');
    out += FormatLabel(label);
  }
  return out;
}

}  // namespace common::mdns
