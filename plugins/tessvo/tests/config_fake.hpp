/*
 * Implements ConfigDevice on plain public fields, so a test can prepare state, run the
 * configuration code and then inspect both the fields and the call log. Getters copy fields out
 * and give 1; setters store their input and end in Set, which logs the name and picks the result.
 * The PPP table pair stands apart, with results of its own in ppp_get and ppp_set. Per-port
 * methods reach their state through P, which takes port numbers from 1.
 */
#pragma once
// A device kept in memory for the text configuration file: getters read its
// state, setters write it and record their names in call order.
#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "plugins/tessvo/config_file.hpp"

namespace plugins::tessvo {

inline std::uint32_t Ip(const char* text) { return inet_addr(text); }

class FakeDevice final : public ConfigDevice {
 public:
  // State of one serial port. The arrays items and values are both indexed directly by item code,
  // so codes must stay within 0 to 79.
  struct PortState {
    std::uint32_t rate = 9600;
    std::uint8_t line = 0x03, flow = 1, item50 = 1, item52 = 2;
    char text[16] = "tty";
    std::int32_t mode = 0;
    std::uint8_t items[80][256] = {};
    std::uint16_t values[80] = {};
    std::uint8_t warning[4] = {};
  };

  // The version is at offset 0 and the serial number at offset 8, four bytes each; the constructor
  // leaves the other bytes zero.
  std::uint8_t kernel[16] = {};
  char name[41] = "line-1";
  std::uint32_t zone = 3600, zone_index = 0, console = 5;
  std::uint16_t time[8] = {124, 2, 0, 1, 8, 5, 9, 0};
  char time_server[41] = "pool.example";
  std::uint32_t ip = Ip("10.1.2.3"), mask = Ip("255.255.0.0"), gateway = 0xffffffffu, ip_mode = 1;
  std::uint32_t dns1 = Ip("10.1.0.53"), dns2 = 0;
  // A four-byte enable value, then four texts of 40 bytes at 4, 44, 84 and 124: 4 + 4 * 40 = 164.
  std::uint8_t snmp[164] = {};
  std::uint32_t lldp = 0;
  // SetLLDP stores its pair here and leaves lldp alone, so GetLLDP keeps giving the value the test
  // prepared.
  std::uint16_t lldp_set[2] = {};
  std::uint8_t mail[364] = {};
  // Sixteen characters and a terminator, but GetMailLogin copies only 16 bytes: a text of full
  // length reaches the caller without its terminator.
  char mail_user[17] = "mailer", mail_password[17] = "m-secret";
  std::uint32_t access_enable = 1;
  legacy::dsc_ip_row access[16] = {};
  std::vector<PortState> ports;
  std::uint16_t auto_warning[4] = {0, 0x11, 0x22, 0x33};
  // A text in the first 40 bytes, then the port at 40 and the period at 42, two bytes each.
  std::uint8_t report[44] = {};
  std::uint8_t reset_protect = 2;
  // Has a setter but no getter, so tests read the field itself.
  std::string password;
  // Results of the PPP getter and setter; with a value other than 1 the call returns it and copies
  // nothing.
  int ppp_get = 1, ppp_set = 1;
  // Sixteen rows of 32 bytes; the constructor fills the first with a user name at 0 and a password
  // at 16.
  std::uint8_t ppp[512] = {};
  std::vector<std::string> calls;
  int failing_setter_result = 1;
  // Must equal the logged text exactly, including the code for mode items, such as
  // "SetOPModeItem77".
  std::string failing_setter;

  explicit FakeDevice(std::size_t port_count) : ports(port_count) {
    std::uint32_t version = 0x03010200, serial = 4711;
    std::memcpy(kernel, &version, 4);
    std::memcpy(kernel + 8, &serial, 4);
    std::uint32_t enable = 4;
    std::memcpy(snmp, &enable, 4);
    std::strcpy(reinterpret_cast<char*>(snmp + 4), "public-ro");
    std::strcpy(reinterpret_cast<char*>(snmp + 44), "ops");
    std::strcpy(reinterpret_cast<char*>(snmp + 84), "hall 2");
    std::strcpy(reinterpret_cast<char*>(snmp + 124), "10.1.0.9");
    std::strcpy(reinterpret_cast<char*>(mail), "smtp.example");
    std::strcpy(reinterpret_cast<char*>(mail + 44), "dev@example.org");
    std::strcpy(reinterpret_cast<char*>(mail + 108), "ops@example.org");
    access[0] = {1, Ip("10.1.0.0"), Ip("255.255.0.0")};
    std::strcpy(reinterpret_cast<char*>(report), "report.example");
    std::uint16_t port = 4000, period = 60;
    std::memcpy(report + 40, &port, 2);
    std::memcpy(report + 42, &period, 2);
    // Ports start out identical, so a test that must tell them apart has to change one first.
    for (auto& p : ports) {
      p.items[77][0] = 0x10;
      p.items[77][1] = 0xAB;
      p.values[69] = 7;
    }
    std::strcpy(reinterpret_cast<char*>(ppp), "dialin");
    std::strcpy(reinterpret_cast<char*>(ppp + 16), "p-secret");
  }

