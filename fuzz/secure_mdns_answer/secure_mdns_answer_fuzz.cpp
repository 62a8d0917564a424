// An mDNS datagram read record by record into the secure client's collector.
#include <cstddef>
#include <cstdint>
#include <span>

#include "plugins/secure-client/mdns_search.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  plugins::secure::MdnsCollector collector;
  int completed = 0;
  plugins::secure::sdsc_ReadMdnsDatagram(std::span<const std::uint8_t>(data, size), "_zorv._tcp.local", collector,
                                         [&](const plugins::secure::MdnsCollector& c) {
                                           std::uint8_t mac[6];
                                           // The collected MAC text comes from the datagram, so it
                                           // goes through the parser as it stands; the result is
                                           // not checked.
                                           plugins::secure::sdsc_ParseMac(c.mac.c_str(), mac);
                                           // Returns true for the first 999 calls and false from
                                           // the 1000th on.
                                           return ++completed < 1000;
                                         });
  return 0;
}
