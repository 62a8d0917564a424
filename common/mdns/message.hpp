#pragma once

// DNS messages (RFC 1035) as mDNS (RFC 6762) uses them: building a question
// and reading the records of an answer. The reader never reads past the
// buffer, follows at most a bounded number of compression pointers and
// refuses malformed messages as a whole.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace common::mdns {

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypePTR = 12;
inline constexpr uint16_t kTypeTXT = 16;
inline constexpr uint16_t kTypeSRV = 33;
inline constexpr uint16_t kTypeAAAA = 28;
inline constexpr uint16_t kClassIN = 1;

// A domain name as its labels (raw bytes, no escaping), e.g. {"_zorv", "_tcp", "local"}.
using Name = std::vector<std::string>;

struct Record {
  Name name;
  uint16_t type = 0;
  uint16_t rrclass = 0;  // without the cache-flush bit
  uint32_t ttl = 0;
  // By type: PTR: target; SRV: priority, weight, port, target; A: address;
  // TXT: the strings.
  Name target;
  uint16_t priority = 0, weight = 0, port = 0;
  std::array<uint8_t, 4> address{};
  std::array<uint8_t, 16> address6{};  // AAAA
  std::vector<std::string> txt;
  // 0 answer, 1 authority, 2 additional. Responses are built with their
  // records ordered by section.
  uint8_t section = 0;
};

struct Message {
  uint16_t id = 0;
  uint16_t flags = 0;
  std::vector<Record> records;  // answers, authority and additional records
};

// One question of the type for the name, as a query (id 0, QU bit clear).
std::vector<uint8_t> BuildQuery(const Name& name, uint16_t type);
// A response carrying the records (for tests and responders).
std::vector<uint8_t> BuildResponse(const std::vector<Record>& records);

// Strict: a malformed record refuses the whole message. Tolerant: what can
// be read is kept; a record whose data does not fit its type is skipped, a
// record whose data runs past the message ends the reading, a record header
// that does not fit ends its section; only an unreadable header or question
// yields an error.
enum class ParseMode { kStrict, kTolerant };
std::expected<Message, std::string> Parse(std::span<const uint8_t> bytes, ParseMode mode = ParseMode::kStrict);

// "_zorv._tcp.local." to labels; labels longer than 63 bytes or names longer
// than 255 are refused.
std::expected<Name, std::string> ParseName(std::string_view dotted);
// Labels joined with "." in presentation form: "." and "\" inside a label and
// blanks escaped with "\".
std::string FormatName(const Name& name);
std::string FormatLabel(std::string_view label);

}  // namespace common::mdns