  // Callers store their value before they come here, so a setter made to fail has still changed
  // the state and still appears in the log.
  int Set(const std::string& call) {
    calls.push_back(call);
    return call == failing_setter ? failing_setter_result : 1;
  }
  // The at() call throws std::out_of_range for a bad port; port 0 wraps to 4294967295 and is
  // caught the same way.
  PortState& P(std::uint32_t port) { return ports.at(port - 1); }

  // The comma operator runs the copy first and then yields 1, the success result; the one-line
  // methods below use the same form.
  int GetKernelInfo(void* out) override { return std::memcpy(out, kernel, 16), 1; }
  int GetName(char* out) override { return std::memcpy(out, name, 41), 1; }
  int GetTimeZone(std::uint32_t* v, std::uint32_t* i) override { return *v = zone, *i = zone_index, 1; }
  int GetTime(void* out) override { return std::memcpy(out, time, 16), 1; }
  // Copies 40 of the 41 bytes, so a server name of 40 characters arrives without a terminator.
  int GetTimeServer(char* out) override { return std::memcpy(out, time_server, 40), 1; }
  int GetConsole(std::uint32_t* v) override { return *v = console, 1; }
  // The copy has no length check, so the text may have at most 40 characters.
  int SetName(const char* v) override { return std::strcpy(name, v), Set("SetName"); }
  int SetTimeZone(std::uint32_t v, std::uint32_t i) override {
    return zone = v, zone_index = i, Set("SetTimeZone");
  }
  int SetTimeServer(const char* v) override { return std::strcpy(time_server, v), Set("SetTimeServer"); }
  int SetConsole(std::uint32_t v) override { return console = v, Set("SetConsole"); }
  int GetIP(std::uint32_t* v) override { return *v = ip, 1; }
  int GetNetmask(std::uint32_t* v) override { return *v = mask, 1; }
  int GetGateway(std::uint32_t* v) override { return *v = gateway, 1; }
  int GetIPConfig(std::uint32_t* v) override { return *v = ip_mode, 1; }
  int GetDNS(std::uint32_t* a, std::uint32_t* b) override { return *a = dns1, *b = dns2, 1; }
  int SetIP(std::uint32_t v) override { return ip = v, Set("SetIP"); }
  int SetNetmask(std::uint32_t v) override { return mask = v, Set("SetNetmask"); }
  int SetGateway(std::uint32_t v) override { return gateway = v, Set("SetGateway"); }
  int SetIPConfig(std::uint32_t v) override { return ip_mode = v, Set("SetIPConfig"); }
  int SetDNS(std::uint32_t a, std::uint32_t b) override { return dns1 = a, dns2 = b, Set("SetDNS"); }
  int GetSNMP(void* out) override { return std::memcpy(out, snmp, 164), 1; }
  int SetSNMP(const void* in) override { return std::memcpy(snmp, in, 164), Set("SetSNMP"); }
  int GetLLDP(std::uint32_t* v) override { return *v = lldp, 1; }
  int SetLLDP(const std::uint16_t v[2]) override {
    return lldp_set[0] = v[0], lldp_set[1] = v[1], Set("SetLLDP");
  }
  int GetMailServer(void* out) override { return std::memcpy(out, mail, 364), 1; }
  int GetMailLogin(char* u, char* p) override {
    return std::memcpy(u, mail_user, 16), std::memcpy(p, mail_password, 16), 1;
  }
  int SetMailServer(const void* in) override { return std::memcpy(mail, in, 364), Set("SetMailServer"); }
  int SetMailLogin(const char* u, const char* p) override {
    return std::strcpy(mail_user, u), std::strcpy(mail_password, p), Set("SetMailLogin");
  }
  // Here access is the member array, so its sizeof covers all 16 rows; rows must have room for
  // them.
  int GetAccessibleIP(std::uint32_t* e, legacy::dsc_ip_row* rows) override {
    return *e = access_enable, std::memcpy(rows, access, sizeof access), 1;
  }
  int SetAccessibleIP(std::uint32_t e, const legacy::dsc_ip_row* rows) override {
    return access_enable = e, std::memcpy(access, rows, sizeof access), Set("SetAccessibleIP");
  }
  // Fills six bytes: the rate in the first four, then line and flow.
  int GetSerialSetting(std::uint32_t port, void* out) override {
    auto* o = static_cast<std::uint8_t*>(out);
    std::memcpy(o, &P(port).rate, 4);
    o[4] = P(port).line;
    o[5] = P(port).flow;
    return 1;
  }
  int GetSerialItem50(std::uint32_t port, std::uint8_t* v) override { return *v = P(port).item50, 1; }
  int GetSerialItem52(std::uint32_t port, std::uint8_t* v) override { return *v = P(port).item52, 1; }
  int GetSerialItem55(std::uint32_t port, char* out) override {
    return std::memcpy(out, P(port).text, 16), 1;
  }
  // The getter returns rate unconverted, so after this call it reports the speed index where it
  // gave a rate such as 9600 before.
  int SetSerialSetting(std::uint32_t port, std::uint8_t speed, std::uint8_t line,
                       std::uint8_t flow) override {
    P(port).rate = speed;  // the index; compared as such by the tests
    P(port).line = line;
    P(port).flow = flow;
    return Set("SetSerialSetting");
  }
  // The field is one byte wide and keeps only the low eight bits: 258 is stored as 2.
  int SetSerialItem50(std::uint32_t port, std::uint32_t v) override {
    return P(port).item50 = v, Set("SetSerialItem50");
  }
  int SetSerialItem52(std::uint32_t port, std::uint32_t v) override {
    return P(port).item52 = v, Set("SetSerialItem52");
  }
  int SetSerialItem55(std::uint32_t port, const char* t) override {
    return std::strcpy(P(port).text, t), Set("SetSerialItem55");
  }
  int GetOPMode(std::uint32_t port, std::int32_t* m) override { return *m = P(port).mode, 1; }
  int SetOPMode(std::uint32_t port, std::uint32_t m) override { return P(port).mode = m, Set("SetOPMode"); }
  // Codes 68 and 69 are two-byte values; for other codes the caller's buffer must hold 256 bytes.
  int GetOPModeItem(int code, std::uint32_t port, void* out) override {
    if (code == 68 || code == 69) return std::memcpy(out, &P(port).values[code], 2), 1;
    return std::memcpy(out, P(port).items[code], 256), 1;
  }
  int SetOPModeItem(int code, std::uint32_t port, const void* in) override {
    std::memcpy(P(port).items[code], in, 256);
    return Set("SetOPModeItem" + std::to_string(code));
  }
  // Logs under the same name as SetOPModeItem, so code 69 appears as "SetOPModeItem69" whichever
  // method was used. Only codes 68 and 69 can be read back through GetOPModeItem.
  int SetOPModeValue(int code, std::uint32_t port, std::uint16_t v) override {
    P(port).values[code] = v;
    return Set("SetOPModeItem" + std::to_string(code));
  }
  int GetAutoWarning(void* out) override { return std::memcpy(out, auto_warning, 8), 1; }
  int SetAutoWarning(const void* in) override {
    return std::memcpy(auto_warning, in, 8), Set("SetAutoWarning");
  }
  int GetPortAutoWarning(std::uint32_t port, void* out) override {
    return std::memcpy(out, P(port).warning, 4), 1;
  }
  int SetPortAutoWarning(std::uint32_t port, const void* in) override {
    return std::memcpy(P(port).warning, in, 4), Set("SetPortAutoWarning");
  }
  int GetIPAddrReport(void* out) override { return std::memcpy(out, report, 44), 1; }
  int SetIPAddrReport(const void* in) override { return std::memcpy(report, in, 44), Set("SetIPAddrReport"); }
  int GetResetProtect(std::uint8_t* f) override { return *f = reset_protect, 1; }
  int SetResetProtect(std::uint32_t f) override { return reset_protect = f, Set("SetResetProtect"); }
  int SetPassword(const char* p) override { return password = p, Set("SetPassword"); }
  // On failure neither the count nor the rows are written.
  int GetPPPTable(std::uint32_t* count, std::uint8_t* rows) override {
    if (ppp_get != 1) return ppp_get;
    return *count = 16, std::memcpy(rows, ppp, 512), 1;
  }
  // Logs by itself instead of through Set, so failing_setter has no effect here. Unlike the other
  // setters, it keeps the old table when it fails. The count is ignored and 512 bytes are copied,
  // so the caller must pass all 16 rows.
  int SetPPPTable(std::uint32_t, const std::uint8_t* rows) override {
    calls.push_back("SetPPPTable");
    if (ppp_set == 1) std::memcpy(ppp, rows, 512);
    return ppp_set;
  }
  // Changes no state; its place in the log shows which setters ran before it.
  int SaveAndRestart() override { return Set("SaveAndRestart"); }
};

}  // namespace plugins::tessvo
