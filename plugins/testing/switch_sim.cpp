/*
 * Plays several switches from one UDP and one TCP socket on port 4000 in the lab's far namespace.
 * A server thread opens the sockets, answers search datagrams itself and gives each accepted
 * connection a worker thread, which finds its switch by the local address the client dialled. The
 * switch list does not change after construction, so threads read it without the lock; what they
 * record goes through lock_. Shutdown depends on order: the server thread ends first, then the
 * workers, while the members they use still exist.
 */
#include "plugins/testing/switch_sim.hpp"
#include "plugins/testing/datagram.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>

namespace plugins::testing {
namespace {

// The result is in network byte order, so it compares directly with sin_addr.s_addr.
std::uint32_t Ip(const std::string& text) { return inet_addr(text.c_str()); }
std::string Text(std::uint32_t address) { return inet_ntoa(in_addr{address}); }

// Reads exactly n bytes unless the peer closes or the test ends.
bool ReadExact(std::stop_token& stop, int fd, std::uint8_t* out, std::size_t n) {
  std::size_t got = 0;
  // Polls in 100 ms steps so that a stop request is noticed while the peer sends nothing. With n =
  // 0 the result is true at once, which lets a transfer of length 0 count as complete.
  while (got < n) {
    if (stop.stop_requested()) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t r = recv(fd, out + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

void SendBytes(int fd, const Bytes& b) {
  // MSG_NOSIGNAL keeps a client that has already closed from ending the test process with SIGPIPE.
  if (!b.empty()) send(fd, b.data(), b.size(), MSG_NOSIGNAL);
}

void Pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

Bytes Md5(const Bytes& in) {
  Bytes out(16);
  unsigned n = 16;
  EVP_Digest(in.data(), in.size(), out.data(), &n, EVP_md5(), nullptr);
  return out;
}

// A set `info` text replaces the whole reply text. In the generated text "000" is a fixed prefix,
// not padding: serial 1 gives 0001, serial 12 gives 00012.
std::string InfoText(const SimSwitch& s) {
  if (!s.info.empty()) return s.info;
  char mac[18];
  std::snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", s.mac[0], s.mac[1], s.mac[2], s.mac[3], s.mac[4],
                s.mac[5]);
  return "Model\t" + s.model + "\nName\tsw-" + s.address + "\nLocation\tlab\nMAC Address\t" + mac +
         "\nSerial No\t000" + std::to_string(s.serial) + "\n";
}

}  // namespace

// Returns once the server thread reports ready or failed, or after about 5 s (500 waits of 10 ms).
// The lock is released during each wait, since Serve needs it to report.
SwitchSimulator::SwitchSimulator(const common::testing::NetLab& lab, std::vector<SimSwitch> switches)
    : switches_(std::move(switches)) {
  std::condition_variable started;
  thread_ = std::jthread([this, &lab](std::stop_token stop) { Serve(stop, &lab); });
  // Serve sets ready_ (or error_) once its sockets are open.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard l(lock_);
      if (ready_ || !error_.empty()) break;
    }
    Pause(10);
  }
}

// The server thread is joined first, so no worker can be added after the swap. The workers are
// joined outside the lock because Record takes it. All are asked to stop before the vector's
// destruction joins them one by one, so their stop delays overlap.
SwitchSimulator::~SwitchSimulator() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  std::vector<std::jthread> workers;
  {
    std::lock_guard l(lock_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.request_stop();
}

std::string SwitchSimulator::error() const {
  std::lock_guard l(lock_);
  return error_;
}
std::vector<SimMessage> SwitchSimulator::messages() const {
  std::lock_guard l(lock_);
  return messages_;
}
std::vector<SimDatagram> SwitchSimulator::datagrams() const {
  std::lock_guard l(lock_);
  return datagrams_;
}
int SwitchSimulator::connections() const {
  std::lock_guard l(lock_);
  return connections_;
}

// The pointer leads into switches_ and stays valid for the workers because that vector is never
// changed after construction.
const SimSwitch* SwitchSimulator::Find(std::uint32_t address) const {
  for (const auto& s : switches_) {
    if (Ip(s.address) == address) return &s;
  }
  return nullptr;
}

void SwitchSimulator::Record(SimMessage m) {
  std::lock_guard l(lock_);
  messages_.push_back(std::move(m));
}

void SwitchSimulator::Serve(std::stop_token stop, const common::testing::NetLab* lab) {
  auto fail = [&](const std::string& what) {
    std::lock_guard l(lock_);
    error_ = what;
  };
  // Must come before the sockets are made: a network namespace belongs to the thread, and a socket
  // stays in the one it was created in.
  if (!lab->EnterFar()) return fail("cannot enter the far namespace");
  int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(udp, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  setsockopt(udp, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  setsockopt(udp, IPPROTO_IP, IP_FREEBIND, &on, sizeof on);
  setsockopt(tcp, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(4000);
  if (bind(udp, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      bind(tcp, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(tcp, 256) != 0) {
    close(udp);
    close(tcp);
    return fail("cannot bind port 4000");
  }
  {
    std::lock_guard l(lock_);
    ready_ = true;
  }
  while (!stop.stop_requested()) {
    pollfd p[2] = {{udp, POLLIN, 0}, {tcp, POLLIN, 0}};
    if (poll(p, 2, 50) <= 0) continue;
    if (p[0].revents & POLLIN) OnDatagram(udp);
    if (p[1].revents & POLLIN) {
      int fd = accept4(tcp, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard l(lock_);
      ++connections_;
      workers_.emplace_back([this, fd](std::stop_token s) { Connection(s, fd); });
    }
  }
  close(udp);
  close(tcp);
}

// Every non-empty datagram is recorded, even one that gets no answer, so a test can inspect
// malformed searches too.
void SwitchSimulator::OnDatagram(int fd) {
  std::uint8_t buf[2048];
  sockaddr_in from{};
  socklen_t len = sizeof from;
  ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n <= 0) return;
  {
    std::lock_guard l(lock_);
    datagrams_.push_back({Text(from.sin_addr.s_addr), Bytes(buf, buf + n)});
  }
  // Six bytes are the least that can be answered, since bytes 4 and 5 are echoed.
  if (n < 6 || buf[0] != 0x48) return;
  for (const auto& s : switches_) {
    if (s.silent) continue;
    // Status and serial go out low byte first: serial 0x0102 becomes 02 01 at offsets 12 and 13.
    // The model fills at most offsets 24 to 63, without a terminator at 40 characters. The final
    // resize comes after the layout, so a smaller answer_size cuts a normal answer and a larger
    // one pads it with zeros.
    Bytes a(64, 0);
    a[4] = s.wrong_search_id ? static_cast<std::uint8_t>(buf[4] + 1) : buf[4];
    a[5] = buf[5];
    a[10] = static_cast<std::uint8_t>(s.status);
    a[11] = static_cast<std::uint8_t>(s.status >> 8);
    a[12] = static_cast<std::uint8_t>(s.serial);
    a[13] = static_cast<std::uint8_t>(s.serial >> 8);
    std::memcpy(&a[14], &from.sin_addr.s_addr, 4);
    std::memcpy(&a[18], s.mac.data(), 6);
    std::memcpy(&a[24], s.model.data(), std::min<std::size_t>(s.model.size(), 40));
    a.resize(s.answer_size, 0);
    // Each switch answers from its own address.
    SendFrom(fd, Ip(s.address), from.sin_addr.s_addr, ntohs(from.sin_port), a);
  }
}

void SwitchSimulator::Connection(std::stop_token stop, int fd) {
  sockaddr_in local{};
  socklen_t len = sizeof local;
  // The listener is bound to no particular address, so only the accepted socket tells which switch
  // was dialled.
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  const SimSwitch* sw = Find(local.sin_addr.s_addr);
  // An address without a switch behaves like a silent one: the connection stays open, unread,
  // until the simulator stops.
  if (!sw || sw->tcp_silent) {
    while (!stop.stop_requested()) Pause(20);
    close(fd);
    return;
  }
  const SimSwitch& s = *sw;
  auto pick = [](const Bytes& override_bytes, Bytes normal) { return override_bytes.empty() ? normal : override_bytes; };
  // Everything the switch sends, one byte per `drip_ms` when it drips.
  auto out = [&](const Bytes& b) {
    if (s.drip_ms <= 0) return SendBytes(fd, b);
    for (std::uint8_t byte : b) {
      if (stop.stop_requested() || send(fd, &byte, 1, MSG_NOSIGNAL) != 1) return;
      Pause(s.drip_ms);
    }
  };
  // Replies of commands, split in two segments when the switch says so.
  auto reply = [&](const Bytes& b) {
    if (!s.segmented || b.size() < 2) return out(b);
    out(Bytes(b.begin(), b.begin() + 1));
    Pause(50);
    out(Bytes(b.begin() + 1, b.end()));
  };
  std::uint8_t code = 0;
  while (ReadExact(stop, fd, &code, 1)) {
    SimMessage m{s.address, code, {code}, {}};
    // Appends n request bytes after the code. When the peer closes early the case breaks without
    // recording, and the loop's next read then ends the connection.
    auto more = [&](std::size_t n) {
      m.bytes.resize(1 + n);
      return ReadExact(stop, fd, m.bytes.data() + 1, n);
    };
    switch (code) {
      case 0x21: {
        Record(m);
        Pause(s.info_delay_ms);
        std::string text = InfoText(s);
        // The length is high byte first: 300 characters give 21 01 2c. It states the full text
        // even when info_close_after shortens the body, so the client sees the connection end
        // inside the text.
        Bytes head = pick(s.info_head, {0x21, static_cast<std::uint8_t>(text.size() >> 8),
                                        static_cast<std::uint8_t>(text.size())});
        std::size_t body = text.size();
        if (s.info_close_after >= 0) body = static_cast<std::size_t>(s.info_close_after);
        if (s.info_split) {
          out(Bytes(head.begin(), head.begin() + 1));
          Pause(100);
          out(Bytes(head.begin() + 1, head.end()));
          Pause(100);
          out(Bytes(text.begin(), text.begin() + static_cast<long>(body / 2)));
          Pause(100);
          out(Bytes(text.begin() + static_cast<long>(body / 2), text.begin() + static_cast<long>(body)));
        } else {
          Bytes all = head;
          all.insert(all.end(), text.begin(), text.begin() + static_cast<long>(body));
          out(all);
        }
        if (s.info_close_after >= 0) {
          close(fd);
          return;
        }
        break;
      }
      case 0x14:
        Record(m);
        reply(pick(s.id_reply, {0x14, 0x04, s.id[0], s.id[1], s.id[2], s.id[3]}));
        break;
      case 0x00: {
        if (!more(32)) break;
        Record(m);
        // The expected digest is the MD5 of the password followed by the four id bytes; the user
        // name is zero-padded or cut to 16 bytes. The outcome only shapes the reply: later
        // commands are answered whether or not the login matched.
        Bytes input(s.password.begin(), s.password.end());
        input.insert(input.end(), s.id.begin(), s.id.end());
        Bytes user(16, 0);
        std::memcpy(user.data(), s.user.data(), std::min<std::size_t>(16, s.user.size()));
        bool ok = Bytes(m.bytes.begin() + 1, m.bytes.begin() + 17) == user &&
                  Bytes(m.bytes.begin() + 17, m.bytes.end()) == Md5(input);
        reply(pick(s.login_reply, {0x00, static_cast<std::uint8_t>(ok ? 1 : 0)}));
        break;
      }
      case 0x20: {
        Record(m);
        std::size_t n = s.config.size();
        // Sizes 1 to 65535 use a two-byte length. Others, 0 included, put zeros there and add four
        // bytes, high byte first: 70000 gives 20 00 00 00 01 11 70.
        Bytes head = pick(s.export_head, n < 65536 && n > 0
                                             ? Bytes{0x20, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)}
                                             : Bytes{0x20, 0, 0, static_cast<std::uint8_t>(n >> 24),
                                                     static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
                                                     static_cast<std::uint8_t>(n)});
        out(head);
        if (!s.export_stall) out(s.config);
        break;
      }
      case 0x1f:
      case 0x3d:
      case 0x0d: {
        std::size_t header = code == 0x0d ? 4 : 28;
        if (!more(header)) break;
        // Both header sizes begin with the length, here low byte first: 2c 01 00 00 is 300.
        std::uint32_t length = m.bytes[1] | (m.bytes[2] << 8) | (m.bytes[3] << 16) | (std::uint32_t{m.bytes[4]} << 24);
        reply(pick(s.first_reply, {code, 0x00}));
        // An override that is not two bytes long, or has the top bit of its second byte set,
        // counts as a refusal: the request is recorded without a file and no data is awaited.
        if (!s.first_reply.empty() && (s.first_reply.size() != 2 || (s.first_reply[1] & 0x80))) {
          Record(m);
          break;
        }
        m.file.resize(length);
        bool complete = ReadExact(stop, fd, m.file.data(), length);
        // Recorded even when the data broke off; the file then keeps its announced length, with
        // zeros where nothing arrived.
        Record(m);
        if (!complete || s.final_silent) {
          while (!stop.stop_requested()) Pause(20);
          break;
        }
        Pause(s.final_delay_ms);
        if (s.final_close) {
          close(fd);
          return;
        }
        // Code 0x0d ends with two bytes, the other transfers with 32 bytes that are zero after the
        // code.
        Bytes final_normal = code == 0x0d ? Bytes{0x0d, 0x01} : Bytes(32, 0);
        if (code != 0x0d) final_normal[0] = code;
        reply(pick(s.final_reply, final_normal));
        break;
      }
      case 0x15:
        if (!more(40)) break;
        Record(m);
        // The new password is only recorded; logins are still checked against the configured one.
        reply(pick(s.password_reply, {0x15, 0x01}));
        break;
      case 0x0c:
        Record(m);
        reply(pick(s.save_reply, {0x0c, 0x01}));
        break;
      case 0x22:
        if (!more(26)) break;
        Record(m);
        if (s.reset_on_network) {
          // Lingering with a zero timeout makes close send a reset instead of an orderly end.
          linger l{1, 0};
          setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
          close(fd);
          return;
        }
        reply(pick(s.network_reply, {0x22, 0x01}));
        break;
      // An unknown code gets no reply, and the bytes after it are read as further codes.
      default:
        Record(m);
    }
  }
  close(fd);
}

}  // namespace plugins::testing
