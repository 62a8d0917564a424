// Linux: getifaddrs for the local addresses, rtnetlink for the tables.
#include <ifaddrs.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "plugins/platform/netif.hpp"

namespace plugins::platform {
namespace {

// Protocol value that marks the routes and neighbour entries we write; no
// routing daemon uses it.
constexpr std::uint8_t kOwnProtocol = 0x7b;

// Turns a prefix length into a mask in network byte order: for 24, 0xffffffff >> 24 is 0xff and
// its complement 0xffffff00, that is 255.255.255.0. Lengths of 32 and more are handled apart
// because shifting a 32-bit value by 32 is undefined.
std::uint32_t MaskOf(unsigned prefix) {
  if (prefix == 0) return 0;
  std::uint32_t host = prefix >= 32 ? 0xffffffffu : ~(0xffffffffu >> prefix);
  return htonl(host);
}

// One netlink request built in place. nlmsg_len doubles as the write position, so the order is
// constructor, Body, then the Add calls. The largest request built here, a route, takes 60 bytes:
// a 16-byte header, a 12-byte rtmsg and four attributes of 8 bytes.
class Request {
 public:
  Request(std::uint16_t type, std::uint16_t flags) {
    hdr()->nlmsg_len = NLMSG_LENGTH(0);
    hdr()->nlmsg_type = type;
    hdr()->nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | flags);
  }
  // Sets the length to header plus T, so calling it after Add would drop the attributes already
  // written. Fields the caller does not set stay zero from the buffer's initialisation.
  template <typename T>
  T* Body() {
    auto* p = reinterpret_cast<T*>(NLMSG_DATA(hdr()));
    hdr()->nlmsg_len = NLMSG_LENGTH(sizeof(T));
    return p;
  }
  // rta_len holds the unpadded size while the message grows by the padded one: a 6-byte MAC gives
  // rta_len 10 and moves the end by 12, so the next attribute starts aligned.
  void Add(std::uint16_t type, const void* data, std::size_t len) {
    auto* rta = reinterpret_cast<rtattr*>(buf_ + NLMSG_ALIGN(hdr()->nlmsg_len));
    rta->rta_type = type;
    rta->rta_len = static_cast<std::uint16_t>(RTA_LENGTH(len));
    std::memcpy(RTA_DATA(rta), data, len);
    hdr()->nlmsg_len = NLMSG_ALIGN(hdr()->nlmsg_len) + RTA_ALIGN(rta->rta_len);
  }
  // The payload size follows from T, so the argument's type matters: a std::uint32_t address sends
  // four bytes, kOwnProtocol one.
  template <typename T>
  void Add(std::uint16_t type, T value) {
    Add(type, &value, sizeof value);
  }
  nlmsghdr* hdr() { return reinterpret_cast<nlmsghdr*>(buf_); }

 private:
  alignas(nlmsghdr) char buf_[512] = {};
};

// Sends one request and hands every reply message to `each`; true when the
// kernel acknowledged it (or finished the dump) without an error. Messages
// of another sequence number are what an earlier request that broke off
// left behind, and are passed over. After a failure the socket is closed, so
// that the next request starts on a clean one.
bool Exchange(Netlink& link, Request& req, const std::function<void(const nlmsghdr*)>& each,
              int* error = nullptr) {
  std::uint32_t sequence = 0;
  int fd = link.Acquire(&sequence);
  if (fd < 0) return false;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  // The kernel repeats this number in its replies, which lets the loop below tell them from
  // leftovers.
  req.hdr()->nlmsg_seq = sequence;
  bool ok = false;
  bool done = false;
  if (::sendto(fd, req.hdr(), req.hdr()->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) >=
      0) {
    // Shared by all exchanges of a thread, so `each` must not start another one: it would
    // overwrite the messages still being walked. What it wants to keep, it has to copy.
    alignas(nlmsghdr) static thread_local char buf[32768];
    while (!done) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // Leaves `done` false, so the socket is closed below and the call returns false.
      if (n <= 0) break;
      int len = static_cast<int>(n);
      // One receive can carry several messages, and a dump can take several receives. The breaks
      // inside leave only this inner loop; `done` ends the outer one.
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
        if (h->nlmsg_seq != sequence) continue;
        if (h->nlmsg_type == NLMSG_DONE) {
          ok = done = true;
          break;
        }
        if (h->nlmsg_type == NLMSG_ERROR) {
          if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
            // An acknowledgement is an error message with code 0. Refusals carry a negative errno,
            // so -ENOENT reaches the caller as ENOENT.
            int code = reinterpret_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
            ok = code == 0;
            if (error) *error = -code;
          }
          done = true;
          break;
        }
        // Handed on before the outcome is known: a dump that breaks off has already delivered some
        // rows, which is why the table readers clear their list on false.
        each(h);
      }
    }
  }
  // A refusal by the kernel leaves the socket clean; anything else may not.
  if (!done) link.Close();
  return ok;
}

