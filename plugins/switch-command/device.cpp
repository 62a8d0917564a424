/*
 * Asks a switch for its info text over TCP, turns such text into fields of a device record, and
 * writes a record out as XML. tcp_get_info goes through getInfoProc, which opens the connection,
 * runs one request and reply, and closes it; the text lands in the record's info_text. Parsing is
 * a separate step: a caller passes the text to parse_unicast_search_dev, which changes just the
 * fields it finds and accepts. write_odsk_dev then appends the record at a position the caller
 * keeps between calls, so several records can share one buffer.
 */
#include "plugins/switch-command/device.hpp"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "plugins/platform/cdata.hpp"
#include "plugins/switch-command/wire.hpp"

namespace plugins::zorv {

namespace pf = plugins::platform;

namespace {

std::string_view DottedText(std::uint32_t address, char (&buf)[16]) {
  const auto* b = reinterpret_cast<const std::uint8_t*>(&address);
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return buf;
}

// Copies a value into a field when it is shorter than the field.
bool Take(char* field, std::size_t field_size, const char* value, std::size_t length) {
  // The strict comparison keeps one byte for the terminator: a 20-byte mac field takes up to 19
  // characters. A longer value leaves the field as it was instead of being cut.
  if (length >= field_size) return false;
  std::memcpy(field, value, length);
  field[length] = '\0';
  return true;
}

}  // namespace

std::uint16_t ParseSerial(const char* text) {
  while (*text == '0') ++text;
  std::uint32_t value = 0;
  // Unsigned wrap-around keeps the low 16 bits right even for very long numbers. 70000 gives 70000
  // - 65536 = 4464 after the cast.
  for (; *text >= '0' && *text <= '9'; ++text) value = value * 10u + static_cast<std::uint32_t>(*text - '0');
  return static_cast<std::uint16_t>(value);
}

// Connects with a time limit. On success the caller owns the socket in *out and must close it; on
// failure the socket is closed here and *out is not written.
int ConsoleOpen(std::uint32_t address, pf::Socket* out) {
  pf::Socket s = pf::OpenTcpSocket();
  if (s == pf::kInvalidSocket) return -1;
  pf::SetNonBlocking(s, true);
  // A non-blocking connect normally returns before it is done, so these two error codes mean
  // "still connecting" and go on to the wait below.
  if (!pf::ConnectSocket(s, address, kConsolePort) && pf::LastSocketError() != pf::kWsaEWouldBlock &&
      pf::LastSocketError() != pf::kWsaEInProgress) {
    pf::CloseSocket(s);
    return -1;
  }
  // A refused connection ends the wait at once here.
  if (WaitWritable(s, CurrentLimits().info_connect_ms) != Wait::kReady || pf::PendingError(s) != 0) {
    pf::CloseSocket(s);
    return -1;
  }
  pf::SetNonBlocking(s, false);
  *out = s;
  return 0;
}

// The buffer needs max_length + 1 bytes, because a text of exactly max_length is accepted and its
// terminator goes behind it. With kInfoTextMax that is 1024, the size of info_text.
int ConsoleGetInfo(pf::Socket s, char* buffer, std::size_t max_length) {
  buffer[0] = '\0';
  const std::uint8_t request = 0x21;
  pf::Send(s, std::span(&request, 1));
  const int wait = CurrentLimits().info_reply_ms;
  // One deadline covers header and text together. Clamp shortens a single wait to the time left,
  // so a switch that sends a byte now and then cannot stretch the exchange.
  const Deadline until = Deadline::After(CurrentLimits().info_total_ms);
  Wait w = WaitReadable(s, until.Clamp(wait));
  if (w == Wait::kFailed) {
    Log("[get_info] error on reading length\n");
    return -1;
  }
  if (w == Wait::kTimedOut) {
    Log("[get_info] error on line: 943\n");
    return -1;
  }
  // The header may come in more than one segment.
  std::uint8_t head[3];
  Received r = ReceiveUpTo(s, head, wait, until);
  if (r.bytes != 3) {
    Log("[get_info] error on Wrong Length\n");
    return -1;
  }
  if (head[0] != 0x21) {
    Log("[get_info] error on Wrong Function Code\n");
    return -1;
  }
  // The length is big-endian: bytes 0x01 0x02 announce 258. With a limit of 1023, 0x04 0x00 (1024)
  // is refused before any text is read.
  std::size_t length = (std::size_t{head[1]} << 8) | head[2];
  if (length > max_length) {
    Log("[get_info] error on Length too long %d %d\n", static_cast<int>(length), static_cast<int>(max_length));
    return -1;
  }
  if (length == 0) {
    // Nothing more is announced, so nothing completes the text.
    Log("[get_info] error on line 974\n");
    return -1;
  }
  std::size_t got = 0;
  // TCP may deliver the text in pieces, so reading goes on at the offset reached. A close by the
  // switch (n is 0) before the announced length counts as failure.
  while (got < length) {
    w = WaitReadable(s, until.Clamp(wait));
    if (w == Wait::kFailed) {
      Log("[get_info] error on select\n");
      return -1;
    }
    if (w == Wait::kTimedOut) {
      Log("[get_info] error on line 974\n");
      return -1;
    }
    int n = pf::Receive(s, std::span(reinterpret_cast<std::uint8_t*>(buffer) + got, length - got));
    if (n <= 0) {
      Log("[get_info] error on receive data %d\n", n);
      return -1;
    }
    got += static_cast<std::size_t>(n);
  }
  buffer[length] = '\0';
  return 0;
}

int getInfoProc(std::uint32_t address, char* buffer) {
  Log("[get info] in getInfoProc()\n");
  pf::Socket s = pf::kInvalidSocket;
  if (ConsoleOpen(address, &s) != 0) {
    Log("[get_info] error on ConsoleOpen()\n");
    return -1;
  }
  int result = 0;
  if (ConsoleGetInfo(s, buffer, kInfoTextMax) != 0) {
    Log("[get_info] error on ConsoleGetInfo()\n");
    result = -1;
  }
  // Reached after success and failure of the exchange alike, so the opened socket does not leak.
  pf::CloseSocket(s);
  Log("closesocket ok\n");
  return result;
}

int tcp_get_info(zorv_odsk_dev* record, int /*timeout_ms*/) {
  char dotted[16];
  DottedText(record->ip, dotted);
  Log("TCP Get info: %s\n", dotted);
  if (getInfoProc(record->ip, record->info_text) == 0) {
    Log("Get info Success: %s\n", dotted);
    return 0;
  }
  Log("Get info Fail: %s\n", dotted);
  return -1;
}

// Text of up to 12 characters stays as it is, even if it is no MAC. Longer text shrinks in place
// to its first 12 hex digits: "02-00-00-1A-2B-3C" becomes "0200001A2B3C".
void normalize_mac_text(char* mac) {
  std::size_t n = std::strlen(mac);
  if (n <= 12) return;
  char digits[13];
  std::size_t k = 0;
  for (std::size_t i = 0; i < n && k < 12; ++i) {
    if (std::isxdigit(static_cast<unsigned char>(mac[i]))) digits[k++] = mac[i];
  }
  digits[k] = '\0';
  std::memcpy(mac, digits, k + 1);
}

// Scans once for "key TAB value LF" lines. Unknown keys and values that do not fit are skipped and
// the result is still 0; only null or empty text gives -1.
int parse_unicast_search_dev(const char* text, zorv_odsk_dev* record) {
  if (!text) {
    Log("parse_unicast_search_dev buf NULL\n");
    return -1;
  }
  if (!*text) {
    Log("parse_unicast_search_dev buf 0\n");
    return -1;
  }
  char key[128] = "";
  std::size_t start = 0;
  for (std::size_t i = 0; text[i]; ++i) {
    if (text[i] == '\t') {
      // A later tab in the same line replaces the key, so "x\tModel\tB" sets the model to "B".
      // Keys are cut to 127 characters.
      std::size_t n = i - start < sizeof key - 1 ? i - start : sizeof key - 1;
      std::memcpy(key, text + start, n);
      key[n] = '\0';
      start = i + 1;
    } else if (text[i] == '\n') {
      const char* value = text + start;
      std::size_t length = i - start;
      if (std::strcmp(key, "Model") == 0) {
        if (length < sizeof record->modelname) {
          // Clearing the whole field first removes the tail of a longer earlier model name.
          std::memset(record->modelname, 0, sizeof record->modelname);
          std::memcpy(record->modelname, value, length);
          Log("zorv_odsk_dev->modelname = %s\n", record->modelname);
        }
      } else if (std::strcmp(key, "Name") == 0) {
        if (Take(record->name, sizeof record->name, value, length)) Log("zorv_odsk_dev->name = %s\n", record->name);
      } else if (std::strcmp(key, "Location") == 0) {
        if (Take(record->location, sizeof record->location, value, length))
          Log("zorv_odsk_dev->location = %s\n", record->location);
      } else if (std::strcmp(key, "Serial No") == 0) {
        char digits[32];
        // Leading zeros may be many; skip them before cutting.
        std::size_t skip = 0;
        while (skip < length && value[skip] == '0') ++skip;
        std::size_t n = length - skip < sizeof digits - 1 ? length - skip : sizeof digits - 1;
        std::memcpy(digits, value + skip, n);
        digits[n] = '\0';
        // A value of zeros only, or an empty one, leaves no digits here and the serial keeps its
        // earlier value.
        if (n > 0) record->serial = ParseSerial(digits);
      } else if (std::strcmp(key, "MAC Address") == 0 || std::strcmp(key, "MAC0 Address") == 0) {
        if (Take(record->mac, sizeof record->mac, value, length)) {
          normalize_mac_text(record->mac);
          Log("zorv_odsk_dev->mac = %s\n", record->mac);
        }
      }
      // Without this, a following line that has no tab would be taken as a value of the previous
      // key.
      key[0] = '\0';
      start = i + 1;
    }
  }
  return 0;
}

void write_odsk_dev(const zorv_odsk_dev* r, std::size_t capacity, char* out, std::size_t* position) {
  if (*position >= capacity) return;
  char ip[16], netmask[16], gateway[16], dns1[16], dns2[16];
  DottedText(r->ip, ip);
  DottedText(r->netmask, netmask);
  DottedText(r->gateway, gateway);
  DottedText(r->dns1, dns1);
  DottedText(r->dns2, dns2);
  // The field size is passed along because a text field may be full and have no terminator.
  std::string model = pf::CdataText(r->modelname, sizeof r->modelname);
  std::string mac = pf::CdataText(r->mac, sizeof r->mac);
  std::string name = pf::CdataText(r->name, sizeof r->name);
  std::string location = pf::CdataText(r->location, sizeof r->location);
  int n = std::snprintf(
      out + *position, capacity - *position,
      "<ODSK_DEV><ip><![CDATA[%s]]></ip><model><![CDATA[%s]]></model><mac><![CDATA[%s]]></mac>"
      "<host><![CDATA[%u]]></host><serial><![CDATA[%u]]></serial><status><![CDATA[%u]]></status>"
      "<netmask><![CDATA[%s]]></netmask><gateway><![CDATA[%s]]></gateway><dns1><![CDATA[%s]]></dns1>"
      "<dns2><![CDATA[%s]]></dns2><svrflag><![CDATA[%u]]></svrflag><ipflag><![CDATA[%u]]></ipflag>"
      "<name><![CDATA[%s]]></name><location><![CDATA[%s]]></location></ODSK_DEV>",
      ip, model.c_str(), mac.c_str(), static_cast<unsigned>(r->host), static_cast<unsigned>(r->serial),
      static_cast<unsigned>(r->status), netmask, gateway, dns1, dns2, static_cast<unsigned>(r->svrflag),
      static_cast<unsigned>(r->ipflag), name.c_str(), location.c_str());
  if (n < 0) return;
  // snprintf returns the untruncated length, so the advance is capped to stay on the terminator.
  // With capacity 100 and position 90, a record of 500 characters moves the position by 9 to 99.
  std::size_t room = capacity - *position - 1;
  *position += static_cast<std::size_t>(n) < room ? static_cast<std::size_t>(n) : room;
}

}  // namespace plugins::zorv
