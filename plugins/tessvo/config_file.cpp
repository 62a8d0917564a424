/*
 * Writes a device's settings to a sectioned text file and applies such a file to a device again.
 * The export walks kSectionOrder once, reading each section that the model has and writing it out.
 * The import walks the same order twice: Parser first fills a FileValues from the whole text, then
 * Apply sends those values to the device. The writing, parsing and applying code of a section must
 * therefore agree on line order, keys and record offsets. All device access goes through
 * ConfigDevice, which Session implements on a legacy handle, and device error codes are passed
 * back to the caller unchanged.
 */
#include "plugins/tessvo/config_file.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "plugins/legacy-protocol/codes.hpp"
#include "plugins/legacy-protocol/login.hpp"
#include "plugins/legacy-protocol/operations.hpp"
#include "plugins/platform/crypto.hpp"
#include "plugins/platform/private_file.hpp"
#include "plugins/platform/sockets.hpp"
#include "plugins/tessvo/lists.hpp"

namespace plugins::tessvo {
namespace {

// The rows come from the .def file, expanded through the macro defined just for this include.
// FindConfigModel takes the first row that matches, so the order of rows with equal hwid matters.
constexpr config_model kConfigModels[] = {
#define TESSVO_CONFIG_MODEL(hwid, code, sections, warnings) {hwid, code, sections, warnings},
#include "plugins/tessvo/config_models.def"
#undef TESSVO_CONFIG_MODEL
};

constexpr int kOk = legacy::kOk;
// Stands for an unknown model, an unknown mode, a file that does not parse, and a write or commit
// that failed.
constexpr int kMismatch = -1;
constexpr int kNoFile = -6;
// Session passes this in its address, netmask, gateway, IP configuration, DNS and address report
// calls, so users of ConfigDevice do not choose an interface.
constexpr std::uint32_t kDefaultLan = 255;
constexpr std::size_t kLineMax = 255;

// The values are bits of config_model::sections. A new section needs a free bit, a place in
// kSectionOrder and a case in ExportSection, Parser::ReadSection and Apply.
enum Section : std::uint32_t {
  kHeader = 0x1,
  kOverview = 0x2,
  kBasic = 0x4,
  kNetwork = 0x8,
  kSnmp = 0x10,
  kLldp = 0x20,
  kMail = 0x40,
  kAccessIp = 0x80,
  kSerial = 0x100,
  kOpMode = 0x200,
  kOption2 = 0x400,
  kOption1 = 0x800,
  kAutoWarning = 0x1000,
  kPortWarning = 0x2000,
  kAddrReport = 0x4000,
  kPassword = 0x8000,
  kPpp = 0x10000,
};

// The position of a rate is what the import sends to the device: 9600 is entry 12 and 115200 is
// entry 16. Reordering the table or inserting a rate would silently change the speeds that are
// set.
constexpr std::uint32_t kBaudRates[] = {50,    75,    110,    134,    150,    300,   600,
                                        1200,  1800,  2400,   4800,   7200,   9600,  19200,
                                        38400, 57600, 115200, 230400, 460800, 921600};

// Returns -1 for a rate outside the table, for example 100000, which the serial section takes as a
// parse error.
int BaudIndex(std::uint32_t rate) {
  for (std::size_t i = 0; i < std::size(kBaudRates); ++i) {
    if (kBaudRates[i] == rate) return static_cast<int>(i);
  }
  return -1;
}

// Accepts the same modes that ExportOption1Line knows. A mode added here also needs its cases
// there, in ReadOption1 and in Apply.
bool ValidMode(std::int64_t mode) {
  switch (mode) {
    case 0:
    case 1:
    case 2:
    case 7:
    case 8:
    case 10:
    case 12:
    case 13:
    case 14:
    case 20:
      return true;
    default:
      return false;
  }
}

// Copied with memcpy because some record fields lie at odd offsets, such as 3 and 5 in item 77,
// where a direct 16-bit load would be misaligned. The bytes are taken in the host's order.
std::uint16_t U16(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
std::uint32_t U32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
// Counterparts of U16 and U32 for building records. They write in the host's order as well, so a
// value read and put back keeps its bytes.
void PutU16(std::uint8_t* p, std::uint16_t v) { std::memcpy(p, &v, 2); }
void PutU32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }

// A fixed field's text up to its width (the device need not terminate it).
std::string Field(const void* p, std::size_t width) {
  const char* s = static_cast<const char*>(p);
  return std::string(s, strnlen(s, width));
}

// A zero address becomes empty text, so an address that is not set appears in the file as a key
// with nothing after the "=".
std::string Address(std::uint32_t address) {
  if (address == 0) return {};
  const auto* b = reinterpret_cast<const std::uint8_t*>(&address);
  char text[16];
  std::snprintf(text, sizeof text, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
  return text;
}

// ---------------------------------------------------------------- writer

class Writer {
 public:
  // The file stays the caller's: the writer never closes it, and it must be open until the last
  // End.
  explicit Writer(std::FILE* file) : file_(file) {}
  // Adds one line to the section held in memory. Nothing reaches the file before End, so a section
  // whose device read fails halfway leaves no partial text behind.
  void Line(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    char line[512];
    va_list args;
    va_start(args, format);
    // A line longer than 511 characters is cut here, without an error.
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    text_ += line;
    text_ += "\r\n";
  }
  // Ends the section: its blank line, then the whole section to the file.
  bool End() {
    text_ += "\r\n";
    // A short write counts as a failure, which ExportSection turns into kMismatch so that the file
    // is not committed.
    bool ok = std::fwrite(text_.data(), 1, text_.size(), file_) == text_.size();
    text_.clear();
    return ok;
  }

 private:
  std::FILE* file_;
  std::string text_;
};

// Bundles what the section writers need. It holds references and a borrowed password pointer, so
// it must not outlive the call of Export_Config_File that builds it.
struct ExportContext {
  ConfigDevice& device;
  const legacy::dsc_device& record;
  const config_model& model;
  std::uint32_t ports;
  const char* password;
  Writer& out;
};

// Unmasks a community that the device sent XORed with the hex MD5 of its MAC.
void UnmaskCommunity(std::uint8_t* community, const std::uint8_t mac[6]) {
  // The pad is the lower-case hex text of the digest, not its raw bytes. XOR undoes itself, so
  // applying the same pad gives back the plain text.
  std::uint8_t digest[16];
  platform::Md5(std::span<const std::uint8_t>(mac, 6), digest);
  char pad[33];
  // Each call writes two digits and a NUL that the next call overwrites. The last NUL lands in
  // pad[32], which is why pad has 33 bytes.
  for (int i = 0; i < 16; ++i) std::snprintf(pad + 2 * i, 3, "%02x", digest[i]);
  for (int i = 0; i < 32; ++i) community[i] ^= static_cast<std::uint8_t>(pad[i]);
  // The pad covers 32 of the field's 40 bytes. The rest is cleared so that leftover bytes do not
  // show up as text after the community.
  std::memset(community + 32, 0, 8);
}

// Fetches the items that belong to the port's mode and writes them as one comma-separated line.
// All reads come before the line, and a failing read returns its code. The field order is the one
// ReadOption1 expects.
int ExportOption1Line(ExportContext& c, std::uint32_t port, std::int32_t mode) {
  std::uint8_t a[256] = {}, b[256] = {}, d[256] = {};
  auto get = [&](int code, std::uint8_t* out) { return c.device.GetOPModeItem(code, port, out); };
  int rc = kOk;
  switch (mode) {
    case 0:
    case 12:
      if ((rc = get(69, a)) != kOk || (rc = get(79, b)) != kOk) return rc;
      // Item 79 serves modes 0 and 12 as well as 10 and 20, but here only its number at offset 2
      // is written.
      c.out.Line("Port%u=%d,%d", port, U16(a), U16(b + 2));
      return kOk;
    case 1:
      if ((rc = get(69, a)) != kOk || (rc = get(64, b)) != kOk) return rc;
      // Item 64 starts with four texts of 40 bytes, followed by their numbers from offset 160.
      // Mode 1 uses just the first text and the first number.
      c.out.Line("Port%u=%d,%s,%d", port, U16(a), Field(b, 40).c_str(), U16(b + 160));
      return kOk;
    case 2:
      if ((rc = get(69, a)) != kOk || (rc = get(78, b)) != kOk) return rc;
      c.out.Line("Port%u=%d,%d,%d,%d", port, U16(a), b[0], b[1], b[2]);
      return kOk;
    case 7:
      // Mode 7 has no line at all, and the parser skips such a port in the same way.
      return kOk;
    case 8:
      if ((rc = get(68, a)) != kOk || (rc = get(69, b)) != kOk || (rc = get(76, d)) != kOk) return rc;
      c.out.Line("Port%u=%d,%d,%d,%d", port, U16(a), U16(b), U16(d), d[2]);
      return kOk;
    case 10:
    case 20:
      if ((rc = get(68, a)) != kOk || (rc = get(69, b)) != kOk || (rc = get(79, d)) != kOk) return rc;
      // The file order differs from the byte order: byte 4 comes first, then the number at 2, the
      // number at 0, and bytes 5 and 6.
      c.out.Line("Port%u=%d,%d,%d,%d,%d,%d,%d", port, U16(a), U16(b), d[4], U16(d + 2), U16(d), d[5], d[6]);
      return kOk;
    case 13:
      if ((rc = get(68, a)) != kOk || (rc = get(69, b)) != kOk || (rc = get(64, d)) != kOk) return rc;
      // Sixteen values: items 68 and 69, four pairs of text and number, the selector at 176, the
      // four numbers at 168 to 174, and byte 178. The selector is written ahead of the numbers
      // that precede it in the record.
      c.out.Line("Port%u=%d,%d,%s,%d,%s,%d,%s,%d,%s,%d,%d,%d,%d,%d,%d,%d", port, U16(a), U16(b),
                 Field(d, 40).c_str(), U16(d + 160), Field(d + 40, 40).c_str(), U16(d + 162),
                 Field(d + 80, 40).c_str(), U16(d + 164), Field(d + 120, 40).c_str(), U16(d + 166),
                 U16(d + 176), U16(d + 168), U16(d + 170), U16(d + 172), U16(d + 174), d[178]);
      return kOk;
    case 14: {
      if ((rc = get(73, a)) != kOk) return rc;
      // Item 73 holds four rows of 12 bytes, so the number that leads the line lies right behind
      // them at 4 * 12 = 48.
      std::string line = "Port" + std::to_string(port) + "=" + std::to_string(U16(a + 48));
      for (int row = 0; row < 4; ++row) {
        // A row is two addresses and a 32-bit number. Row 2, for instance, starts at 24, with its
        // addresses at 24 and 28 and its number at 32.
        const std::uint8_t* r = a + 12 * row;
        for (int k = 0; k < 2; ++k) {
          std::uint32_t address = U32(r + 4 * k);
          // An address of all ones is written as empty text, just like a zero one.
          line += "," + (address == 0xffffffffu ? std::string() : Address(address));
        }
        line += "," + std::to_string(U32(r + 8));
      }
      c.out.Line("%s", line.c_str());
      return kOk;
    }
    default:
      // An unknown mode stops the whole export, because a port without its line would make the
      // file fail on import.
      return kMismatch;
  }
}

// Reads one section from the device and writes it in the form Parser::ReadSection takes. A failing
// read returns at once with the device's code, and the lines collected so far stay unwritten in
// the Writer.
int ExportSection(ExportContext& c, Section section) {
  ConfigDevice& dev = c.device;
  Writer& out = c.out;
  int rc = kOk;
  switch (section) {
    case kHeader:
      Log("Export_ChkCode\n");
      out.Line("[Tessvo Configuration File]");
      // The import compares this code with that of its own model, which keeps a file of one model
      // from being applied to another.
      out.Line("CheckCode=%s", c.model.check_code);
      break;
    case kOverview: {
      Log("Export_Overview\n");
      std::uint8_t kernel[16] = {};
      if ((rc = dev.GetKernelInfo(kernel)) != kOk) return rc;
      const std::uint8_t* m = c.record.mac1;
      out.Line("[Basic Information (not changeable)]");
      out.Line("APID=0x%X", c.record.apid);
      out.Line("HWID=0x%X", c.record.hwid);
      // Shown as a signed number, so values from 0x80000000 up appear negative. The import reads
      // past this line without using its value.
      out.Line("Serial No=%d", static_cast<int>(U32(kernel + 8)));
      out.Line("MAC Address=%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
      out.Line("Firmware version=0x%X", U32(kernel));
      break;
    }
    case kBasic: {
      Log("Export_Basic\n");
      char name[41] = {}, server[41] = {};
      std::uint32_t zone = 0, index = 0, console = 0;
      std::uint8_t time[16] = {};
      if ((rc = dev.GetName(name)) != kOk || (rc = dev.GetTimeZone(&zone, &index)) != kOk ||
          (rc = dev.GetTime(time)) != kOk || (rc = dev.GetTimeServer(server)) != kOk ||
          (rc = dev.GetConsole(&console)) != kOk) {
        return rc;
      }
      out.Line("[Basic Settings]");
      out.Line("Server Name=%s", Field(name, 40).c_str());
      // The cast through a signed 32-bit type brings negative offsets back: 0xFFFF8F80 is written
      // as -28800.
      out.Line("Time Zone=%ld", static_cast<long>(static_cast<std::int32_t>(zone)));
      // Index 0 is written as 23, so importing the file sends 23 to the device.
      out.Line("Time Zone index=%d", index == 0 ? 23 : static_cast<int>(index));
      out.Line("Date_Year=%d", U16(time));
      out.Line("Date_Month=%d", U16(time + 2));
      // Bytes 4 and 5 of the time record are passed over; the day follows at offset 6.
      out.Line("Date_Day=%d", U16(time + 6));
      out.Line("Time_Hour=%d", U16(time + 8));
      out.Line("Time_Minute=%d", U16(time + 10));
      out.Line("Time_Second=%d", U16(time + 12));
      out.Line("Time_Milliseconds=%d", U16(time + 14));
      out.Line("Time Server=%s", Field(server, 40).c_str());
      out.Line("Console Enabled=%d", console & 0xff);
      break;
    }
    case kNetwork: {
      Log("Export_NetworkSet\n");
      std::uint32_t ip = 0, mask = 0, gateway = 0, mode = 0, dns1 = 0, dns2 = 0;
      if ((rc = dev.GetIP(&ip)) != kOk || (rc = dev.GetNetmask(&mask)) != kOk ||
          (rc = dev.GetGateway(&gateway)) != kOk || (rc = dev.GetIPConfig(&mode)) != kOk ||
          (rc = dev.GetDNS(&dns1, &dns2)) != kOk) {
        return rc;
      }
      out.Line("[Network Settings]");
      out.Line("IP Address=%s", Address(ip).c_str());
      out.Line("Netmask=%s", Address(mask).c_str());
      // Both 0 and 0xffffffff give an empty value here. On import, text that is not an address
      // becomes 0xffffffff for the gateway, unlike the other addresses.
      out.Line("Gateway=%s", gateway == 0xffffffffu ? "" : Address(gateway).c_str());
      out.Line("IP Configuration=%u", mode);
      out.Line("DNS Server 1=%s", Address(dns1).c_str());
      out.Line("DNS Server 2=%s", Address(dns2).c_str());
      break;
    }
    case kSnmp: {
      Log("Export_SNMPSet\n");
      std::uint8_t kernel[16] = {}, snmp[164] = {};
      if ((rc = dev.GetKernelInfo(kernel)) != kOk || (rc = dev.GetSNMP(snmp)) != kOk) return rc;
      // Bit 0x20 of this kernel byte tells that the device sent the community masked. Without the
      // check a plain community would be scrambled by the XOR.
      if (kernel[12] & 0x20) UnmaskCommunity(snmp + 4, c.record.mac1);
      out.Line("[SNMP]");
      out.Line("Enable SNMP=%d", snmp[0]);
      out.Line("Community=%s", Field(snmp + 4, 40).c_str());
      // The file has Location before Contact, while the record has the contact at 44 and the
      // location at 84. The parser follows the same crossed order.
      out.Line("Location=%s", Field(snmp + 84, 40).c_str());
      out.Line("Contact=%s", Field(snmp + 44, 40).c_str());
      out.Line("Trap=%s", Field(snmp + 124, 40).c_str());
      break;
    }
    case kLldp: {
      Log("Export_LLDPSet\n");
      std::uint32_t value = 0;
      if ((rc = dev.GetLLDP(&value)) != kOk) return rc;
      out.Line("[LLDP]");
      // One 32-bit value carries both settings: 0x001E0001 gives enabled 1 and an interval of 30.
      out.Line("Enable LLDP=%u", value & 0xff);
      out.Line("Message Transmit Interval=%u", value >> 16);
      break;
    }
    case kMail: {
      Log("Export_MailSet\n");
      std::uint8_t mail[364] = {};
      char user[17] = {}, password[17] = {};
      if ((rc = dev.GetMailServer(mail)) != kOk || (rc = dev.GetMailLogin(user, password)) != kOk) return rc;
      out.Line("[Mail]");
      out.Line("Mail Server=%s", Field(mail, 40).c_str());
      out.Line("Mail Server Login=%u", U32(mail + 40));
      out.Line("User Name=%s", Field(user, 16).c_str());
      out.Line("Password=%s", Field(password, 16).c_str());
      out.Line("From Address=%s", Field(mail + 44, 64).c_str());
      // The four addresses start at 108, 172, 236 and 300, and the last one ends at 364, the size
      // of the record.
      for (int i = 0; i < 4; ++i) out.Line("To Address%d=%s", i + 1, Field(mail + 108 + 64 * i, 64).c_str());
      break;
    }
    case kAccessIp: {
      Log("Export_AcceIPList\n");
      std::uint32_t enable = 0;
      legacy::dsc_ip_row rows[16] = {};
      if ((rc = dev.GetAccessibleIP(&enable, rows)) != kOk) return rc;
      out.Line("[Accessible IP List]");
      out.Line("Enabled=%u", enable);
      for (int i = 0; i < 16; ++i) {
        // A rule whose address is all ones is written with an empty address, as if it were zero.
        // The mask is not treated this way.
        std::uint32_t address = rows[i].address == 0xffffffffu ? 0 : rows[i].address;
        out.Line("Rule%d=%u,%s,%s", i + 1, rows[i].flag, Address(address).c_str(),
                 Address(rows[i].mask).c_str());
      }
      break;
    }
    case kSerial: {
      Log("Export_Serial\n");
      out.Line("[Serial]");
      for (std::uint32_t port = 1; port <= c.ports; ++port) {
        std::uint8_t setting[8] = {};
        std::uint8_t item50 = 0, item52 = 0;
        char text[17] = {};
        if ((rc = dev.GetSerialSetting(port, setting)) != kOk ||
            (rc = dev.GetSerialItem50(port, &item50)) != kOk ||
            (rc = dev.GetSerialItem52(port, &item52)) != kOk ||
            (rc = dev.GetSerialItem55(port, text)) != kOk) {
          return rc;
        }
        // The first four bytes of the setting are the rate itself, such as 9600. The import turns
        // it into its position in kBaudRates, since the setter takes that instead.
        out.Line("Port%u=%u,%d,%d,%d,%d,%s", port, U32(setting), setting[4], setting[5], item50, item52,
                 Field(text, 16).c_str());
      }
      break;
    }
    case kOpMode: {
      Log("Export_OPMode\n");
      std::vector<std::int32_t> modes(c.ports);
      for (std::uint32_t port = 1; port <= c.ports; ++port) {
        // Ports are numbered from 1 on the device and stored from 0 in the vector.
        if ((rc = dev.GetOPMode(port, &modes[port - 1])) != kOk) return rc;
      }
      out.Line("[Operating Mode]");
      for (std::uint32_t port = 1; port <= c.ports; ++port) out.Line("Port%u=%d", port, modes[port - 1]);
      break;
    }
    case kOption2: {
      Log("Export_OPModeOption2\n");
      std::vector<std::array<std::uint8_t, 256>> records(c.ports);
      for (std::uint32_t port = 1; port <= c.ports; ++port) {
        records[port - 1].fill(0);
        if ((rc = dev.GetOPModeItem(77, port, records[port - 1].data())) != kOk) return rc;
      }
      out.Line("[Operating Mode Option 2]");
      for (std::uint32_t port = 1; port <= c.ports; ++port) {
        const std::uint8_t* r = records[port - 1].data();
        // Item 77 is used up to byte 6: three single bytes, then two 16-bit numbers at the odd
        // offsets 3 and 5.
        out.Line("Port%u=%d,0x%02X,0x%02X,%d,%d", port, r[0], r[1], r[2], U16(r + 3), U16(r + 5));
      }
      break;
    }
    case kOption1: {
      Log("Export_OPModeOption1\n");
      out.Line("[Operating Mode Option 1]");
      for (std::uint32_t port = 1; port <= c.ports; ++port) {
        std::int32_t mode = 0;
        // The mode is read from the device again instead of being kept from the Operating Mode
        // section, so this section does not depend on that one having been exported.
        if ((rc = dev.GetOPMode(port, &mode)) != kOk) return rc;
        if ((rc = ExportOption1Line(c, port, mode)) != kOk) return rc;
      }
      break;
    }
    case kAutoWarning: {
      Log("Export_AutoWarning\n");
      std::uint8_t record[8] = {};
      if ((rc = dev.GetAutoWarning(record)) != kOk) return rc;
      out.Line("[Auto Warning]");
      if (c.model.warnings & 0x1) out.Line("Mail=0x%X", U16(record + 2));
      if (c.model.warnings & 0x2) out.Line("Trap=0x%X", U16(record + 4));
      // Alarm and Relay both come from the number at offset 6. A model with both bits gets the
      // same value under two keys.
      if (c.model.warnings & 0x4) out.Line("Alarm=0x%X", U16(record + 6));
      if (c.model.warnings & 0x8) out.Line("Relay=0x%X", U16(record + 6));
      break;
    }
    case kPortWarning: {
      Log("Export_PortAutoWarning\n");
      std::vector<std::array<std::uint8_t, 4>> records(c.ports);
      for (std::uint32_t port = 1; port <= c.ports; ++port) {
        records[port - 1].fill(0);
        if ((rc = dev.GetPortAutoWarning(port, records[port - 1].data())) != kOk) return rc;
      }
      out.Line("[Port Auto Warning]");
      // With bit 0x10000 the labels start at 1, otherwise at 0. The third port is then Port3 or
      // Port2, and the parser has to use the same rule.
      std::uint32_t first = (c.model.warnings & 0x10000) ? 1 : 0;
      for (std::uint32_t port = 1; port <= c.ports; ++port) {
        const auto& r = records[port - 1];
        std::string line = "Port" + std::to_string(port - 1 + first) + "=";
        const char* comma = "";
        char value[8];
        // Each pair is a bit of the model's warnings and the byte of the record it stands for.
        // With warnings 0xB the bits 0x1, 0x2 and 0x8 are set, so bytes 1, 2 and 3 are written, as
        // in "0x01,0x00,0x03".
        const int kinds[4][2] = {{0x1, 1}, {0x2, 2}, {0x4, 3}, {0x8, 3}};
        for (const auto& kind : kinds) {
          if (!(c.model.warnings & static_cast<std::uint32_t>(kind[0]))) continue;
          std::snprintf(value, sizeof value, "%s0x%02X", comma, r[kind[1]]);
          line += value;
          comma = ",";
        }
        out.Line("%s", line.c_str());
      }
      break;
    }
    case kAddrReport: {
      Log("Export_IPAddrReport\n");
      std::uint8_t report[44] = {};
      if ((rc = dev.GetIPAddrReport(report)) != kOk) return rc;
      out.Line("[IP Address Report]");
      out.Line("Server=%s", Field(report, 40).c_str());
      out.Line("Port=%d", U16(report + 40));
      out.Line("Period=%d", U16(report + 42));
      break;
    }
    case kPassword: {
      Log("Export_Password\n");
      std::uint8_t flag = 0;
      if ((rc = dev.GetResetProtect(&flag)) != kOk) return rc;
      out.Line("[Password]");
      // The password comes from the caller and is not read from the device. Without one the value
      // is empty, and importing that file sends an empty password.
      out.Line("Password=%s", c.password ? c.password : "");
      out.Line("LCM & Reset Protect=%d", flag);
      break;
    }
    case kPpp: {
      Log("Export_PPPTable\n");
      std::uint32_t count = 0;
      std::uint8_t rows[512] = {};
      // A table that cannot be read leaves the section out.
      if (dev.GetPPPTable(&count, rows) != kOk) return kOk;
      out.Line("[PPP Table]");
      // A row is 32 bytes, 16 for the user and 16 for the password. All 16 rows are written
      // whatever count the device reported, because the parser requires every one of them.
      for (int i = 0; i < 16; ++i) {
        out.Line("User%d=%s", i + 1, Field(rows + 32 * i, 16).c_str());
        out.Line("Pass%d=%s", i + 1, Field(rows + 32 * i + 16, 16).c_str());
      }
      break;
    }
  }
  // Only here does the section reach the file, with the blank line that the parser checks at its
  // end.
  return out.End() ? kOk : kMismatch;
}

// The order of the sections in the file and also the order in which they are applied. The
// operating mode must stay ahead of Option 1, whose lines are parsed by that mode, and the PPP
// table must stay last, since the parser allows the file to end before it.
constexpr Section kSectionOrder[] = {kHeader,      kOverview,    kBasic,      kNetwork,  kSnmp,    kLldp,
                                     kMail,        kAccessIp,    kSerial,     kOpMode,   kOption2, kOption1,
                                     kAutoWarning, kPortWarning, kAddrReport, kPassword, kPpp};

}  // namespace

// Compares only the low 16 bits of the row's hwid and returns null for an unknown model. The row
// belongs to a static table, so the pointer stays valid.
const config_model* FindConfigModel(std::uint16_t hwid) {
  for (const auto& row : kConfigModels) {
    if (static_cast<std::uint16_t>(row.hwid) == hwid) return &row;
  }
  return nullptr;
}

// A row with apid 0 fits any apid of its hwid. The first match wins, so a row for a particular
// apid counts only if it stands before such a general row. Export and import take 0 as an unknown
// model.
std::uint32_t ConfigPortCount(const legacy::dsc_device& record) {
  for (const auto& row : Models()) {
    if (row.hwid == record.hwid && (row.apid == record.apid || row.apid == 0)) return row.ports;
  }
  return 0;
}

// Returns kOk, kMismatch, kNoFile or the code of the first device read that failed. Unless every
// section succeeds, Commit is not called.
int Export_Config_File(ConfigDevice& device, const legacy::dsc_device& record, const char* path,
                       const char* password) {
  std::uint32_t ports = ConfigPortCount(record);
  if (ports == 0) return kMismatch;
  // Checked before the file is made, so an unknown model leaves no file.
  const config_model* model = FindConfigModel(record.hwid);
  if (!model) return kMismatch;
  // It holds passwords: made for its owner alone, and in place only once
  // every section is in it.
  platform::PrivateFile file(path);
  if (!file) return kNoFile;
  Writer out(file.get());
  ExportContext context{device, record, *model, ports, password, out};
  int rc = kOk;
  for (Section section : kSectionOrder) {
    // Sections the model lacks leave no heading behind. The import tests the same bits, so it does
    // not look for them either.
    if (!(model->sections & section)) continue;
    if ((rc = ExportSection(context, section)) != kOk) break;
  }
  // A commit that fails is reported as kMismatch, so kOk means the file was put in place.
  if (rc == kOk && !file.Commit()) rc = kMismatch;
  return rc;
}

// ---------------------------------------------------------------- reader

namespace {

// Lines of at most 255 characters; a longer line, a NUL byte (a value would
// be applied cut at it), a read error or the end of the file ends the
// reading.
class LineReader {
 public:
  // Borrows the file, which Import_Config_File closes after parsing.
  explicit LineReader(std::FILE* file) : file_(file) {}

  // Gives one line without its LF or CRLF. The last line may lack its line break, and an empty
  // line is a success, which BlankLine depends on. False means that nothing further should be
  // read.
  bool Next(std::string& line) {
    line.clear();
    int ch;
    while ((ch = std::fgetc(file_)) != EOF) {
      if (ch == '\n') break;
      // Up to 256 characters are collected, one more than allowed, to leave room for the CR of a
      // full line. 255 characters and a CR pass, while 256 characters without a CR are refused by
      // the length check at the end.
      if (ch == '\0' || line.size() > kLineMax) return false;
      line.push_back(static_cast<char>(ch));
    }
    // Text that was collected before the end of the file still counts as a line.
    if (ch == EOF && line.empty()) return false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line.size() <= kLineMax;
  }
  // Looks one character ahead and puts it back, so the following Next sees the line whole.
  bool AtEnd() {
    int ch = std::fgetc(file_);
    if (ch == EOF) return true;
    std::ungetc(ch, file_);
    return false;
  }

 private:
  std::FILE* file_;
};

// Thrown by the reading helpers at the first thing that does not fit. Read turns it into
// kMismatch, and ReadPpp catches its own, so it does not leave Parser.
struct ParseError {};

// The values of one file, read and checked before anything is applied.
struct FileValues {
  // One byte longer than the 40 characters allowed. Text copies no NUL, so the terminator is the
  // zero that this initialization leaves at the end.
  char name[41] = {};
  std::int32_t zone = 0;
  std::uint32_t zone_index = 0;
  char time_server[41] = {};
  std::uint32_t console = 0;
  std::uint32_t ip = 0, mask = 0, gateway = 0, ip_mode = 0, dns1 = 0, dns2 = 0;
  // Kept in the layout of the device record, with the same offsets that the export reads, so that
  // Apply can hand it over as it is.
  std::uint8_t snmp[164] = {};
  std::uint16_t lldp[2] = {};
  std::uint8_t mail[364] = {};
  char mail_user[17] = {}, mail_password[17] = {};
  std::uint32_t access_enable = 0;
  legacy::dsc_ip_row access[16] = {};
  // What the file says about one port, gathered from the serial, operating mode, option and port
  // warning sections. Bytes that no line sets stay zero and are sent that way.
  struct Port {
    // The speed is a position in kBaudRates, not a rate.
    std::uint8_t speed = 0, line = 0, flow = 0, item50 = 0, item52 = 0;
    char text[16] = {};
    std::int32_t mode = 0;
    std::uint8_t option2[256] = {};
    // These two are sent as plain values through SetOPModeValue, while record goes out as a whole
    // item.
    std::uint16_t item68 = 0, item69 = 0;
    std::uint8_t record[256] = {};  // item 64, 73, 76, 78 or 79 by the mode
    std::uint8_t warning[4] = {};
  };
  std::vector<Port> ports;
  std::uint8_t auto_warning[8] = {};
  std::uint8_t report[44] = {};
  char password[16] = {};
  std::uint32_t reset_protect = 0;
  // Set only after the complete table was read. Apply sends no PPP rows while it is false.
  bool ppp = false;
  std::uint8_t ppp_rows[512] = {};
};

class Parser {
 public:
  Parser(LineReader& in, ConfigDevice& device, const legacy::dsc_device& record, const config_model& model,
         FileValues& v)
      : in_(in), device_(device), record_(record), model_(model), v_(v) {}

  // kOk, kMismatch, or the failing read of the device.
  int Read() {
    try {
      // Reads the sections in the order in which they were written. There is no search for
      // headings: a section that is missing or out of place fails at its first line.
      for (Section section : kSectionOrder) {
        if (!(model_.sections & section)) continue;
        // The PPP table handles its own errors because it may be absent, so it must not go through
        // ReadSection, where a bad line fails the file.
        if (section == kPpp) {
          ReadPpp();
          continue;
        }
        int rc = ReadSection(section);
        // Only a failing device call comes back this way; faults in the text are thrown.
        if (rc != kOk) return rc;
      }
    } catch (const ParseError&) {
      return kMismatch;
    }
    return kOk;
  }

 private:
  std::string NextLine() {
    std::string line;
    if (!in_.Next(line)) throw ParseError{};
    return line;
  }
  void HeaderLine(const char* name) {
    // The name may stand anywhere in the line, so "SNMP" fits the heading "[SNMP]".
    if (NextLine().find(name) == std::string::npos) throw ParseError{};
  }
  void BlankLine() {
    // Takes the line that ends a section. An extra setting at the end of a section is refused here
    // instead of being ignored.
    if (!NextLine().empty()) throw ParseError{};
  }
  // The value of the next line, which must hold `key` and a "=".
  std::string Value(const std::string& key) {
    std::string line = NextLine();
    // Lines are taken by their position, and the key only confirms that the right one was reached.
    // It may stand anywhere in the line, so short keys also fit longer ones.
    if (line.find(key) == std::string::npos) throw ParseError{};
    std::size_t eq = line.find('=');
    if (eq == std::string::npos) throw ParseError{};
    // Cut at the first "=", so a value such as a password may contain "=" itself.
    return line.substr(eq + 1);
  }

  // Takes digits only, with a leading minus in base 10. The check comes first because strtoll
  // alone would accept blanks, a plus sign or trailing text. With at most 12 characters the result
  // cannot overflow 64 bits, not even in hexadecimal.
  static std::int64_t Number(const std::string& text, int base = 10) {
    if (text.empty() || text.size() > 12) throw ParseError{};
    for (std::size_t i = 0; i < text.size(); ++i) {
      char ch = text[i];
      bool digit = base == 16 ? std::isxdigit(static_cast<unsigned char>(ch)) != 0
                              : (ch >= '0' && ch <= '9') || (i == 0 && ch == '-' && text.size() > 1);
      if (!digit) throw ParseError{};
    }
    return std::strtoll(text.c_str(), nullptr, base);
  }
  // Both bounds are included. The callers choose them so that the narrowing casts that follow lose
  // nothing.
  static std::int64_t Ranged(const std::string& text, std::int64_t low, std::int64_t high) {
    std::int64_t value = Number(text);
    if (value < low || value > high) throw ParseError{};
    return value;
  }
  // A value written as "0x" and hexadecimal digits.
  static std::int64_t Hex(const std::string& text, std::int64_t high) {
    // The prefix must be a lower-case "0x" with at least one digit after it: "0x1F" gives 31,
    // while "1F" and "0x" are refused.
    if (text.size() < 3 || text.compare(0, 2, "0x") != 0) throw ParseError{};
    std::int64_t value = Number(text.substr(2), 16);
    if (value > high) throw ParseError{};
    return value;
  }
  static std::int64_t OptionalNumber(const std::string& text, std::int64_t low, std::int64_t high) {
    // An empty value gives 0 without a range check, even if the lowest allowed number is higher.
    return text.empty() ? 0 : Ranged(text, low, high);
  }
  // Refuses text that is too long instead of cutting it. No NUL is added, so the field must be
  // zeroed beforehand, and a field of exactly `width` bytes may end up without one.
  static void Text(char* field, std::size_t width, const std::string& text) {
    if (text.size() > width) throw ParseError{};
    std::memcpy(field, text.data(), text.size());
  }
  // Text that is not an address does not fail the file; it becomes the substitute that the caller
  // names.
  static std::uint32_t Dotted(const std::string& text, std::uint32_t otherwise) {
    std::uint32_t address = 0;
    return platform::ParseIpv4(text.c_str(), &address) ? address : otherwise;
  }
  // Needs at least count - 1 commas. The last field takes the whole rest: "1,a,b,c" split in 3
  // gives "1", "a" and "b,c". A surplus comma therefore survives in a final text, while a final
  // number is refused by Number.
  static std::vector<std::string> Split(const std::string& text, std::size_t count) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    while (fields.size() + 1 < count) {
      std::size_t comma = text.find(',', start);
      if (comma == std::string::npos) throw ParseError{};
      fields.push_back(text.substr(start, comma - start));
      start = comma + 1;
    }
    fields.push_back(text.substr(start));
    return fields;
  }
  // The "=" is part of the key, so "Port1=" is not found in the line of port 11.
  std::string PortValue(std::uint32_t label) { return Value("Port" + std::to_string(label) + "="); }

  // Reads one section into v_ in the line order that ExportSection writes. It throws on bad text
  // and returns a code only for a failing device call.
  int ReadSection(Section section) {
    switch (section) {
      case kHeader: {
        std::string line;
        // Blank lines are allowed before the first heading, but nowhere else unless a section ends
        // there.
        do {
          line = NextLine();
        } while (line.empty());
        if (line.find("Tessvo Configuration File") == std::string::npos) throw ParseError{};
        if (NextLine().find(std::string("CheckCode=") + model_.check_code) == std::string::npos) {
          throw ParseError{};
        }
        break;
      }
      case kOverview: {
        std::uint8_t kernel[16] = {};
        // The answer itself is not used. A device that does not respond ends the import here with
        // its own code, before the remaining sections are read.
        int rc = device_.GetKernelInfo(kernel);
        if (rc != kOk) return rc;
        HeaderLine("Basic Information");
        char text[16];
        std::snprintf(text, sizeof text, "0x%X", record_.apid);
        // Compared as text, so the hexadecimal digits must be in upper case and without leading
        // zeros, just as the export writes them.
        if (Value("APID=0x") != text) throw ParseError{};
        std::snprintf(text, sizeof text, "0x%X", record_.hwid);
        if (Value("HWID=0x") != text) throw ParseError{};
        // These three lines must be present, but their values are not compared. A file from one
        // unit can thus be applied to another with the same APID and HWID.
        Value("Serial No=");
        Value("MAC Address=");
        Value("Firmware version=");
        break;
      }
      case kBasic: {
        HeaderLine("Basic Settings");
        Text(v_.name, 40, Value("Server Name"));
        v_.zone = static_cast<std::int32_t>(Ranged(Value("Time Zone"), -43200, 43200));
        v_.zone_index = static_cast<std::uint32_t>(Ranged(Value("Time Zone index"), 0, 64));
        // The date and time are only checked, not kept; Apply does not set the clock.
        std::int64_t year = Ranged(Value("Date_Year"), 0, 137);
        // Smaller years count as 100, which is divisible by 4, so day 29 of month 1 is accepted
        // for them.
        if (year < 100) year = 100;
        std::int64_t month = Ranged(Value("Date_Month"), 0, 11);
        std::int64_t day = Ranged(Value("Date_Day"), 1, 31);
        // Months count from 0, so month 1 is February and months 3, 5, 8 and 10 are the others
        // without a 31st. Day 29 of month 1 passes with year 124 but not with 123, as 123 % 4 is
        // 3.
        bool short_month = month == 1 || month == 3 || month == 5 || month == 8 || month == 10;
        if ((day == 31 && short_month) || (month == 1 && (day == 30 || (day == 29 && year % 4 != 0)))) {
          throw ParseError{};
        }
        Ranged(Value("Time_Hour"), 0, 23);
        Ranged(Value("Time_Minute"), 0, 59);
        Ranged(Value("Time_Second"), 0, 59);
        Ranged(Value("Time_Millisecond"), 0, 99);
        Text(v_.time_server, 40, Value("Time Server"));
        v_.console = static_cast<std::uint32_t>(Ranged(Value("Console Enabled"), 0, 15));
        break;
      }
      case kNetwork: {
        HeaderLine("Network Settings");
        v_.ip = Dotted(Value("IP Address"), 0);
        std::string mask = Value("Netmask");
        v_.mask = mask.empty() ? 0 : platform::ParseDottedAddress(mask.c_str());
        v_.gateway = Dotted(Value("Gateway"), 0xffffffffu);
        v_.ip_mode = static_cast<std::uint32_t>(Ranged(Value("IP Configuration"), 0, 3));
        v_.dns1 = Dotted(Value("DNS Server 1"), 0);
        v_.dns2 = Dotted(Value("DNS Server 2"), 0);
        break;
      }
      case kSnmp: {
        HeaderLine("SNMP");
        std::int64_t enable = Ranged(Value("Enable SNMP"), 0, 0xffffffffLL);
        // Only the low byte is limited to 0 or 4, but all 32 bits are stored: 260 is 0x104, passes
        // by its low byte and goes to the device as 260.
        if ((enable & 0xff) != 0 && (enable & 0xff) != 4) throw ParseError{};
        PutU32(v_.snmp, static_cast<std::uint32_t>(enable));
        Text(reinterpret_cast<char*>(v_.snmp + 4), 40, Value("Community"));
        Text(reinterpret_cast<char*>(v_.snmp + 84), 40, Value("Location"));
        Text(reinterpret_cast<char*>(v_.snmp + 44), 40, Value("Contact"));
        Text(reinterpret_cast<char*>(v_.snmp + 124), 40, Value("Trap"));
        break;
      }
      case kLldp:
        HeaderLine("LLDP");
        v_.lldp[0] = static_cast<std::uint16_t>(Ranged(Value("Enable LLDP"), 0, 1));
        v_.lldp[1] = static_cast<std::uint16_t>(Ranged(Value("Message Transmit Interval"), 5, 32768));
        break;
      case kMail: {
        HeaderLine("Mail");
        Text(reinterpret_cast<char*>(v_.mail), 40, Value("Mail Server"));
        // These four bytes fill the gap between the server name, which ends at 40, and the From
        // address at 44.
        PutU32(v_.mail + 40, static_cast<std::uint32_t>(Ranged(Value("Mail Server Login"), 0, 1)));
        Text(v_.mail_user, 16, Value("User Name"));
        Text(v_.mail_password, 16, Value("Password"));
        Text(reinterpret_cast<char*>(v_.mail + 44), 64, Value("From Address"));
        for (int i = 0; i < 4; ++i) {
          Text(reinterpret_cast<char*>(v_.mail + 108 + 64 * i), 64,
               Value("To Address" + std::to_string(i + 1)));
        }
        break;
      }
      case kAccessIp: {
        HeaderLine("Accessible IP List");
        v_.access_enable = static_cast<std::uint32_t>(Ranged(Value("Enabled"), 0, 1));
        for (int i = 0; i < 16; ++i) {
          // The key contains the "=", so that "Rule1=" does not match rule 11. The fields are the
          // flag, the address and the mask.
          auto fields = Split(Value("Rule" + std::to_string(i + 1) + "="), 3);
          v_.access[i].flag = static_cast<std::uint32_t>(Ranged(fields[0], 0, 1));
          v_.access[i].address = Dotted(fields[1], 0);
          v_.access[i].mask = Dotted(fields[2], 0);
        }
        break;
      }
      case kSerial: {
        HeaderLine("Serial");
        for (std::uint32_t port = 1; port <= v_.ports.size(); ++port) {
          auto& p = v_.ports[port - 1];
          auto fields = Split(PortValue(port), 6);
          // Only the rates of the table can be set; refused here so that a
          // failing file applies nothing.
          int speed = BaudIndex(static_cast<std::uint32_t>(Ranged(fields[0], 50, 921600)));
          // The range check alone would let a rate such as 100000 through, which has no position
          // in the table.
          if (speed < 0) throw ParseError{};
          p.speed = static_cast<std::uint8_t>(speed);
          std::int64_t line = Ranged(fields[1], 0, 255);
          // The three bits 0x38 take five of their eight values, so 16, 32 and 48 are refused. A
          // line value of 27 has 24 there and passes, while 19 has 16 and fails. The bits 0xc0
          // must be clear, and the low three are free.
          std::int64_t parity = line & 0x38;
          if ((line & 0xc0) != 0 ||
              (parity != 0 && parity != 8 && parity != 24 && parity != 40 && parity != 56)) {
            throw ParseError{};
          }
          p.line = static_cast<std::uint8_t>(line);
          p.flow = static_cast<std::uint8_t>(Ranged(fields[2], 0, 3));
          p.item50 = static_cast<std::uint8_t>(Ranged(fields[3], 0, 1));
          p.item52 = static_cast<std::uint8_t>(Ranged(fields[4], 0, 3));
          // Longer text is cut to 15 characters here, not refused, and the last byte stays 0 as
          // the terminator. As the last field of the line it may contain commas.
          std::memcpy(p.text, fields[5].data(), std::min<std::size_t>(fields[5].size(), 15));
        }
        break;
      }
      case kOpMode:
        HeaderLine("Operating Mode");
        for (std::uint32_t port = 1; port <= v_.ports.size(); ++port) {
          std::int64_t mode = Number(PortValue(port));
          if (!ValidMode(mode)) throw ParseError{};
          // Kept for two later steps: ReadOption1 picks the line format by it, and Apply picks the
          // items to send.
          v_.ports[port - 1].mode = static_cast<std::int32_t>(mode);
        }
        break;
      case kOption2:
        HeaderLine("Operating Mode Option 2");
        for (std::uint32_t port = 1; port <= v_.ports.size(); ++port) {
          auto fields = Split(PortValue(port), 5);
          std::int64_t first = Ranged(fields[0], 0, 255);
          std::int64_t high = first >> 4;
          // Bits 2 and 3 must be clear, and exactly one of the four high bits must be set. 35
          // (0x23) passes, 48 (0x30) has two high bits and fails, and 36 (0x24) fails because of
          // bit 2.
          if ((first & 0x0c) != 0 || (high != 1 && high != 2 && high != 4 && high != 8)) throw ParseError{};
          std::uint8_t* r = v_.ports[port - 1].option2;
          r[0] = static_cast<std::uint8_t>(first);
          r[1] = static_cast<std::uint8_t>(Hex(fields[1], 0xff));
          r[2] = static_cast<std::uint8_t>(Hex(fields[2], 0xff));
          PutU16(r + 3, static_cast<std::uint16_t>(Ranged(fields[3], 0, 0xffff)));
          PutU16(r + 5, static_cast<std::uint16_t>(Ranged(fields[4], 0, 1024)));
        }
        break;
      case kOption1:
        HeaderLine("Operating Mode Option 1");
        // Every port but those of mode 7 must have its line, in port order.
        for (std::uint32_t port = 1; port <= v_.ports.size(); ++port) {
          auto& p = v_.ports[port - 1];
          if (p.mode == 7) continue;
          ReadOption1(p, PortValue(port));
        }
        break;
      case kAutoWarning: {
        HeaderLine("Auto Warning");
        // A line is read only if the model has its bit, as in the export. Reading one that was not
        // written would put every later line out of step.
        if (model_.warnings & 0x1)
          PutU16(v_.auto_warning + 2, static_cast<std::uint16_t>(Hex(Value("Mail="), 255)));
        if (model_.warnings & 0x2)
          PutU16(v_.auto_warning + 4, static_cast<std::uint16_t>(Hex(Value("Trap="), 255)));
        if (model_.warnings & 0x4)
          PutU16(v_.auto_warning + 6, static_cast<std::uint16_t>(Hex(Value("Alarm="), 255)));
        // Uses the same two bytes as Alarm. If a model has both bits, the value read last, Relay,
        // is the one that stays.
        if (model_.warnings & 0x8)
          PutU16(v_.auto_warning + 6, static_cast<std::uint16_t>(Hex(Value("Relay="), 255)));
        break;
      }
      case kPortWarning: {
        HeaderLine("Port Auto Warning");
        std::uint32_t first = (model_.warnings & 0x10000) ? 1 : 0;
        std::size_t kinds = 0;
        // Counts just the four low bits, which stand for values on the line. Bit 0x10000 affects
        // the labels only: 0x1000B still means three values.
        for (std::uint32_t bit = 1; bit <= 8; bit <<= 1) kinds += (model_.warnings & bit) ? 1 : 0;
        for (std::uint32_t port = 1; port <= v_.ports.size(); ++port) {
          std::string value = PortValue(port - 1 + first);
          auto& w = v_.ports[port - 1].warning;
          // A model without any of these kinds still has a line for every port, with nothing after
          // the "=".
          if (kinds == 0) {
            if (!value.empty()) throw ParseError{};
            continue;
          }
          auto fields = Split(value, kinds);
          std::size_t next = 0;
          const int slots[4][2] = {{0x1, 1}, {0x2, 2}, {0x4, 3}, {0x8, 3}};
          for (const auto& slot : slots) {
            if (!(model_.warnings & static_cast<std::uint32_t>(slot[0]))) continue;
            // `next` moves on only for kinds the model has, so the values on the line fall into
            // the right bytes even if a kind in between is absent.
            w[slot[1]] = static_cast<std::uint8_t>(Hex(fields[next++], 3));
          }
        }
        break;
      }
      case kAddrReport: {
        HeaderLine("IP Address Report");
        Text(reinterpret_cast<char*>(v_.report), 40, Value("Server"));
        // There is no range check here; the low 16 bits are kept, so 65537 becomes 1.
        PutU16(v_.report + 40, static_cast<std::uint16_t>(Number(Value("Port")) & 0xffff));
        PutU16(v_.report + 42, static_cast<std::uint16_t>(Number(Value("Period")) & 0xffff));
        break;
      }
      case kPassword:
        HeaderLine("Password");
        // The limit of 15 leaves the last byte of the 16 as the terminator.
        Text(v_.password, 15, Value("Password"));
        v_.reset_protect = static_cast<std::uint32_t>(Ranged(Value("LCM & Reset Protect"), 0, 3));
        break;
      case kPpp:
        // Read handles the PPP table before it gets here; the case just completes the switch.
        break;
    }
    BlankLine();
    return kOk;
  }

  // Takes apart the line that ExportOption1Line wrote for the same mode. Numbers and texts go to
  // the offsets of the device item, and the rest of the zeroed record stays as it is.
  void ReadOption1(FileValues::Port& p, const std::string& value) {
    std::uint8_t* r = p.record;
    // Modes 1 and 13 allow this value to be empty, which gives 0. In the other modes that use it,
    // an empty value fails the file.
    auto item69 = [&](const std::string& text, bool optional) {
      p.item69 = static_cast<std::uint16_t>(optional ? OptionalNumber(text, 0, 99) : Ranged(text, 0, 99));
    };
    switch (p.mode) {
      case 0:
      case 12: {
        auto f = Split(value, 2);
        item69(f[0], false);
        PutU16(r + 2, static_cast<std::uint16_t>(Ranged(f[1], 0, 0xffff)));
        break;
      }
      case 1: {
        auto f = Split(value, 3);
        item69(f[0], true);
        // Text beyond 40 characters is cut here, because the next 40 bytes belong to another text
        // of the same item.
        std::memcpy(r, f[1].data(), std::min<std::size_t>(f[1].size(), 40));
        PutU16(r + 160, static_cast<std::uint16_t>(OptionalNumber(f[2], 0, 0xffff)));
        break;
      }
      case 2: {
        auto f = Split(value, 4);
        item69(f[0], false);
        r[0] = static_cast<std::uint8_t>(Ranged(f[1], 1, 8));
        r[1] = static_cast<std::uint8_t>(Ranged(f[2], 0, 1));
        r[2] = static_cast<std::uint8_t>(Ranged(f[3], 0, 1));
        break;
      }
      case 8: {
        auto f = Split(value, 4);
        p.item68 = static_cast<std::uint16_t>(Ranged(f[0], 0, 0xffff));
        item69(f[1], false);
        PutU16(r, static_cast<std::uint16_t>(Ranged(f[2], 0, 0xffff)));
        r[2] = static_cast<std::uint8_t>(Ranged(f[3], 0, 2));
        break;
      }
      case 10:
      case 20: {
        auto f = Split(value, 7);
        p.item68 = static_cast<std::uint16_t>(Ranged(f[0], 0, 0xffff));
        item69(f[1], false);
        // The fields are stored out of byte order, the third one in byte 4, to match the order in
        // which the export writes them.
        r[4] = static_cast<std::uint8_t>(Ranged(f[2], 1, 8));
        PutU16(r + 2, static_cast<std::uint16_t>(Ranged(f[3], 0, 0xffff)));
        PutU16(r, static_cast<std::uint16_t>(Ranged(f[4], 0, 0xffff)));
        r[5] = static_cast<std::uint8_t>(Ranged(f[5], 0, 1));
        r[6] = static_cast<std::uint8_t>(Ranged(f[6], 0, 1));
        break;
      }
      case 13: {
        // Fields 0 and 1 are the plain values, 2 to 9 the text and number pairs, 10 the selector,
        // 11 to 14 four numbers and 15 a flag.
        auto f = Split(value, 16);
        p.item68 = static_cast<std::uint16_t>(OptionalNumber(f[0], 0, 0xffff));
        item69(f[1], true);
        for (int i = 0; i < 4; ++i) {
          // For i = 2 the text is field 6 and goes to offset 80, and its number is field 7 and
          // goes to offset 164.
          const std::string& text = f[2 + 2 * i];
          std::memcpy(r + 40 * i, text.data(), std::min<std::size_t>(text.size(), 40));
          PutU16(r + 160 + 2 * i, static_cast<std::uint16_t>(OptionalNumber(f[3 + 2 * i], 0, 0xffff)));
        }
        // An empty selector means 17. Otherwise only the listed values are taken; a number such as
        // 33 fails the file.
        std::int64_t selector = f[10].empty() ? 17 : Number(f[10]);
        switch (selector) {
          case 17:
          case 18:
          case 20:
          case 24:
          case 34:
          case 68:
          case 136:
            break;
          default:
            throw ParseError{};
        }
        PutU16(r + 176, static_cast<std::uint16_t>(selector));
        for (int i = 0; i < 4; ++i) {
          PutU16(r + 168 + 2 * i, static_cast<std::uint16_t>(OptionalNumber(f[11 + i], 0, 0xffff)));
        }
        r[178] = static_cast<std::uint8_t>(OptionalNumber(f[15], 0, 1));
        break;
      }
      case 14: {
        // One leading number and three fields for each of the four rows make 13. Row 1 starts at
        // field 4 and is stored from offset 12.
        auto f = Split(value, 13);
        PutU16(r + 48, static_cast<std::uint16_t>(OptionalNumber(f[0], 0, 0xffff)));
        for (int row = 0; row < 4; ++row) {
          PutU32(r + 12 * row, Dotted(f[1 + 3 * row], 0));
          PutU32(r + 12 * row + 4, Dotted(f[2 + 3 * row], 0));
          PutU32(r + 12 * row + 8, static_cast<std::uint32_t>(OptionalNumber(f[3 + 3 * row], 0, 65535)));
        }
        break;
      }
      default:
        throw ParseError{};
    }
  }

  // A missing or failing PPP section is left out, not an error.
  void ReadPpp() {
    try {
      // A file may end right after the blank line of the section before, which leaves the table
      // unset without an error.
      if (in_.AtEnd()) return;
      HeaderLine("PPP Table");
      for (int i = 0; i < 16; ++i) {
        Text(reinterpret_cast<char*>(v_.ppp_rows + 32 * i), 16, Value("User" + std::to_string(i + 1) + "="));
        Text(reinterpret_cast<char*>(v_.ppp_rows + 32 * i + 16), 16,
             Value("Pass" + std::to_string(i + 1) + "="));
      }
      BlankLine();
      // Comes after the closing blank line, so a table that breaks off anywhere is not applied.
      v_.ppp = true;
    } catch (const ParseError&) {
      // Rows read before the fault are dropped, so no part of a broken table is kept. The sections
      // read earlier are not affected.
      std::memset(v_.ppp_rows, 0, sizeof v_.ppp_rows);
    }
  }

  LineReader& in_;
  ConfigDevice& device_;
  const legacy::dsc_device& record_;
  const config_model& model_;
  FileValues& v_;
};

// Pass 1: the sections in file order; the first failing setter ends it.
int Apply(ConfigDevice& dev, const config_model& model, const FileValues& v, int& ppp_result) {
  // Holds the code of the latest setter. Settings sent before a failing one are not taken back, so
  // the device may be left with part of the file applied.
  int rc = kOk;
  auto ports = static_cast<std::uint32_t>(v.ports.size());
  // Stores the result and tells whether it was kOk. Chained with || or &&, the steps stop at the
  // first failure, and rc then still holds that code.
  auto step = [&rc](int result) { return (rc = result) == kOk; };
  for (Section section : kSectionOrder) {
    if (!(model.sections & section)) continue;
    switch (section) {
      case kHeader:
      // Both sections only identify the file and the device, so there is nothing to set.
      case kOverview:
        break;
      case kBasic:
        if (!step(dev.SetName(v.name)) ||
            !step(dev.SetTimeZone(static_cast<std::uint32_t>(v.zone), v.zone_index)) ||
            !step(dev.SetTimeServer(v.time_server)) || !step(dev.SetConsole(v.console))) {
          return rc;
        }
        break;
      case kNetwork:
        if (!step(dev.SetIP(v.ip)) || !step(dev.SetNetmask(v.mask)) || !step(dev.SetGateway(v.gateway)) ||
            !step(dev.SetIPConfig(v.ip_mode)) || !step(dev.SetDNS(v.dns1, v.dns2))) {
          return rc;
        }
        break;
      case kSnmp:
        if (!step(dev.SetSNMP(v.snmp))) return rc;
        break;
      case kLldp:
        if (!step(dev.SetLLDP(v.lldp))) return rc;
        break;
      case kMail:
        if (!step(dev.SetMailServer(v.mail)) || !step(dev.SetMailLogin(v.mail_user, v.mail_password)))
          return rc;
        break;
      case kAccessIp:
        if (!step(dev.SetAccessibleIP(v.access_enable, v.access))) return rc;
        break;
      case kSerial:
        for (std::uint32_t port = 1; port <= ports; ++port) {
          const auto& p = v.ports[port - 1];
          char text[16] = {};
          // Copies 15 bytes into a zeroed buffer, so the setter gets terminated text whatever the
          // last byte of the source is.
          std::memcpy(text, p.text, 15);
          if (!step(dev.SetSerialSetting(port, p.speed, p.line, p.flow)) ||
              !step(dev.SetSerialItem50(port, p.item50)) || !step(dev.SetSerialItem52(port, p.item52)) ||
              !step(dev.SetSerialItem55(port, text))) {
            return rc;
          }
        }
        break;
      case kOpMode:
        for (std::uint32_t port = 1; port <= ports; ++port) {
          // Sent for all ports before the option items, because kSectionOrder has this section
          // first.
          if (!step(dev.SetOPMode(port, static_cast<std::uint32_t>(v.ports[port - 1].mode)))) return rc;
        }
        break;
      case kOption2:
        for (std::uint32_t port = 1; port <= ports; ++port) {
          if (!step(dev.SetOPModeItem(77, port, v.ports[port - 1].option2))) return rc;
        }
        break;
      case kOption1:
        for (std::uint32_t port = 1; port <= ports; ++port) {
          const auto& p = v.ports[port - 1];
          bool ok = true;
          // Chooses the items by the mode from the file, not by asking the device. The item
          // numbers for each mode must match those that ExportOption1Line reads, because the
          // record was filled for that one item.
          switch (p.mode) {
            case 0:
            case 12:
              ok =
                  step(dev.SetOPModeValue(69, port, p.item69)) && step(dev.SetOPModeItem(79, port, p.record));
              break;
            case 1:
              ok =
                  step(dev.SetOPModeValue(69, port, p.item69)) && step(dev.SetOPModeItem(64, port, p.record));
              break;
            case 2:
              ok =
                  step(dev.SetOPModeValue(69, port, p.item69)) && step(dev.SetOPModeItem(78, port, p.record));
              break;
            case 8:
              ok = step(dev.SetOPModeValue(68, port, p.item68)) &&
                   step(dev.SetOPModeValue(69, port, p.item69)) &&
                   step(dev.SetOPModeItem(76, port, p.record));
              break;
            case 10:
            case 20:
              ok = step(dev.SetOPModeValue(68, port, p.item68)) &&
                   step(dev.SetOPModeValue(69, port, p.item69)) &&
                   step(dev.SetOPModeItem(79, port, p.record));
              break;
            case 13:
              ok = step(dev.SetOPModeValue(68, port, p.item68)) &&
                   step(dev.SetOPModeValue(69, port, p.item69)) &&
                   step(dev.SetOPModeItem(64, port, p.record));
              break;
            case 14:
              ok = step(dev.SetOPModeItem(73, port, p.record));
              break;
            default:
              // Mode 7 ends up here and sends nothing; `ok` stays true, so the loop goes on with
              // the next port.
              break;
          }
          if (!ok) return rc;
        }
        break;
      case kAutoWarning:
        if (!step(dev.SetAutoWarning(v.auto_warning))) return rc;
        break;
      case kPortWarning:
        for (std::uint32_t port = 1; port <= ports; ++port) {
          if (!step(dev.SetPortAutoWarning(port, v.ports[port - 1].warning))) return rc;
        }
        break;
      case kAddrReport:
        if (!step(dev.SetIPAddrReport(v.report))) return rc;
        break;
      case kPassword: {
        char password[16] = {};
        std::memcpy(password, v.password, 15);
        if (!step(dev.SetPassword(password)) || !step(dev.SetResetProtect(v.reset_protect))) return rc;
        break;
      }
      case kPpp:
        if (v.ppp) {
          // All 16 rows are sent, with unused ones as zeros.
          int result = dev.SetPPPTable(16, v.ppp_rows);
          // A result of -2 ends the import at once, and no save follows. Any other failure is only
          // noted, so that the remaining settings can still be saved.
          if (result == -2) return result;
          if (result != kOk) ppp_result = result;
        }
        break;
    }
  }
  return kOk;
}

}  // namespace

// Parses the whole file first, then applies it, then saves and restarts the device if `restart` is
// not zero. A fault in the text is therefore found before the first setter runs.
int Import_Config_File(ConfigDevice& device, const legacy::dsc_device& record, const char* path,
                       int restart) {
  std::uint32_t ports = ConfigPortCount(record);
  if (ports == 0) return kMismatch;
  // A null path is treated like a file that cannot be opened.
  std::FILE* file = path ? std::fopen(path, "rb") : nullptr;
  if (!file) return kNoFile;
  const config_model* model = FindConfigModel(record.hwid);
  if (!model) {
    std::fclose(file);
    return kMismatch;
  }
  auto values = std::make_unique<FileValues>();
  // Must happen before parsing: the parser and Apply both take the number of ports from this
  // vector, and with an empty one they would skip every port.
  values->ports.resize(ports);
  LineReader reader(file);
  Parser parser(reader, device, record, *model, *values);
  int rc = parser.Read();
  // Closed on success and failure alike, since nothing is read from the file once the values are
  // in memory.
  std::fclose(file);
  if (rc != kOk) return rc;

  int ppp_result = kOk;
  rc = Apply(device, *model, *values, ppp_result);
  if (rc != kOk) return rc;
  // Without `restart` the settings have been sent, but no save is requested here.
  if (restart) {
    rc = device.SaveAndRestart();
    if (rc != kOk) return rc;
  }
  // A PPP table that was not set stays the result, also after the save.
  return ppp_result;
}

// ---------------------------------------------------------------- session

namespace {

// Forwards each ConfigDevice call to the legacy function of the same purpose with the stored
// handle, and returns its code unchanged. It has no state besides the handle and no destructor
// that closes it.
class Session final : public ConfigDevice {
 public:
  explicit Session(int handle) : h_(handle) {}
  int GetKernelInfo(void* info) override { return legacy::dsc_GetKernelInfo(h_, info); }
  int GetName(char* name) override { return legacy::dsc_GetName(h_, name); }
  int GetTimeZone(std::uint32_t* value, std::uint32_t* index) override {
    return legacy::dsc_GetTimeZone(h_, value, index);
  }
  int GetTime(void* time) override { return legacy::dsc_GetTime(h_, time); }
  int GetTimeServer(char* server) override { return legacy::dsc_GetTimeServer(h_, server); }
  int GetConsole(std::uint32_t* value) override { return legacy::dsc_GetConsole(h_, value); }
  int SetName(const char* name) override { return legacy::dsc_SetName(h_, name); }
  int SetTimeZone(std::uint32_t value, std::uint32_t index) override {
    return legacy::dsc_SetTimeZone(h_, value, index);
  }
  int SetTimeServer(const char* server) override { return legacy::dsc_SetTimeServer(h_, server); }
  int SetConsole(std::uint32_t value) override { return legacy::dsc_SetConsole(h_, value); }
  // This call and the other network calls below always name kDefaultLan, so only that interface is
  // read and changed.
  int GetIP(std::uint32_t* address) override { return legacy::dsc_GetIP(h_, kDefaultLan, address); }
  int GetNetmask(std::uint32_t* mask) override { return legacy::dsc_GetNetmask(h_, kDefaultLan, mask); }
  int GetGateway(std::uint32_t* address) override { return legacy::dsc_GetGateway(h_, kDefaultLan, address); }
  int GetIPConfig(std::uint32_t* mode) override { return legacy::dsc_GetIPConfig(h_, kDefaultLan, mode); }
  int GetDNS(std::uint32_t* first, std::uint32_t* second) override {
    return legacy::dsc_GetDNS(h_, kDefaultLan, first, second);
  }
  int SetIP(std::uint32_t address) override { return legacy::dsc_SetIP(h_, kDefaultLan, address); }
  int SetNetmask(std::uint32_t mask) override { return legacy::dsc_SetNetmask(h_, kDefaultLan, mask); }
  int SetGateway(std::uint32_t address) override { return legacy::dsc_SetGateway(h_, kDefaultLan, address); }
  int SetIPConfig(std::uint32_t mode) override { return legacy::dsc_SetIPConfig(h_, kDefaultLan, mode); }
  int SetDNS(std::uint32_t first, std::uint32_t second) override {
    return legacy::dsc_SetDNS(h_, kDefaultLan, first, second);
  }
  int GetSNMP(void* record) override { return legacy::dsc_GetSNMP(h_, record); }
  int SetSNMP(const void* record) override { return legacy::dsc_SetSNMP(h_, record); }
  int GetLLDP(std::uint32_t* value) override { return legacy::dsc_GetLLDP(h_, value); }
  int SetLLDP(const std::uint16_t values[2]) override { return legacy::dsc_SetLLDP(h_, values); }
  int GetMailServer(void* record) override { return legacy::dsc_GetMailServer(h_, record); }
  int GetMailLogin(char* user, char* password) override {
    return legacy::dsc_GetMailLogin(h_, user, password);
  }
  int SetMailServer(const void* record) override { return legacy::dsc_SetMailServer(h_, record); }
  int SetMailLogin(const char* user, const char* password) override {
    return legacy::dsc_SetMailLogin(h_, user, password);
  }
  int GetAccessibleIP(std::uint32_t* enable, legacy::dsc_ip_row* rows) override {
    return legacy::dsc_GetAccessibleIP(h_, 0, enable, rows);
  }
  int SetAccessibleIP(std::uint32_t enable, const legacy::dsc_ip_row* rows) override {
    return legacy::dsc_SetAccessibleIP(h_, enable, rows);
  }
  int GetSerialSetting(std::uint32_t port, void* out) override {
    return legacy::dsc_GetSerialSetting(h_, port, 0, out);
  }
  int GetSerialItem50(std::uint32_t port, std::uint8_t* value) override {
    return legacy::dsc_GetSerialItem50(h_, port, 0, value);
  }
  int GetSerialItem52(std::uint32_t port, std::uint8_t* value) override {
    return legacy::dsc_GetSerialItem52(h_, port, 0, value);
  }
  int GetSerialItem55(std::uint32_t port, char* text) override {
    return legacy::dsc_GetSerialItem55(h_, port, text);
  }
  int SetSerialSetting(std::uint32_t port, std::uint8_t speed, std::uint8_t line,
                       std::uint8_t flow) override {
    return legacy::dsc_SetSerialSetting(h_, port, speed, line, flow);
  }
  int SetSerialItem50(std::uint32_t port, std::uint32_t value) override {
    return legacy::dsc_SetSerialItem50(h_, port, value);
  }
  int SetSerialItem52(std::uint32_t port, std::uint32_t value) override {
    return legacy::dsc_SetSerialItem52(h_, port, value);
  }
  int SetSerialItem55(std::uint32_t port, const char* text) override {
    return legacy::dsc_SetSerialItem55(h_, port, text);
  }
  int GetOPMode(std::uint32_t port, std::int32_t* mode) override {
    return legacy::dsc_GetOPMode(h_, port, mode);
  }
  int SetOPMode(std::uint32_t port, std::uint32_t mode) override {
    return legacy::dsc_SetOPMode(h_, port, mode);
  }
  int GetOPModeItem(int code, std::uint32_t port, void* out) override {
    return legacy::dsc_GetOPModeItem(h_, code, port, out);
  }
  int SetOPModeItem(int code, std::uint32_t port, const void* record) override {
    return legacy::dsc_SetOPModeItem(h_, code, port, record);
  }
  int SetOPModeValue(int code, std::uint32_t port, std::uint16_t value) override {
    return legacy::dsc_SetOPModeValue(h_, code, port, value);
  }
  int GetAutoWarning(void* record) override { return legacy::dsc_GetAutoWarning(h_, record); }
  int SetAutoWarning(const void* record) override { return legacy::dsc_SetAutoWarning(h_, record); }
  int GetPortAutoWarning(std::uint32_t port, void* record) override {
    return legacy::dsc_GetPortAutoWarning(h_, port, record);
  }
  int SetPortAutoWarning(std::uint32_t port, const void* record) override {
    return legacy::dsc_SetPortAutoWarning(h_, port, record);
  }
  int GetIPAddrReport(void* report) override { return legacy::dsc_GetIPAddrReport(h_, kDefaultLan, report); }
  int SetIPAddrReport(const void* report) override {
    return legacy::dsc_SetIPAddrReport(h_, kDefaultLan, report);
  }
  int GetResetProtect(std::uint8_t* flag) override { return legacy::dsc_GetResetProtect(h_, flag); }
  int SetResetProtect(std::uint32_t flag) override { return legacy::dsc_SetResetProtect(h_, flag); }
  int SetPassword(const char* password) override { return legacy::dsc_SetPassword(h_, password); }
  int GetPPPTable(std::uint32_t* count, std::uint8_t* rows) override {
    return legacy::dsc_GetPPPTable(h_, count, rows);
  }
  int SetPPPTable(std::uint32_t count, const std::uint8_t* rows) override {
    return legacy::dsc_SetPPPTable(h_, count, rows);
  }
  int SaveAndRestart() override { return legacy::dsc_SaveAndRestart_Ex(h_, 0, 0); }

 private:
  int h_;
};

}  // namespace

// The caller owns the returned object and also remains responsible for the handle, which has to
// stay usable for as long as the object is called.
std::unique_ptr<ConfigDevice> SessionConfigDevice(int handle) { return std::make_unique<Session>(handle); }

}  // namespace plugins::tessvo