bool Exchange(Request& req, const std::function<void(const nlmsghdr*)>& each) {
  Netlink once;
  return Exchange(once, req, each);
}

// Calls f for each attribute behind the fixed body T, which must be the struct that belongs to the
// message type, since its size decides where the attributes begin. For a message shorter than
// that, len is negative and RTA_OK ends the loop at once.
template <typename T, typename F>
void Attributes(const nlmsghdr* h, F&& f) {
  int len = static_cast<int>(h->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(sizeof(T)));
  const auto* body = reinterpret_cast<const char*>(NLMSG_DATA(h)) + NLMSG_ALIGN(sizeof(T));
  for (auto* a = reinterpret_cast<const rtattr*>(body); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
    f(a);
  }
}

// Copies the value without changing its byte order: addresses stay in network order, indexes and
// metrics in host order. A payload under four bytes reads as 0.
std::uint32_t U32(const rtattr* a) {
  std::uint32_t v = 0;
  if (RTA_PAYLOAD(a) >= sizeof v) std::memcpy(&v, RTA_DATA(a), sizeof v);
  return v;
}

}  // namespace

int Netlink::Acquire(std::uint32_t* sequence) {
  if (fd_ < 0) {
    fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd_ < 0) return -1;
  }
  // Zero is left out: a fresh socket's first request then never matches
  // anything but its own replies.
  if (++sequence_ == 0) ++sequence_;
  *sequence = sequence_;
  return fd_;
}

// May be called repeatedly. The sequence number is kept, so numbering goes on from there when
// Acquire opens the next socket.
void Netlink::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::vector<std::uint32_t> LocalAddresses() {
  std::vector<std::uint32_t> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // getifaddrs lists an interface without an address with a null ifa_addr.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    out.push_back(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
  }
  ::freeifaddrs(list);
  return out;
}

// Works in two passes: getifaddrs tells which interfaces are up, then a netlink dump gives the
// addresses with their state flags, which getifaddrs does not report.
std::vector<Address6Row> LocalAddresses6() {
  std::vector<Address6Row> out;
  std::vector<std::uint32_t> up;  // interfaces that are up and not loopback
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    // Index 0 means the name could not be resolved, for instance because the interface has just
    // gone; it is left out.
    if (unsigned index = ::if_nametoindex(i->ifa_name)) up.push_back(index);
  }
  ::freeifaddrs(list);
  Request req(RTM_GETADDR, NLM_F_DUMP);
  req.Body<ifaddrmsg>()->ifa_family = AF_INET6;
  bool ok = Exchange(req, [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWADDR) return;
    const auto* m = reinterpret_cast<const ifaddrmsg*>(NLMSG_DATA(h));
    if (m->ifa_family != AF_INET6 || m->ifa_scope != RT_SCOPE_UNIVERSE) return;
    if (std::find(up.begin(), up.end(), m->ifa_index) == up.end()) return;
    // The header field has only 8 bits. When the message has an IFA_FLAGS attribute, its 32-bit
    // value replaces this one.
    std::uint32_t flags = m->ifa_flags;
    Address6Row row;
    row.interface_index = m->ifa_index;
    bool have = false;
    Attributes<ifaddrmsg>(h, [&](const rtattr* a) {
      if (a->rta_type == IFA_FLAGS) flags = U32(a);
      if ((a->rta_type == IFA_ADDRESS || a->rta_type == IFA_LOCAL) && RTA_PAYLOAD(a) == 16) {
        std::memcpy(row.address.data(), RTA_DATA(a), 16);
        have = true;
      }
    });
    if (!have || (flags & (IFA_F_TENTATIVE | IFA_F_DEPRECATED | IFA_F_DADFAILED)) != 0) return;
    static constexpr std::uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static constexpr std::uint8_t kMappedLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
    static constexpr std::uint8_t kTeredo[4] = {0x20, 0x01, 0, 0};  // 2001::/32
    if (std::memcmp(row.address.data(), kLoopback, 16) == 0 ||
        std::memcmp(row.address.data(), kMappedLoopback, 16) == 0 ||
        std::memcmp(row.address.data(), kTeredo, 4) == 0) {
      return;
    }
    out.push_back(row);
  });
  // An incomplete dump counts as unreadable, so the caller gets an empty list and not a partial
  // one.
  if (!ok) out.clear();
  return out;
}

