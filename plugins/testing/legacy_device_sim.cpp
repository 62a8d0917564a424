#include "plugins/testing/legacy_device_sim.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>

namespace plugins::testing {
namespace {

std::uint32_t Ip(const std::string& text) { return text.empty() ? 0 : inet_addr(text.c_str()); }
std::string Text(std::uint32_t address) {
  in_addr a{address};
  return inet_ntoa(a);
}
void Be16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}
void Le16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void Le32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}
void Addr(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t a) { std::memcpy(&b[at], &a, 4); }
void Mac(std::vector<std::uint8_t>& b, std::size_t at, const std::array<std::uint8_t, 6>& m) {
  std::memcpy(&b[at], m.data(), 6);
}

int OpenUdp(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  // Devices answer from addresses that need not be configured yet.
  setsockopt(fd, IPPROTO_IP, IP_FREEBIND, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int OpenTcp(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void SendFrom(int fd, std::uint32_t source, std::uint32_t to, std::uint16_t port,
              const std::vector<std::uint8_t>& data) {
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_addr.s_addr = to;
  dst.sin_port = htons(port);
  iovec iov{const_cast<std::uint8_t*>(data.data()), data.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  msghdr msg{};
  msg.msg_name = &dst;
  msg.msg_namelen = sizeof dst;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = IPPROTO_IP;
  c->cmsg_type = IP_PKTINFO;
  c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
  in_pktinfo info{};
  info.ipi_spec_dst.s_addr = source;
  std::memcpy(CMSG_DATA(c), &info, sizeof info);
  sendmsg(fd, &msg, 0);
}

// Whether the search request lists the device already.
bool ListedMain(const std::vector<std::uint8_t>& req, const LegacyDevice& d) {
  for (std::size_t at = 8; at + 12 <= req.size(); at += 12) {
    std::uint32_t apid = static_cast<std::uint32_t>(req[at] | req[at + 1] << 8 | req[at + 2] << 16) |
                         static_cast<std::uint32_t>(req[at + 3]) << 24;
    std::uint16_t hwid = static_cast<std::uint16_t>(req[at + 4] | req[at + 5] << 8);
    if (apid == d.apid && hwid == d.hwid &&
        (std::memcmp(&req[at + 6], d.mac1.data(), 6) == 0 ||
         std::memcmp(&req[at + 6], d.mac2.data(), 6) == 0)) {
      return true;
    }
  }
  return false;
}

bool ListedSecond(const std::vector<std::uint8_t>& req, const LegacyDevice& d) {
  for (std::size_t at = 6; at + 4 <= req.size(); at += 4) {
    if ((req[at] | req[at + 1] << 8) == d.hwid && (req[at + 2] | req[at + 3] << 8) == d.number) return true;
  }
  return false;
}

}  // namespace

LegacySimulator::LegacySimulator(const common::testing::NetLab& lab, std::vector<LegacyDevice> devices)
    : devices_(std::move(devices)) {
  std::condition_variable started;
  thread_ = std::jthread([this, &lab](std::stop_token stop) { Serve(stop, &lab); });
  // Wait until the sockets are open (or failed).
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(lock_);
      if (ready_) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

LegacySimulator::~LegacySimulator() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

std::string LegacySimulator::error() const {
  std::lock_guard lock(lock_);
  return ready_ ? error_ : "simulator did not start";
}

std::vector<LegacyRequest> LegacySimulator::requests() const {
  std::lock_guard lock(lock_);
  return requests_;
}

void LegacySimulator::ClearRequests() {
  std::lock_guard lock(lock_);
  requests_.clear();
}

void LegacySimulator::Serve(std::stop_token stop, const common::testing::NetLab* lab) {
  struct Listener {
    std::uint16_t port;
    bool udp;
    int fd;
  } listeners[] = {{4800, true, -1}, {1029, true, -1}, {4900, false, -1}, {4000, false, -1}};
  bool entered = lab->EnterFar();
  {
    std::lock_guard lock(lock_);
    if (!entered) error_ = "cannot enter the far namespace";
    for (auto& l : listeners) {
      if (!entered) break;
      l.fd = l.udp ? OpenUdp(l.port) : OpenTcp(l.port);
      if (l.fd < 0) error_ = "cannot open port " + std::to_string(l.port);
    }
    ready_ = true;
  }
  struct Connection {
    int fd;
    std::uint16_t port;
  };
  std::vector<Connection> connections;
  while (!stop.stop_requested() && entered) {
    std::vector<pollfd> fds;
    for (auto& l : listeners) fds.push_back({l.fd, POLLIN, 0});
    for (auto& c : connections) fds.push_back({c.fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), 20) <= 0) continue;
    for (std::size_t i = 0; i < 4; ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      if (listeners[i].udp) {
        OnDatagram(listeners[i].fd, listeners[i].port);
      } else {
        int c = accept4(listeners[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) connections.push_back({c, listeners[i].port});
      }
    }
    for (std::size_t i = 4; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      Connection& c = connections[i - 4];
      std::uint8_t probe;
      if (recv(c.fd, &probe, 1, MSG_PEEK) <= 0) {
        close(c.fd);
        c.fd = -1;
        continue;
      }
      OnFrame(c.fd, c.port);
    }
    std::erase_if(connections, [](const Connection& c) { return c.fd < 0; });
  }
  for (auto& c : connections) close(c.fd);
  for (auto& l : listeners) {
    if (l.fd >= 0) close(l.fd);
  }
}

void LegacySimulator::OnDatagram(int fd, std::uint16_t port) {
  std::vector<std::uint8_t> req(65536);
  sockaddr_in from{};
  iovec iov{req.data(), req.size()};
  alignas(cmsghdr) char control[256];
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = recvmsg(fd, &msg, 0);
  if (n < 0) return;
  req.resize(static_cast<std::size_t>(n));
  std::uint32_t to = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      to = info.ipi_addr.s_addr;
    }
  }
  std::vector<LegacyDevice> devices;
  {
    std::lock_guard lock(lock_);
    requests_.push_back({port, Text(to), Text(from.sin_addr.s_addr), req});
    devices = devices_;
  }
  if (req.size() < 4) return;
  const std::uint32_t host = from.sin_addr.s_addr;
  const std::uint16_t host_port = ntohs(from.sin_port);
  const bool broadcast = to == 0xffffffffu;
  for (const auto& d : devices) {
    if (d.silent) continue;
    const std::uint32_t lan1 = Ip(d.address), lan2 = Ip(d.lan2);
    if (!broadcast && to != lan1 && (lan2 == 0 || to != lan2)) continue;
    const std::uint8_t command = req[0];
    const bool search = (port == 4800 && command == 1) || (port == 1029 && (command == 2 || command == 73));
    if (search && !d.reply_only_to.empty() && host != Ip(d.reply_only_to)) continue;
    if (!search && d.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(d.delay_ms));
    std::vector<std::uint8_t> r;
    std::uint32_t source = d.answer_from_lan2 && lan2 ? lan2 : lan1;
    if (!broadcast) source = to;
    if (port == 4800 && !d.second_set) {
      if (command == 1) {
        if (ListedMain(req, d)) continue;
        if (lan2 == 0) {
          r.assign(24, 0);
          Le32(r, 8, d.apid);
          Le16(r, 12, d.hwid);
          Mac(r, 14, d.mac1);
          Addr(r, 20, Ip(d.reported.empty() ? d.address : d.reported));
        } else {
          r.assign(40, 0);
          Le32(r, 8, d.apid);
          Le16(r, 12, d.hwid);
          Mac(r, 14, source == lan2 ? d.mac2 : d.mac1);
          Addr(r, 20, Ip(d.reported.empty() ? d.address : d.reported));
          Mac(r, 24, d.mac1);
          Addr(r, 30, lan2);
          Mac(r, 34, d.mac2);
        }
      } else {
        // The reads answer with their 32-bit value at offset 20, and with
        // what the request carried after its header from offset 24 on.
        std::size_t extra = req.size() > 20 ? std::min<std::size_t>(req.size() - 20, 32) : 0;
        r.assign(24 + extra, 0);
        std::memcpy(&r[4], &req[4], std::min<std::size_t>(16, req.size() - 4));
        Le32(r, 20, d.value);
        if (extra > 0) std::memcpy(&r[24], &req[20], extra);
      }
      r[0] = static_cast<std::uint8_t>(command | 0x80);
      Be16(r, 2, static_cast<std::uint16_t>(r.size()));
      if (d.bad_lengths) r.resize(r.size() - 16);
    } else if (port == 1029 && d.second_set) {
      if (ListedSecond(req, d) && (command == 2 || command == 73)) continue;
      if (command == 2) {
        r.assign(38, 0);
        Addr(r, 18, lan1);
        Addr(r, 22, lan2);
        Mac(r, 26, d.mac1);
        Mac(r, 32, d.mac2);
      } else {
        r.assign(24, 0);
        Mac(r, 18, d.mac1);
      }
      r[0] = static_cast<std::uint8_t>(command | 0x80);
      Be16(r, 2, static_cast<std::uint16_t>(r.size()));
      Le32(r, 6, d.challenge);
      Le16(r, 10, d.hwid);
      Le16(r, 12, d.number);
      if (d.bad_lengths) r.resize(12);
    } else {
      continue;
    }
    r[1] = d.status6 ? 6 : 0;
    SendFrom(fd, source, host, host_port, r);
  }
}

void LegacySimulator::OnFrame(int fd, std::uint16_t port) {
  std::uint8_t head[4];
  if (recv(fd, head, 4, MSG_WAITALL) != 4) return;
  std::size_t body = static_cast<std::size_t>(head[2] << 8 | head[3]);
  std::vector<std::uint8_t> req(head, head + 4);
  req.resize(4 + body);
  if (body > 0 && recv(fd, req.data() + 4, body, MSG_WAITALL) != static_cast<ssize_t>(body)) return;
  sockaddr_in local{}, peer{};
  socklen_t len = sizeof local;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  len = sizeof peer;
  getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len);
  LegacyDevice device;
  bool found = false;
  {
    std::lock_guard lock(lock_);
    requests_.push_back({port, Text(local.sin_addr.s_addr), Text(peer.sin_addr.s_addr), req});
    for (const auto& d : devices_) {
      if (Ip(d.address) == local.sin_addr.s_addr ||
          (!d.lan2.empty() && Ip(d.lan2) == local.sin_addr.s_addr)) {
        device = d;
        found = true;
      }
    }
  }
  if (!found || device.silent) return;
  if (device.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(device.delay_ms));
  std::vector<std::uint8_t> r{req[0], device.tcp_status, 0, 0};
  if (device.file_command != 0 && req[0] == device.file_command && body == 4) {
    // Header of a file: its length, then the data, then the final reply.
    send(fd, r.data(), r.size(), MSG_NOSIGNAL);
    std::size_t length = static_cast<std::size_t>(req[4]) << 24 | static_cast<std::size_t>(req[5]) << 16 |
                         static_cast<std::size_t>(req[6]) << 8 | req[7];
    std::vector<std::uint8_t> data(length);
    if (length > 0 && recv(fd, data.data(), length, MSG_WAITALL) != static_cast<ssize_t>(length)) return;
    {
      std::lock_guard lock(lock_);
      requests_.push_back({port, Text(local.sin_addr.s_addr), Text(peer.sin_addr.s_addr), std::move(data)});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(device.flash_ms));
    std::uint8_t final_reply[4] = {req[0], device.final_status, 0, 0};
    send(fd, final_reply, 4, MSG_NOSIGNAL);
    return;
  }
  if (device.segmented) {
    send(fd, r.data(), 2, MSG_NOSIGNAL);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    send(fd, r.data() + 2, r.size() - 2, MSG_NOSIGNAL);
  } else {
    send(fd, r.data(), r.size(), MSG_NOSIGNAL);
  }
}

}  // namespace plugins::testing
