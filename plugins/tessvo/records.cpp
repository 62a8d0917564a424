/*
 * Turns a device node into the two host texts: an XML record in which each value sits in its own
 * CDATA section, and an information text of tab-separated lines. The layouts are templates over
 * the node type, so legacy and secure devices share them. The public overloads add only what
 * differs: a legacy node keeps serial and flag as numbers, a secure node as text.
 */
#include "plugins/tessvo/records.hpp"

#include <cstdio>
#include <cstring>

#include "plugins/platform/cdata.hpp"

namespace plugins::tessvo {

namespace {

// Deducing N hands the field's full size along, so a text that fills its array without a
// terminator still has a known end.
template <std::size_t N>
std::string Cdata(const char (&field)[N]) {
  return platform::CdataText(field, N);
}

// "00-11-22-AA-BB-CC" from the twelve characters of the MAC text; a shorter
// text leaves the missing characters out rather than writing terminators.
std::string DashedMac(const char (&mac)[13]) {
  std::string out;
  for (std::size_t i = 0; i < 12 && mac[i]; ++i) {
    // The dash goes in ahead of a character that exists, so "0011" gives "00-11" with no dash at
    // the end.
    if (i > 0 && i % 2 == 0) out += '-';
    out += mac[i];
  }
  return out;
}

template <std::size_t N>
std::string Text(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

// Nothing is escaped here: the value must already be fit for a CDATA section, as digits or the
// result of Cdata are.
std::string Element(const char* name, const std::string& value) {
  return std::string("<") + name + "><![CDATA[" + value + "]]></" + name + ">";
}

template <typename Node>
std::string Record(const Node& d, const std::string& serial, const std::string& svrflag) {
  std::string out = "<PELQ_DEV>";
  out.reserve(768);
  out += Element("ip", Cdata(d.ip));
  out += Element("model", Cdata(d.model));
  out += Element("mac", Cdata(d.mac));
  out += Element("netmask", Cdata(d.netmask));
  out += Element("gateway", Cdata(d.gateway));
  out += Element("dns1", Cdata(d.dns1));
  out += Element("dns2", Cdata(d.dns2));
  out += Element("serial", serial);
  out += Element("name", Cdata(d.name));
  out += Element("location", Cdata(d.location));
  out += Element("svrflag", svrflag);
  out += Element("security_lvl", std::to_string(d.security_level));
  out += Element("firm_version", Cdata(d.firmware));
  out += "</PELQ_DEV>";
  return out;
}

template <typename Node>
std::string InfoHead(const Node& d) {
  return "Model\t" + Text(d.model) + "\nName\t" + Text(d.name) + "\nIP Address\t" + Text(d.ip) + "\nNetmask\t" +
         Text(d.netmask) + "\nGateway\t" + Text(d.gateway) + "\nMAC Address\t" + DashedMac(d.mac) + "\n";
}

}  // namespace

std::string PelqDevRecord(const device_list_node& d) {
  return Record(d, std::to_string(d.serial), std::to_string(d.svrflag));
}

std::string PelqDevRecord(const sds_device_list_node& d) {
  return Record(d, Cdata(d.serial), Cdata(d.svrflag));
}

std::string DeviceInfoText(const device_list_node& d) {
  // The cast prints the serial as signed: 0xffffffff reads -1 here but 4294967295 in the search
  // record.
  return InfoHead(d) + "Serial No\t" + std::to_string(static_cast<std::int32_t>(d.serial)) + "\n";
}

std::string DeviceInfoText(const sds_device_list_node& d) {
  // The colon-separated tail has no closing newline, and an empty field still keeps its colon.
  return InfoHead(d) + "Serial No\t" + Text(d.serial) + "\n:" + Text(d.name) + ":" + Text(d.location) + ":" +
         Text(d.serial) + ":" + Text(d.firmware);
}

}  // namespace plugins::tessvo