std::vector<AddressRow> AddressTable(Netlink& link) {
  std::vector<AddressRow> out;
  Request req(RTM_GETADDR, NLM_F_DUMP);
  req.Body<ifaddrmsg>()->ifa_family = AF_INET;
  bool ok = Exchange(link, req, [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWADDR) return;
    const auto* m = reinterpret_cast<const ifaddrmsg*>(NLMSG_DATA(h));
    if (m->ifa_family != AF_INET) return;
    AddressRow row{0, MaskOf(m->ifa_prefixlen), m->ifa_index};
    std::uint32_t address = 0, local = 0;
    Attributes<ifaddrmsg>(h, [&](const rtattr* a) {
      if (a->rta_type == IFA_ADDRESS) address = U32(a);
      if (a->rta_type == IFA_LOCAL) local = U32(a);
    });
    // On a point-to-point link IFA_ADDRESS is the peer and IFA_LOCAL the host's own address, so
    // the local one wins when present.
    row.address = local ? local : address;
    out.push_back(row);
  });
  if (!ok) out.clear();
  return out;
}

// Like the other overloads without a link, this opens a socket for the one call and closes it when
// `once` goes out of scope.
std::vector<AddressRow> AddressTable() {
  Netlink once;
  return AddressTable(once);
}

std::vector<RouteRow> RouteTable(Netlink& link) {
  std::vector<RouteRow> out;
  Request req(RTM_GETROUTE, NLM_F_DUMP);
  req.Body<rtmsg>()->rtm_family = AF_INET;
  bool ok = Exchange(link, req, [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWROUTE) return;
    const auto* m = reinterpret_cast<const rtmsg*>(NLMSG_DATA(h));
    if (m->rtm_family != AF_INET || m->rtm_type != RTN_UNICAST) return;
    // The header field has 8 bits; RTA_TABLE, when present, carries the full table number and
    // replaces it. The test for the main table therefore waits until the attributes are read.
    std::uint32_t table = m->rtm_table;
    // A default route comes without RTA_DST, so its destination stays 0, matching the mask of 0
    // for prefix length 0.
    RouteRow row;
    row.mask = MaskOf(m->rtm_dst_len);
    row.ours = m->rtm_protocol == kOwnProtocol;
    Attributes<rtmsg>(h, [&](const rtattr* a) {
      switch (a->rta_type) {
        case RTA_DST:
          row.destination = U32(a);
          break;
        case RTA_GATEWAY:
          row.next_hop = U32(a);
          break;
        case RTA_OIF:
          row.interface_index = U32(a);
          break;
        case RTA_PRIORITY:
          row.metric = U32(a);
          break;
        case RTA_TABLE:
          table = U32(a);
          break;
        default:
          break;
      }
    });
    if (table == RT_TABLE_MAIN) out.push_back(row);
  });
  if (!ok) out.clear();
  return out;
}

std::vector<RouteRow> RouteTable() {
  Netlink once;
  return RouteTable(once);
}

std::vector<std::uint32_t> NextHops(Netlink& link) {
  std::vector<std::uint32_t> out;
  Request req(RTM_GETROUTE, NLM_F_DUMP);
  req.Body<rtmsg>()->rtm_family = AF_INET;
  bool ok = Exchange(link, req, [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWROUTE) return;
    const auto* m = reinterpret_cast<const rtmsg*>(NLMSG_DATA(h));
    // Neither table nor route type is tested here, unlike in RouteTable. A gateway used by several
    // routes appears once for each.
    if (m->rtm_family != AF_INET) return;
    Attributes<rtmsg>(h, [&](const rtattr* a) {
      if (a->rta_type == RTA_GATEWAY) {
        out.push_back(U32(a));
      } else if (a->rta_type == RTA_MULTIPATH) {
        // One rtnexthop per path, each with attributes of its own.
        int left = static_cast<int>(RTA_PAYLOAD(a));
        const auto* nh = static_cast<const rtnexthop*>(RTA_DATA(a));
        // A length below the struct's own size could keep the walk from advancing, and one beyond
        // `left` would read past the attribute.
        while (left >= static_cast<int>(sizeof(rtnexthop)) && nh->rtnh_len >= sizeof(rtnexthop) &&
               nh->rtnh_len <= left) {
          // What remains for this path's attributes: with rtnh_len 16, the 8-byte header leaves 8,
          // room for one IPv4 gateway.
          int len = nh->rtnh_len - static_cast<int>(RTNH_LENGTH(0));
          for (auto* b = static_cast<const rtattr*>(RTNH_DATA(nh)); RTA_OK(b, len); b = RTA_NEXT(b, len)) {
            if (b->rta_type == RTA_GATEWAY) out.push_back(U32(b));
          }
          // Must shrink by the same aligned step that RTNH_NEXT advances, or the bounds check
          // above would no longer fit the pointer.
          left -= RTNH_ALIGN(nh->rtnh_len);
          nh = RTNH_NEXT(nh);
        }
      }
    });
  });
  if (!ok) out.clear();
  return out;
}

