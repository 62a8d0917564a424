/*
 * Finds service instances by multicasting a PTR question at intervals and piecing the answers
 * together from one UDP socket. PTR records create pending instances, SRV and TXT records fill
 * them in, and A records go to a separate table of host addresses, so the parts may arrive in
 * different packets and in any order. The callback runs on the calling thread between receives,
 * and whatever is still incomplete is settled after the loop.
 */
#include "common/mdns/browse.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "common/mdns/message.hpp"

namespace common::mdns {

namespace {

// Owns the descriptor so that each early return in Browse closes it. Copying is disabled because
// two owners would close the same descriptor twice.
class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Reads errno, so it must run directly after the failed call, before another call can change it.
std::string Errno(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

// The IPv4 addresses of the interfaces that are up and can multicast.
std::vector<in_addr> MulticastInterfaces() {
  std::vector<in_addr> out;
  ifaddrs* list = nullptr;
  // A failure here looks the same as having no usable interface, and Browse then reports that none
  // can join the group.
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // An interface can be listed without an address, so the null check has to come before the
    // family is read.
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    if ((it->ifa_flags & IFF_UP) == 0 || (it->ifa_flags & IFF_MULTICAST) == 0) continue;
    out.push_back(reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr);
  }
  ::freeifaddrs(list);
  return out;
}

// DNS names compare without regard to ASCII case. Comparing label by label keeps a dot inside an
// instance label from being taken for a separator.
bool SameName(const Name& a, const Name& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].size() != b[i].size()) return false;
    for (size_t k = 0; k < a[i].size(); ++k) {
      // The cast is needed because std::tolower is undefined for negative values, which bytes
      // above 0x7F are where char is signed.
      if (std::tolower(static_cast<unsigned char>(a[i][k])) !=
          std::tolower(static_cast<unsigned char>(b[i][k]))) {
        return false;
      }
    }
  }
  return true;
}

// What is known so far of one instance. The target keeps the SRV host as labels for the address
// lookup, while the entry holds the formatted text.
struct Pending {
  Name name;
  bool haveSRV = false, haveTXT = false;
  ServiceEntry entry;
  Name target;
  bool reported = false;
};

}  // namespace

