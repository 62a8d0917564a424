/*
 * Moves switch configurations over a logged-in connection: one path exports to a file, two others
 * send a full or a partial configuration to the switch. The device_ functions wrap the matching
 * cmd_ function in a temporary route and, for imports, read the file first; the cmd_ functions
 * check their input, log in and close the socket, while the exchange functions leave the socket
 * open for their caller. An import header starts zeroed, gets its opcode and length just before
 * login, and for a full import also the network values found in the text. Failures return a
 * negative number and leave their text in the module's last-error state.
 */
#include "plugins/switch-command/config.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "plugins/switch-command/routes.hpp"
#include "plugins/switch-command/session.hpp"
#include "plugins/switch-command/wire.hpp"

namespace plugins::zorv {

namespace pf = plugins::platform;

namespace {

// Searched for in the whole file, not just at its start; finding it selects the text branch of
// ClassifyConfig.
constexpr std::string_view kMarker = "[Kestrilan Server Configuration File]";

// Writes the low byte first whatever the host's byte order: 1000 (0x3E8) becomes E8 03 00 00.
void Le32(std::uint8_t* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The token after `key` at its first occurrence: optional "=" (equals form),
// whitespace (line ends included), then up to 127 non-space characters.
bool ReadToken(std::string_view text, std::string_view search, bool equals, std::string* token) {
  // The searches passed in begin with a line feed, so a key matches only at the start of a line,
  // and not on the very first line of the file.
  std::size_t at = text.find(search);
  if (at == std::string_view::npos) return false;
  std::size_t i = at + search.size();
  // Needed when the search text leaves the "=" out: for "\nAUTOIP" in "\nAUTOIP=1" the scan stands
  // on "=" here and the token becomes "1".
  if (equals && i < text.size() && text[i] == '=') ++i;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  std::size_t start = i;
  // A longer token is cut at 127 characters and a zero byte also ends it. A key with nothing but
  // whitespace behind it still counts as found, with an empty token.
  while (i < text.size() && i - start < 127 && text[i] != '\0' && !std::isspace(static_cast<unsigned char>(text[i])))
    ++i;
  *token = std::string(text.substr(start, i - start));
  return true;
}

// Maps a value that holds no address to 0 instead of parsing it: an empty token, one starting with
// "#", and, for the key stored at offset 17, one starting with "D".
std::uint32_t AddressValue(const std::string& token, bool dnsip) {
  if (token.empty() || token[0] == '#' || (dnsip && token[0] == 'D')) return 0;
  return ParseDotted(token.c_str());
}

// Records a failure without leaving the caller, so an exchange can carry on to its last reply. A
// later call replaces both the text and the code of an earlier one.
void Fail(int* result, const char* text, int code = -1) {
  set_cmd_last_error(text);
  *result = code;
}

int SendImport(const ImportHeader& header, const std::uint8_t* data, std::size_t length, const char* address,
               const char* user, const char* password, std::uint8_t code);

// Owns the socket for the whole exchange: a negative value from cmd_login is an error number and
// needs no close, otherwise the socket is closed whatever ImportExchange returns.
int SendImport(const ImportHeader& header, const std::uint8_t* data, std::size_t length, const char* address,
               const char* user, const char* password, std::uint8_t code) {
  pf::Socket s = cmd_login(user, password, address);
  if (s < 0) {
    set_login_error_text(static_cast<int>(s));
    return -1;
  }
  int result = ImportExchange(s, header, data, length, code);
  pf::CloseSocket(s);
  return result;
}

}  // namespace

// Sends the 29-byte header, waits for a two-byte go-ahead, uploads the data and reads a 32-byte
// final reply. Returns 0, -1, or -4 when the final reply does not come in time. The data must not
// be sent before the go-ahead, since the switch can refuse the import there.
int ImportExchange(pf::Socket s, const ImportHeader& header, const std::uint8_t* data, std::size_t length,
                   std::uint8_t code) {
  const Limits& limits = CurrentLimits();
  pf::Send(s, header.bytes);
  std::uint8_t first[2];
  int n = ReceiveReply(s, first, 2, limits.command_reply_ms);
  if (n < 0) {
    set_cmd_last_error("Import Command: Select to get response from device fail");
    return -1;
  }
  if (n != 2) {
    set_cmd_last_error("Import Command: Length of received data is wrong");
    return -1;
  }
  if (first[0] != code) {
    set_cmd_last_error("Import Command: OP code of received data is wrong");
    return -1;
  }
  // Only the high bit marks a refusal here; the final reply is stricter and needs a second byte of
  // exactly 0.
  if (first[1] & 0x80) {
    set_cmd_last_error("Import Command: Ret of received data is wrong");
    return -1;
  }
  int result = 0;
  // Bounds the upload as a whole by its length, on top of the limit passed for each chunk.
  const Deadline upload = TransferDeadline(length, limits.command_reply_ms);
  for (std::size_t sent = 0; sent < length;) {
    // 2500 bytes go out as 1024, 1024 and 452.
    std::size_t chunk = length - sent < 1024 ? length - sent : 1024;
    if (!SendWithin(s, std::span(data + sent, chunk), limits.command_reply_ms, upload)) {
      Fail(&result, "Write configuration to device fail");
      // Leaves the loop, not the function. The -1 already in result survives a good final reply,
      // since nothing below sets it back to 0.
      break;
    }
    sent += chunk;
  }
  // The switch answers after storing what it got, also after a failed send.
  Wait w = WaitReadable(s, limits.final_reply_ms);
  if (w == Wait::kFailed) {
    Fail(&result, "Import Command: Select last response from device fail");
    return result;
  }
  if (w == Wait::kTimedOut) {
    // A timeout has its own code, which also replaces the -1 of a failed upload.
    Fail(&result, "Import Command: Select last response from device timed out", -4);
    return result;
  }
  std::uint8_t last[32];
  Received r = ReceiveUpTo(s, last, limits.command_reply_ms, Deadline::After(limits.command_reply_ms));
  // The three checks run on whatever arrived, each guarded by the byte count, and the last one
  // that fails decides the text. A single byte with a wrong opcode therefore reports the opcode,
  // not the length.
  if (r.bytes != 32) Fail(&result, "Import Command: Length of last response is wrong");
  if (r.bytes >= 1 && last[0] != code) Fail(&result, "Import Command: OP code of last response is wrong");
  if (r.bytes >= 2 && last[1] != 0) Fail(&result, "Import Command: Ret of last response is wrong");
  return result;
}

namespace {

// Runs a command inside the temporary path to the switch.
template <typename F>
int OnDevice(const zorv_odsk_dev* dev, F&& command) {
  // The command runs even if the route could not be added, and the route is removed only if this
  // call added it.
  bool added = arp_route_add(dev->host, dev->mac, dev->ip) == 0;
  std::string address = Dotted(dev->ip);
  int result = command(address.c_str());
  if (added) arp_route_remove(dev->ip);
  return result;
}

}  // namespace

// A text configuration is judged by its keys, any other file by its first bytes or by the switch's
// model. The spelling of ModelName, with or without "=", decides how the other keys are searched.
// The header's network bytes change only in the text branch, and only when the model matches.
ConfigClass ClassifyConfig(std::span<const std::uint8_t> file, const char* model, ImportHeader* header) {
  std::string_view text(reinterpret_cast<const char*>(file.data()), file.size());
  if (text.find(kMarker) != std::string_view::npos) {
    bool equals = text.find("\nModelName=") != std::string_view::npos;
    std::string token;
    if (!ReadToken(text, equals ? "\nModelName=" : "\nModelName", false, &token)) return ConfigClass::kNoModel;
    // A configuration for another model is still accepted, but its network values are not read, so
    // bytes 5 to 28 stay zero. A null model compares as an empty name.
    if (token != std::string_view(model ? model : "")) return ConfigClass::kOk;
    struct Key {
      const char* equals_search;
      const char* space_search;
      int offset;
    };
    // AUTOIP is searched without "=" in both spellings.
    const Key keys[] = {{"\nIPAddress=", "\nIPAddress", 5}, {"\nNetmask=", "\nNetmask", 9},
                        {"\nGateway=", "\nGateway", 13},     {"\nDNSIP=", "\nDNSIP", 17},
                        {"\nDNSIP1=", "\nDNSIP1", 21},       {"\nAUTOIP", "\nAUTOIP", 25}};
    // One absent key does not stop the loop: the keys after it are still stored, and the result
    // tells the caller that the header is incomplete.
    bool missing = false;
    for (const Key& k : keys) {
      std::string search = equals ? k.equals_search : k.space_search;
      if (!ReadToken(text, search, equals && k.offset == 25, &token)) {
        missing = true;
        continue;
      }
      if (k.offset == 25) {
        Le32(header->bytes + 25, static_cast<std::uint32_t>(std::strtol(token.c_str(), nullptr, 10)));
      } else {
        // The address is copied in the byte order ParseDotted's value has in memory, unlike the
        // length and the AUTOIP number, which go through Le32. The key at offset 5 skips
        // AddressValue and is always parsed.
        std::uint32_t a = k.offset == 5 ? ParseDotted(token.c_str()) : AddressValue(token, k.offset == 17);
        std::memcpy(header->bytes + k.offset, &a, 4);
      }
    }
    return missing ? ConfigClass::kMissingNetwork : ConfigClass::kOk;
  }
  // The gzip signature with the deflate method; the size test comes first so that shorter files
  // are not read past their end.
  bool gzip = file.size() >= 3 && file[0] == 0x1f && file[1] == 0x8b && file[2] == 0x08;
  std::string_view m(model ? model : "");
  if (gzip || m.find("KL-") != std::string_view::npos || m.find("KP-") != std::string_view::npos ||
      m.find("VSQ-") != std::string_view::npos) {
    return ConfigClass::kOk;
  }
  return ConfigClass::kIllegal;
}

// The added zero lets callers treat the bytes as a C string. It also tells an empty file (one
// byte) from one that could not be opened (no bytes), so callers must subtract it from the size.
std::vector<std::uint8_t> read_config_file(const char* path) {
  std::vector<std::uint8_t> data;
  if (!path || !*path) return data;
  std::FILE* f = std::fopen(path, "rb");
  if (!f) return data;
  std::uint8_t chunk[65536];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) data.insert(data.end(), chunk, chunk + n);
  std::fclose(f);
  data.push_back(0);
  return data;
}

// On success data holds exactly the announced number of bytes, possibly none; if the transfer
// breaks off it is left empty.
int ReceiveExport(pf::Socket s, std::vector<std::uint8_t>* data) {
  const Limits& limits = CurrentLimits();
  const std::uint8_t request = 0x20;
  pf::Send(s, std::span(&request, 1));
  std::uint8_t head[3];
  // The header, the wide length and the data each have a bound of their
  // own; the data's grows with the announced length at the slowest rate
  // accepted, so a trickling switch cannot hold the export.
  int n = ReceiveReply(s, head, 3, limits.export_reply_ms);
  if (n < 0) {
    set_cmd_last_error("Export Command: Select to get response from device fail");
    return -1;
  }
  if (n != 3) {
    set_cmd_last_error("Export Command: Length of received data is wrong");
    return -1;
  }
  if (head[0] != 0x20) {
    set_cmd_last_error("Export Command: OP code of received data is wrong");
    return -1;
  }
  // Lengths are big-endian: 12 34 means 4660. Zero in the short field announces a four-byte
  // length, so 00 00 followed by 00 01 86 A0 means 100000.
  std::uint32_t length = (std::uint32_t{head[1]} << 8) | head[2];
  if (length == 0) {
    std::uint8_t wide[4];
    if (ReceiveReply(s, wide, 4, limits.export_reply_ms) != 4) {
      set_cmd_last_error("Export Command: Length of received data(actual size) is wrong");
      return -1;
    }
    length = (std::uint32_t{wide[0]} << 24) | (std::uint32_t{wide[1]} << 16) | (std::uint32_t{wide[2]} << 8) |
             wide[3];
  }
  // The length comes from the switch: bounded, and memory grows only with
  // what actually arrives.
  if (length > limits.export_max_bytes) {
    set_cmd_last_error("Receive configuration from device fail");
    return -1;
  }
  data->clear();
  const Deadline until = TransferDeadline(length, limits.export_reply_ms);
  constexpr std::size_t kStep = 64 * 1024;
  while (data->size() < length) {
    std::size_t at = data->size();
    // The buffer grows one step ahead of the data: 150000 bytes are read as 65536, 65536 and
    // 18928.
    data->resize(at + std::min<std::size_t>(kStep, length - at));
    Received r = ReceiveUpTo(s, std::span(data->data() + at, data->size() - at), limits.export_reply_ms, until);
    if (static_cast<std::size_t>(r.bytes) != data->size() - at) {
      data->clear();
      set_cmd_last_error("Receive configuration from device fail");
      return -1;
    }
  }
  return 0;
}

int cmd_config_export(const char* address, const char* user, const char* password, const char* path) {
  pf::Socket s = cmd_login(user, password, address);
  if (s < 0) {
    set_login_error_text(static_cast<int>(s));
    return -1;
  }
  std::vector<std::uint8_t> data;
  int received = ReceiveExport(s, &data);
  pf::CloseSocket(s);
  if (received != 0) return -1;
  // Opened only after the export has fully arrived, because "wb" empties an existing file and a
  // failed transfer must not cost the user the old copy.
  std::FILE* f = path ? std::fopen(path, "wb") : nullptr;
  if (!f) {
    set_cmd_last_error("Unable to open file to write");
    return -1;
  }
  bool ok = data.empty() || std::fwrite(data.data(), 1, data.size(), f) == data.size();
  // fclose stands first so that it runs even after a failed write; buffered data may reach the
  // disk only here, so its result counts too.
  ok = std::fclose(f) == 0 && ok;
  if (!ok) {
    set_cmd_last_error("Unable to open file to write");
    return -1;
  }
  return 0;
}

// Refuses bad input before any login, so a rejected file never reaches the switch.
int cmd_config_import(const std::uint8_t* file, std::size_t length, const char* address, const char* model,
                      const char* user, const char* password) {
  if (!file || length == 0) {
    set_cmd_last_error("Open configuration file fail");
    return -1;
  }
  ImportHeader header;
  switch (ClassifyConfig(std::span(file, length), model, &header)) {
    case ConfigClass::kNoModel:
      set_cmd_last_error("Loss of ModelName information");
      return -1;
    case ConfigClass::kIllegal:
      set_cmd_last_error("Illegal configuration file");
      return -1;
    case ConfigClass::kMissingNetwork:
      set_cmd_last_error("Loss of network data");
      return -1;
    case ConfigClass::kOk:
      break;
  }
  header.bytes[0] = 0x1f;
  Le32(header.bytes + 1, static_cast<std::uint32_t>(length));
  return SendImport(header, file, length, address, user, password, 0x1f);
}

// Skips ClassifyConfig, so header bytes 5 to 28 are sent as zeros.
int cmd_partial_config_import(const std::uint8_t* text, std::size_t length, const char* address,
                              const char* user, const char* password) {
  if (!text || length == 0) {
    set_cmd_last_error("Open configuration file fail");
    return -1;
  }
  ImportHeader header;
  header.bytes[0] = 0x3d;
  Le32(header.bytes + 1, static_cast<std::uint32_t>(length));
  return SendImport(header, text, length, address, user, password, 0x3d);
}

int device_config_export(const zorv_odsk_dev* dev, const char* user, const char* password, const char* path) {
  return OnDevice(dev, [&](const char* address) { return cmd_config_export(address, user, password, path); });
}

int device_config_import(const zorv_odsk_dev* dev, const char* user, const char* password, const char* path) {
  return OnDevice(dev, [&](const char* address) {
    std::vector<std::uint8_t> file = read_config_file(path);
    // Drops the zero that read_config_file added; an empty file becomes length 0 and is refused by
    // cmd_config_import.
    std::size_t length = file.empty() ? 0 : file.size() - 1;
    char model[41] = {};
    std::memcpy(model, dev->modelname, sizeof dev->modelname);
    return cmd_config_import(file.empty() ? nullptr : file.data(), length, address, model, user, password);
  });
}

int device_partial_config_import(const zorv_odsk_dev* dev, const char* user, const char* password,
                                 const char* path) {
  return OnDevice(dev, [&](const char* address) {
    std::vector<std::uint8_t> file = read_config_file(path);
    if (file.empty()) {
      set_cmd_last_error("Open configuration file fail");
      return -1;
    }
    // The text ends at its first zero byte, at the latest the added one, so anything behind an
    // embedded zero is not sent.
    std::size_t length = std::strlen(reinterpret_cast<const char*>(file.data()));
    return cmd_partial_config_import(file.data(), length, address, user, password);
  });
}

}  // namespace plugins::zorv