std::vector<std::uint32_t> NextHops() {
  Netlink once;
  return NextHops(once);
}

namespace {

// The neighbour entry of a reply message, when it is the one asked for.
std::optional<NeighbourRow> NeighbourOf(const nlmsghdr* h, std::uint32_t interface_index, std::uint32_t address) {
  if (h->nlmsg_type != RTM_NEWNEIGH) return std::nullopt;
  const auto* m = reinterpret_cast<const ndmsg*>(NLMSG_DATA(h));
  if (m->ndm_family != AF_INET || static_cast<std::uint32_t>(m->ndm_ifindex) != interface_index) {
    return std::nullopt;
  }
  NeighbourRow row;
  std::uint32_t dst = 0;
  Attributes<ndmsg>(h, [&](const rtattr* a) {
    if (a->rta_type == NDA_DST) dst = U32(a);
    // A link-layer address of another length is not copied, and mac stays all zeros.
    if (a->rta_type == NDA_LLADDR && RTA_PAYLOAD(a) == 6) std::memcpy(row.mac, RTA_DATA(a), 6);
    if (a->rta_type == NDA_PROTOCOL && RTA_PAYLOAD(a) >= 1) {
      row.ours = *static_cast<const std::uint8_t*>(RTA_DATA(a)) == kOwnProtocol;
    }
  });
  // Can only be tested after the walk, as the address is itself an attribute. In a dump this drops
  // the interface's other neighbours.
  if (dst != address) return std::nullopt;
  row.permanent = (m->ndm_state & NUD_PERMANENT) != 0;
  return row;
}

}  // namespace

std::optional<NeighbourRow> FindNeighbour(Netlink& link, std::uint32_t interface_index, std::uint32_t address) {
  std::optional<NeighbourRow> found;
  auto take = [&](const nlmsghdr* h) {
    if (!found) found = NeighbourOf(h, interface_index, address);
  };
  // Asked for by itself, the one entry costs the same however many
  // neighbours the host has; a whole dump grows with every device a search
  // has met. Kernels that cannot answer such a request get the dump.
  Request get(RTM_GETNEIGH, NLM_F_ACK);
  auto* m = get.Body<ndmsg>();
  m->ndm_family = AF_INET;
  m->ndm_ifindex = static_cast<int>(interface_index);
  get.Add(NDA_DST, address);
  int error = 0;
  // Success, an entry already received, or ENOENT (no such entry) settles the question. Other
  // refusals lead to the dump, as does a broken exchange, which leaves `error` at 0 and has closed
  // the socket, so the dump opens a new one.
  if (Exchange(link, get, take, &error) || found || error == ENOENT) return found;
  Request dump(RTM_GETNEIGH, NLM_F_DUMP);
  dump.Body<ndmsg>()->ndm_family = AF_INET;
  // The result is not needed: an entry seen before a dump broke off is still the answer.
  Exchange(link, dump, take);
  return found;
}

std::optional<NeighbourRow> FindNeighbour(std::uint32_t interface_index, std::uint32_t address) {
  Netlink once;
  return FindNeighbour(once, interface_index, address);
}