std::expected<void, std::string> Browse(const BrowseOptions& options, std::stop_token stop,
                                        const std::function<void(const ServiceEntry&)>& onEntry) {
  // The defaults give "_zorv._tcp.local.", which becomes the three labels _zorv, _tcp and local.
  std::string dotted = options.service + "." + options.domain;
  if (!dotted.empty() && dotted.back() == '.') dotted.pop_back();
  auto service = ParseName(dotted);
  if (!service) return std::unexpected(service.error());
  in_addr group{};
  if (::inet_pton(AF_INET, options.group.c_str(), &group) != 1)
    return std::unexpected("invalid multicast group");

  Socket sock;
  if (sock.fd() < 0) return std::unexpected(Errno("socket"));
  // Both options must be set before bind; they let this socket share the port with other sockets
  // that also allow it, such as a system mDNS daemon.
  int one = 1;
  ::setsockopt(sock.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  ::setsockopt(sock.fd(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(options.port);
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(sock.fd(), reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
    return std::unexpected(Errno("bind"));
  }
  // Loopback of multicast lets a responder on this same host hear the question. It also brings our
  // own questions back, which the response check in the loop drops.
  unsigned char loop = 1, ttl = 255;
  ::setsockopt(sock.fd(), IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop));
  ::setsockopt(sock.fd(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl));
  auto interfaces = MulticastInterfaces();
  std::vector<in_addr> joined;
  for (const auto& itf : interfaces) {
    ip_mreq req{};
    req.imr_multiaddr = group;
    req.imr_interface = itf;
    // An interface with two addresses is listed twice, and the second join then fails with
    // EADDRINUSE although the membership exists, so that error counts as joined.
    if (::setsockopt(sock.fd(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof(req)) == 0 ||
        errno == EADDRINUSE) {
      joined.push_back(itf);
    }
  }
  if (joined.empty()) return std::unexpected("no interface can join the mDNS group");

  const auto query = BuildQuery(*service, kTypePTR);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(options.port);
  to.sin_addr = group;
  // The outgoing interface is a setting of the socket, so it is switched before each send. A
  // failed send is not reported; the next round asks again.
  auto ask = [&] {
    for (const auto& itf : joined) {
      ::setsockopt(sock.fd(), IPPROTO_IP, IP_MULTICAST_IF, &itf, sizeof(itf));
      ::sendto(sock.fd(), query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    }
  };

  std::vector<Pending> instances;
  // Kept for the whole browse, since an address may arrive before the SRV record that names its
  // host.
  std::map<std::string, std::string> addresses;  // host name (lower case, dotted) -> IPv4
  auto key = [](const Name& n) {
    std::string k = FormatName(n);
    for (auto& ch : k) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return k;
  };
  auto report = [&](Pending& p) {
    if (p.reported) return;
    auto addr = addresses.find(key(p.target));
    if (addr != addresses.end()) p.entry.ipv4 = addr->second;
    p.reported = true;
    onEntry(p.entry);
  };

  const auto deadline = std::chrono::steady_clock::now() + options.duration;
  auto nextAsk = std::chrono::steady_clock::now();
  std::vector<uint8_t> buffer(9000);
  while (!stop.stop_requested()) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    if (now >= nextAsk) {
      ask();
      nextAsk = now + options.queryInterval;
    }
    // Sleeps until the nearest of the deadline and the next question, but at most about 100 ms so
    // that a stop request is noticed soon. The added millisecond makes up for truncation: 0.4 ms
    // left would otherwise become a zero timeout and spin.
    auto wait = std::min(
        {deadline - now, nextAsk - now, std::chrono::steady_clock::duration(std::chrono::milliseconds(100))});
    pollfd pfd{sock.fd(), POLLIN, 0};
    int ready = ::poll(
        &pfd, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()) + 1);
    if (ready <= 0) continue;
    ssize_t n = ::recv(sock.fd(), buffer.data(), buffer.size(), 0);
    if (n <= 0) continue;
    auto message = Parse(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)));
    if (!message || (message->flags & 0x8000) == 0) continue;  // only responses
    // Instances and addresses are collected in a first pass and SRV and TXT records matched in a
    // second, so an SRV record placed before its PTR in the same message still counts.
    for (const auto& rec : message->records) {
      // The target must be longer than the service name: with three service labels it needs a
      // fourth in front, which is the instance label read below.
      if (rec.type == kTypePTR && SameName(rec.name, *service) && rec.target.size() > service->size()) {
        bool known = false;
        for (const auto& p : instances) known = known || SameName(p.name, rec.target);
        if (!known && instances.size() < 1024) {
          Pending p;
          p.name = rec.target;
          p.entry.instance = FormatLabel(rec.target.front());
          instances.push_back(std::move(p));
        }
      } else if (rec.type == kTypeA) {
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, rec.address.data(), text, sizeof(text));
        if (addresses.size() < 1024) addresses[key(rec.name)] = text;
      }
    }
    for (const auto& rec : message->records) {
      for (auto& p : instances) {
        if (!SameName(p.name, rec.name)) continue;
        if (rec.type == kTypeSRV) {
          p.haveSRV = true;
          p.target = rec.target;
          p.entry.host = FormatName(rec.target);
          p.entry.port = rec.port;
        } else if (rec.type == kTypeTXT) {
          p.haveTXT = true;
          p.entry.txt = rec.txt;
        }
      }
    }
    // Checked only after the whole message is taken in, so that an entry carries everything that
    // message said.
    for (auto& p : instances) {
      if (p.haveSRV && p.haveTXT && addresses.contains(key(p.target))) report(p);
    }
  }
  // Also runs after a stop request. Instances known only from a PTR record are left out, and those
  // already reported are skipped inside report.
  for (auto& p : instances) {
    if (p.haveSRV || p.haveTXT) report(p);
  }
  return {};
}

}  // namespace common::mdns
