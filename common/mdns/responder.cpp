/*
 * Answers mDNS queries from a background thread, using one UDP socket joined to the multicast
 * group of a single interface. The constructor picks IPv4 or IPv6, prepares the socket and then
 * starts the loop, which parses each datagram and multicasts the whole record list in reply to a
 * query, whatever name it asks for. The destructor ends that loop before the socket goes away. A
 * separate helper builds a linked record set that can be served this way.
 */
#include "common/mdns/responder.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace common::mdns {

namespace {

// Compares address bytes only, ignoring the scope, so the first interface holding the address
// wins. Returns 0, which names no particular interface, when the list cannot be read or nothing
// matches.
unsigned InterfaceOf(const in6_addr& address) {
  unsigned index = 0;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return 0;
  for (ifaddrs* i = list; i && index == 0; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET6) continue;
    if (std::memcmp(&reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr, &address, 16) == 0) {
      index = ::if_nametoindex(i->ifa_name);
    }
  }
  ::freeifaddrs(list);
  return index;
}

}  // namespace

Responder::Responder(std::vector<Record> records, const char* interface_address) : records_(std::move(records)) {
  ipv6_ = std::strchr(interface_address, ':') != nullptr;
  if (ipv6_) {
    fd_ = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // These options must be set before bind, so that port 5353 can be shared with other sockets
    // that also allow it.
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one));
    ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
    sockaddr_in6 local{};
    local.sin6_family = AF_INET6;
    local.sin6_port = htons(5353);
    (void)::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local));
    in6_addr own{};
    ::inet_pton(AF_INET6, interface_address, &own);
    interface_index_ = InterfaceOf(own);
    ipv6_mreq req{};
    ::inet_pton(AF_INET6, "ff02::fb", &req.ipv6mr_multiaddr);
    req.ipv6mr_interface = interface_index_;
    ::setsockopt(fd_, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &req, sizeof(req));
    ::setsockopt(fd_, IPPROTO_IPV6, IPV6_MULTICAST_IF, &interface_index_, sizeof(interface_index_));
    // Started last because Run reads the descriptor, the address family and the interface index
    // without a lock.
    thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
    return;
  }
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(5353);
  (void)::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local));
  ip_mreq req{};
  ::inet_pton(AF_INET, "224.0.0.251", &req.imr_multiaddr);
  ::inet_pton(AF_INET, interface_address, &req.imr_interface);
  ::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof(req));
  ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &req.imr_interface, sizeof(req.imr_interface));
  thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

Responder::~Responder() {
  // Joining before close keeps Run from using a closed descriptor; an idle loop notices the stop
  // within about 50 ms, its poll timeout.
  thread_.request_stop();
  thread_.join();
  ::close(fd_);
}

void Responder::Run(std::stop_token stop) {
  std::vector<uint8_t> buf(9000);
  while (!stop.stop_requested()) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n <= 0) continue;
    auto m = Parse(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
    // The top bit marks a response. Replies go to the group this socket has joined, so one may
    // loop back: its flags 0x8400 & 0x8000 are nonzero, and it is skipped instead of answered
    // again.
    if (!m || (m->flags & 0x8000) != 0) continue;
    // Counts query messages, not the questions inside them; atomic because Questions() may be
    // called from another thread.
    ++questions_;
    auto answer = BuildResponse(records_);
    if (ipv6_) {
      sockaddr_in6 to{};
      to.sin6_family = AF_INET6;
      to.sin6_port = htons(5353);
      // ff02::fb is link-local, so the scope id tells the kernel which link to send on.
      to.sin6_scope_id = interface_index_;
      ::inet_pton(AF_INET6, "ff02::fb", &to.sin6_addr);
      ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
      continue;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5353);
    ::inet_pton(AF_INET, "224.0.0.251", &to.sin_addr);
    ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  }
}

std::vector<Record> Instance(const std::string& instance, const std::string& host, std::array<uint8_t, 4> ip,
                             std::vector<std::string> txt) {
  // The records form a chain: PTR leads to this name, SRV and TXT are filed under it, and the SRV
  // target matches the A record's name. With host "dev1", both are dev1.local.
  Name name = {instance, "_zorv", "_tcp", "local"};
  Record ptr{.name = {"_zorv", "_tcp", "local"}, .type = kTypePTR, .rrclass = kClassIN, .ttl = 120};
  ptr.target = name;
  Record srv{.name = name, .type = kTypeSRV, .rrclass = kClassIN, .ttl = 120};
  srv.port = 443;
  srv.target = {host, "local"};
  Record text{.name = name, .type = kTypeTXT, .rrclass = kClassIN, .ttl = 120};
  text.txt = std::move(txt);
  Record a{.name = {host, "local"}, .type = kTypeA, .rrclass = kClassIN, .ttl = 120};
  a.address = ip;
  return {ptr, srv, text, a};
}

}  // namespace common::mdns