bool SetNeighbour(Netlink& link, std::uint32_t interface_index, std::uint32_t address, const std::uint8_t mac[6]) {
  // CREATE together with REPLACE makes the call work whether or not an entry exists; an existing
  // one is overwritten.
  Request req(RTM_NEWNEIGH, NLM_F_ACK | NLM_F_CREATE | NLM_F_REPLACE);
  auto* m = req.Body<ndmsg>();
  m->ndm_family = AF_INET;
  m->ndm_ifindex = static_cast<int>(interface_index);
  // A permanent entry is neither aged out nor resolved again by the kernel, so it stays until it
  // is deleted or replaced.
  m->ndm_state = NUD_PERMANENT;
  m->ndm_type = RTN_UNICAST;
  req.Add(NDA_DST, address);
  req.Add(NDA_LLADDR, mac, 6);
  // The mark that NeighbourOf reads back as `ours`.
  req.Add(NDA_PROTOCOL, kOwnProtocol);
  return Exchange(link, req, [](const nlmsghdr*) {});
}

bool SetNeighbour(std::uint32_t interface_index, std::uint32_t address, const std::uint8_t mac[6]) {
  Netlink once;
  return SetNeighbour(once, interface_index, address, mac);
}

// The request carries no mark, so it removes the entry for this address whoever wrote it. A caller
// that may only remove its own must look at `ours` from FindNeighbour first. False also when there
// was no such entry.
bool DeleteNeighbour(Netlink& link, std::uint32_t interface_index, std::uint32_t address) {
  Request req(RTM_DELNEIGH, NLM_F_ACK);
  auto* m = req.Body<ndmsg>();
  m->ndm_family = AF_INET;
  m->ndm_ifindex = static_cast<int>(interface_index);
  req.Add(NDA_DST, address);
  return Exchange(link, req, [](const nlmsghdr*) {});
}

bool DeleteNeighbour(std::uint32_t interface_index, std::uint32_t address) {
  Netlink once;
  return DeleteNeighbour(once, interface_index, address);
}

bool SetHostRoute(Netlink& link, std::uint32_t destination, std::uint32_t interface_index, std::uint32_t source,
                  std::uint32_t metric) {
  Request req(RTM_NEWROUTE, NLM_F_ACK | NLM_F_CREATE | NLM_F_REPLACE);
  auto* m = req.Body<rtmsg>();
  m->rtm_family = AF_INET;
  m->rtm_dst_len = 32;
  m->rtm_table = RT_TABLE_MAIN;
  m->rtm_protocol = kOwnProtocol;
  // Link scope and no gateway: the destination is reached directly on the interface.
  m->rtm_scope = RT_SCOPE_LINK;
  m->rtm_type = RTN_UNICAST;
  req.Add(RTA_DST, destination);
  req.Add(RTA_OIF, interface_index);
  req.Add(RTA_PREFSRC, source);
  // The metric is part of what REPLACE matches. Calling again with the same one overwrites the
  // route; a different one adds a second route to the same host.
  req.Add(RTA_PRIORITY, metric);
  return Exchange(link, req, [](const nlmsghdr*) {});
}

bool SetHostRoute(std::uint32_t destination, std::uint32_t interface_index, std::uint32_t source,
                  std::uint32_t metric) {
  Netlink once;
  return SetHostRoute(once, destination, interface_index, source, metric);
}

bool DeleteRoute(Netlink& link, const RouteRow& row) {
  Request req(RTM_DELROUTE, NLM_F_ACK);
  auto* m = req.Body<rtmsg>();
  m->rtm_family = AF_INET;
  unsigned prefix = static_cast<unsigned>(__builtin_popcount(row.mask));
  m->rtm_dst_len = static_cast<unsigned char>(prefix);
  m->rtm_table = RT_TABLE_MAIN;
  // For our own rows the kernel must also match the mark, so a like route from elsewhere is not
  // taken. RTPROT_UNSPEC matches any protocol, as RT_SCOPE_NOWHERE below matches any scope.
  m->rtm_protocol = row.ours ? kOwnProtocol : RTPROT_UNSPEC;
  m->rtm_scope = RT_SCOPE_NOWHERE;
  m->rtm_type = RTN_UNICAST;
  req.Add(RTA_DST, row.destination);
  // An index or next hop of 0 is left out of the request, so the kernel does not compare it.
  if (row.interface_index) req.Add(RTA_OIF, row.interface_index);
  req.Add(RTA_PRIORITY, row.metric);
  if (row.next_hop) req.Add(RTA_GATEWAY, row.next_hop);
  return Exchange(link, req, [](const nlmsghdr*) {});
}

bool DeleteRoute(const RouteRow& row) {
  Netlink once;
  return DeleteRoute(once, row);
}

}  // namespace plugins::platform
