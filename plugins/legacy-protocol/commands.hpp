#pragma once
// The command tables. Each row is data: the code, how its request is laid
// out, the largest reply it accepts and which reply fields go where in the
// caller's output. One encoder builds every request from its row and one
// decoder copies every reply; only the commands with an algorithm of their
// own (login steps, password changes, masked texts, lists read page by
// page, file uploads) have a handler of their own.
#include <cstddef>
#include <cstdint>
#include <span>

#include "plugins/legacy-protocol/codes.hpp"
#include "plugins/legacy-protocol/device.hpp"
#include "plugins/legacy-protocol/socket_set.hpp"
#include "plugins/platform/sockets.hpp"

namespace plugins::legacy {

// The two scalar arguments of an operation, its input record and its output.
struct dsc_args {
  std::uint32_t first = 0;
  std::uint32_t second = 0;
  const void* input = nullptr;
  void* output = nullptr;
};

// How a reply field reaches the output.
enum class Copy : std::uint8_t {
  kRaw,         // the bytes as they are
  kText,        // a text of at most `width` characters, then the terminator
  kNonZero16,   // a u32 of 1 when the u16 is not 0, else 0
  kBe32,        // a big-endian u32 as a host number
  kSignExtend,  // per-port entries of one byte, each widened to a signed 32-bit value
};
struct Field {
  std::uint16_t from;   // reply offset
  std::uint16_t width;  // reply bytes
  std::uint16_t to;     // output offset
  Copy kind = Copy::kRaw;
};

// Main-set UDP requests: the 20-byte header, then the row's tail.
enum class Tail : std::uint8_t {
  kNone,
  kArg16,    // the first argument as u16 at 20
  kArgBe16,  // the first argument as big-endian u16 at 20
  kPort,     // the port at 20; with 22 bytes or more the second argument at 21
};

inline constexpr std::size_t kMaxFields = 6;
inline constexpr std::size_t kMaxPortEntries = 16;

struct UdpSpec {
  std::uint16_t request_size = 20;
  Tail tail = Tail::kNone;
  std::uint16_t limit = 0;
  bool on_failure = false;  // the output receives the (zero-filled) reply also on failure
  std::uint8_t field_count = 0;
  Field fields[kMaxFields] = {};
  // Per-port entries: the count at 21, entries from 24 of `entry` bytes of
  // which `take` are copied, each to an output place of `entry` bytes (of
  // four bytes for kSignExtend).
  std::uint16_t entry = 0;
  std::uint16_t take = 0;
  Copy entry_kind = Copy::kRaw;
};

// Second-set UDP requests: the 26-byte common part (with the digest), then
// `data` bytes of the row's fields from the input's fields.
struct SecondSpec {
  std::uint16_t request_size = 26;
  std::uint16_t data = 0;
  std::uint16_t limit = 18;
  std::uint16_t reply_from = 0;
  std::uint16_t reply_width = 0;  // 0: nothing returned
};

// What every second-set command gets as its input.
struct dsc_second_input {
  std::uint32_t device_number = 0;
  char password[17] = {};
  const void* fields = nullptr;  // the row's own fields
};

struct UdpCall;
struct UdpRow {
  int code;
  int (*handler)(const UdpCall& call);
  const UdpSpec* spec = nullptr;
  const SecondSpec* second = nullptr;
  std::uint16_t limit = 0;  // reply limit of the rows with handlers of their own
};

struct UdpCall {
  const dsc_socket_set& set;
  std::uint32_t address;
  dsc_device& device;
  const dsc_args& args;
  const dsc_timing& timing;
  const UdpRow* row = nullptr;
};

// Main TCP requests: a frame of `size` bytes whose body is filled from the
// operation's arguments and input.
enum class Source : std::uint8_t {
  kFirst,      // the first argument, `width` bytes little-endian
  kSecond,     // the second argument
  kInput,      // `width` bytes of the input from `from`
  kInputText,  // the input's text at `from`, at most `limit` characters, zero-padded to `width`
};
struct Put {
  std::uint16_t at;
  std::uint16_t width;
  Source source;
  std::uint16_t from = 0;
  std::uint16_t limit = 0;
};
inline constexpr std::size_t kMaxPuts = 12;
struct TcpSpec {
  std::uint16_t size = 4;
  std::uint8_t put_count = 0;
  Put puts[kMaxPuts] = {};
  std::uint16_t reply = 4;  // expected reply size
  std::uint8_t field_count = 0;
  Field fields[2] = {};
};

struct TcpCall;
struct TcpRow {
  int code;
  int (*handler)(const TcpCall& call);
  const TcpSpec* spec = nullptr;
};
struct TcpCall {
  platform::Socket socket;
  const dsc_args& args;
  const dsc_timing& timing;
  const TcpRow* row = nullptr;
  // Clients of the same family differ here: the code a failed 122 write of
  // class 2 gives, and the commands whose reply status 0 also means success
  // (null: the legacy client's own).
  int family_failure = kTransportFamilyPartial;
  bool (*zero_ok)(std::uint8_t command) = nullptr;
};

std::span<const UdpRow> UdpTable();
std::span<const TcpRow> TcpTable();
const UdpRow* FindUdpRow(int code);
const TcpRow* FindTcpRow(int code);

// The encoder and the decoder of the rows. The request is built into `out`
// (at least the row's size); the reply (`received` bytes of the zero-filled
// reply buffer of the row's limit) is copied into `output`.
std::size_t EncodeUdp(const UdpSpec& spec, std::uint8_t command, const dsc_device& device, const dsc_args& args,
                      std::uint8_t* out);
void DecodeUdp(const UdpSpec& spec, std::span<const std::uint8_t> reply, const dsc_args& args, void* output);
void EncodeTcp(const TcpSpec& spec, std::uint8_t command, const dsc_args& args, std::uint8_t* out);
void DecodeFields(std::span<const Field> fields, std::span<const std::uint8_t> reply, void* output);

// What a row does with a reply that passed the exchange's checks (the
// received bytes, cut to the row's limit): the output writes of every UDP
// row and of the TCP reads (0, 3, 97, 114, 116, 118, 120; one record each).
// The outputs must have the sizes the operations give them.
int DecodeUdpReply(int code, std::span<const std::uint8_t> received, dsc_device& device, const dsc_args& args);
int DecodeTcpReply(int code, std::span<const std::uint8_t> received, const dsc_args& args);

// --- Inputs and outputs of the commands with algorithms of their own. ---

// The 122 family. Reads: class, sub-code and the caller's two sizes; the
// outputs in order. Writes: class, sub-code and the data after the head.
struct dsc_family_request {
  std::uint16_t klass = 0;
  std::uint16_t sub = 0;
  std::uint16_t first_size = 0;   // c, or c1 of sub-code 4
  std::uint16_t second_size = 0;  // c2 of sub-code 4
  const std::uint8_t* data = nullptr;  // writes
  std::size_t data_size = 0;
};
struct dsc_family_outputs {
  void* first = nullptr;
  void* second = nullptr;
  void* third = nullptr;
  std::uint16_t* lengths = nullptr;  // sub-code 4: the two text lengths, when wanted
};
// Decodes a 122 reply of class 2 (read); 1, or 0 when a count or length
// exceeds what the caller allowed or what arrived (nothing copied then).
// With `count_when_refused` a list's count (and sub-code 4's lengths) are
// stored also when they exceed the caller's room, so the caller learns what
// the device holds; the items and texts are still not copied.
int DecodeFamily(const dsc_family_request& request, std::span<const std::uint8_t> reply,
                 const dsc_family_outputs& outputs, bool count_when_refused = false);
// Largest reply accepted for a 122 read.
std::size_t FamilyReplyLimit(const dsc_family_request& request);

// Password changes (T10, T17, U312).
struct dsc_password_change {
  const char* current = nullptr;
  const char* fresh = nullptr;
  std::uint32_t nonce = 0;
};

// Accessible-IP rows (T81, U81).
struct dsc_ip_row {
  std::uint32_t flag = 0;
  std::uint32_t address = 0;
  std::uint32_t mask = 0;
};
struct dsc_ip_filter_write {
  std::uint32_t flag = 0;     // byte 4
  std::uint32_t number = 0;   // entry number; 127 puts `extra` at 6
  std::uint16_t extra = 0;
  const dsc_ip_row* row = nullptr;
};
struct dsc_ip_filter_read {
  std::uint32_t* enable = nullptr;
  std::uint32_t* extra = nullptr;  // written when `mode` is 127
  std::uint32_t mode = 126;
  dsc_ip_row* rows = nullptr;      // 16 rows
};

// Masked texts: T96/T97 (mail login) and the PPP table T119/T120.
struct dsc_mail_login {
  char* user = nullptr;  // 16 bytes
  char* password = nullptr;  // 16 bytes
  const char* key = nullptr;
};
struct dsc_ppp_table {
  std::uint32_t count = 0;
  std::uint8_t* rows = nullptr;  // 16 rows of 32 bytes
  const char* key = nullptr;
};
// T113 to T116: accounts with masked texts.
struct dsc_masked_records {
  std::uint32_t number = 0;      // T113: the first byte; T114: the record number
  std::uint32_t count = 0;       // T115: n; T114/T116: the count read
  std::uint8_t* records = nullptr;  // T113/T114: 116-byte records; T115/T116: 16 entries of 40 bytes
  std::size_t capacity = 0;      // records the caller's buffer holds
  const char* key = nullptr;
};
// T118: records of 40 bytes.
struct dsc_records {
  std::uint32_t number = 0;
  std::uint32_t count = 0;
  std::uint8_t* records = nullptr;
  std::size_t capacity = 0;
};

// Lists of 16-byte entries (U20, U29, U38): the count and the entries; U38
// allocates the entries with malloc for the caller, who frees them.
struct dsc_list_output {
  std::uint32_t count = 0;
  std::uint8_t* entries = nullptr;
};

// T4: the configuration image file.
struct dsc_file_upload {
  const char* path = nullptr;
};

// Second-set line settings (U318, U319).
inline constexpr std::uint8_t kSecondSpeedIndex[18] = {0, 1, 1, 1, 2, 3, 4, 5, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
inline constexpr std::uint32_t kSecondLineSpeed[15] = {50,   75,    150,   300,   600,    1200,   2400, 4800,
                                                       7200, 9600, 19200, 38400, 57600, 115200, 230400};
std::uint8_t SecondFormatByte(std::uint8_t format, std::uint8_t parity);
// -1 for a speed index outside the table.
int DecodeSecondLine(std::uint8_t index, std::uint8_t format_byte, std::uint32_t* speed, std::uint8_t* format,
                     std::uint8_t* parity);

}  // namespace plugins::legacy
