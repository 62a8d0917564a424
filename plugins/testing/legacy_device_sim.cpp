/*
 * Plays a set of older devices on the far side of a test network, over UDP ports 4800 and 1029 and
 * TCP ports 4900 and 4000. One thread, started by the constructor, enters the far namespace, opens
 * the four sockets and polls them. Datagrams go to OnDatagram, and TCP frames to OnFrame, which
 * hands those of port 4900 on to OnMainFrame. Requests are logged before they are answered, so a
 * test can read them back. Devices, log and readiness are shared with the test's thread under
 * lock_. Passwords and challenges change as commands arrive, so a client must build each proof
 * from the latest values.
 */
#include "plugins/testing/legacy_device_sim.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>

#include "plugins/testing/datagram.hpp"

namespace plugins::testing {
namespace {

// The result is in network byte order. An empty text gives 0, which the callers read as "no second
// LAN".
std::uint32_t Ip(const std::string& text) { return text.empty() ? 0 : inet_addr(text.c_str()); }
// inet_ntoa reuses its buffer, so the text is copied into a string at once.
std::string Text(std::uint32_t address) {
  in_addr a{address};
  return inet_ntoa(a);
}
// High byte first: a size of 24 is stored as 00 18. Like the writers below, it relies on the
// caller having sized the buffer.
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

int OpenTcp(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  // Lets a new simulator bind the port while connections of an earlier one are still in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  // sin_addr is left zero, so the socket listens on every local address; OnFrame tells the devices
  // apart by the local end of the connection.
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

using Bytes = std::vector<std::uint8_t>;

// The device's own digests and ciphers, straight from the library rather
// than through the client's code.
Bytes Md5(const Bytes& data) {
  Bytes out(16);
  unsigned int n = 16;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_md5(), nullptr);
  return out;
}
Bytes Le32Bytes(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}
// Hashes the text with the tail right behind it, without a separator or closing zero: "abc" and a
// four-byte nonce make seven bytes. The result serves as a login proof in some commands and as an
// XOR mask in others.
Bytes Digest(const std::string& text, const Bytes& tail) {
  Bytes b(text.begin(), text.end());
  b.insert(b.end(), tail.begin(), tail.end());
  return Md5(b);
}
Bytes AesDecrypt(const Bytes& key, const std::uint8_t* block) {
  Bytes out(32);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0, tail = 0;
  EVP_DecryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
  // With padding on, the library would hold back the last block and check it for pad bytes;
  // without it, the 16 bytes come out as they are.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_DecryptUpdate(ctx, out.data(), &n, block, 16);
  EVP_DecryptFinal_ex(ctx, out.data() + n, &tail);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(16);
  return out;
}
// Takes the bytes before the first zero, or n of them when there is none, so a 16-character
// password that fills its field survives whole.
std::string Unpad(const std::uint8_t* p, std::size_t n) {
  std::size_t k = 0;
  while (k < n && p[k]) ++k;
  return std::string(reinterpret_cast<const char*>(p), k);
}
// The top byte is made unsigned before its shift, because as an int a value of 0x80 or more would
// run into the sign bit.
std::uint32_t GetLe32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0] | p[1] << 8 | p[2] << 16) | static_cast<std::uint32_t>(p[3]) << 24;
}
// A fixed step modulo 2^32, so a test sees the same series of challenges on every run; 0 is
// followed by 12345.
std::uint32_t Rotate(std::uint32_t c) { return c * 1103515245u + 12345u; }

// Blocks until n bytes are in. A connection that closes early gives a smaller count and so false.
bool RecvAll(int fd, std::uint8_t* p, std::size_t n) {
  return n == 0 || recv(fd, p, n, MSG_WAITALL) == static_cast<ssize_t>(n);
}
// Without MSG_NOSIGNAL, a client that has hung up would raise SIGPIPE and end the test process.
void SendAll(int fd, const Bytes& b) { send(fd, b.data(), b.size(), MSG_NOSIGNAL); }

// Whether the search request lists the device already.
bool ListedMain(const std::vector<std::uint8_t>& req, const LegacyDevice& d) {
  // Entries of 12 bytes start at offset 8: apid, hwid and a MAC. A 20-byte request holds one; an
  // incomplete entry at the end is ignored.
  for (std::size_t at = 8; at + 12 <= req.size(); at += 12) {
    std::uint32_t apid = static_cast<std::uint32_t>(req[at] | req[at + 1] << 8 | req[at + 2] << 16) |
                         static_cast<std::uint32_t>(req[at + 3]) << 24;
    std::uint16_t hwid = static_cast<std::uint16_t>(req[at + 4] | req[at + 5] << 8);
    // Either MAC matches, because a search reply sent from LAN2 names that interface's MAC at
    // offset 14.
    if (apid == d.apid && hwid == d.hwid &&
        (std::memcmp(&req[at + 6], d.mac1.data(), 6) == 0 ||
         std::memcmp(&req[at + 6], d.mac2.data(), 6) == 0)) {
      return true;
    }
  }
  return false;
}

bool ListedSecond(const std::vector<std::uint8_t>& req, const LegacyDevice& d) {
  // Here an entry is only four bytes, hwid and number, starting at offset 6.
  for (std::size_t at = 6; at + 4 <= req.size(); at += 4) {
    if ((req[at] | req[at + 1] << 8) == d.hwid && (req[at + 2] | req[at + 3] << 8) == d.number) return true;
  }
  return false;
}

}  // namespace

LegacySimulator::LegacySimulator(const common::testing::NetLab& lab, std::vector<LegacyDevice> devices)
    : devices_(std::move(devices)) {
  std::condition_variable started;
  // Started in the body rather than the initializer list, so the other members exist before Serve
  // uses them.
  thread_ = std::jthread([this, &lab](std::stop_token stop) { Serve(stop, &lab); });
  // Wait until the sockets are open (or failed).
  for (int i = 0; i < 500; ++i) {
    {
      // 500 rounds of 2 ms give the thread about a second. If that runs out the constructor still
      // returns, and error() reports that the simulator did not start.
      std::lock_guard lock(lock_);
      if (ready_) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// The join comes before any member is destroyed, since Serve uses them until it returns.
LegacySimulator::~LegacySimulator() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

std::string LegacySimulator::error() const {
  std::lock_guard lock(lock_);
  return ready_ ? error_ : "simulator did not start";
}

// Returns a copy, so the caller can go through it while the thread keeps adding requests.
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
  // A socket belongs to the network namespace its thread is in when it is created, so this has to
  // come before the ports are opened.
  bool entered = lab->EnterFar();
  {
    std::lock_guard lock(lock_);
    if (!entered) error_ = "cannot enter the far namespace";
    for (auto& l : listeners) {
      if (!entered) break;
      l.fd = l.udp ? OpenDeviceUdp(l.port) : OpenTcp(l.port);
      // Each failure overwrites the one before, so error() names the last port that failed.
      if (l.fd < 0) error_ = "cannot open port " + std::to_string(l.port);
    }
    // Set after a failure too, so that the constructor stops waiting and error() can give the
    // cause. As the lock is still held, error_ is final by the time ready_ is seen.
    ready_ = true;
  }
  struct Connection {
    int fd;
    std::uint16_t port;
  };
  std::vector<Connection> connections;
  while (!stop.stop_requested() && entered) {
    std::vector<pollfd> fds;
    // The listeners take slots 0 to 3 and the connections follow in order, so slot i belongs to
    // connections[i - 4]. poll skips negative descriptors, so a port that failed to open merely
    // stays quiet.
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
    // The bound is the size of fds, not of connections: those accepted just above have no slot yet
    // and wait for the next round.
    for (std::size_t i = 4; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      Connection& c = connections[i - 4];
      std::uint8_t probe;
      // Peeking leaves the byte in place for OnFrame. A result of 0 or less means that the
      // connection has ended.
      if (recv(c.fd, &probe, 1, MSG_PEEK) <= 0) {
        close(c.fd);
        c.fd = -1;
        continue;
      }
      OnFrame(c.fd, c.port);
    }
    // Closed connections are only marked with -1 in the loop and removed here, since erasing
    // earlier would shift the slots still to be visited.
    std::erase_if(connections, [](const Connection& c) { return c.fd < 0; });
  }
  for (auto& c : connections) close(c.fd);
  for (auto& l : listeners) {
    if (l.fd >= 0) close(l.fd);
  }
}

void LegacySimulator::OnDatagram(int fd, std::uint16_t port) {
  Datagram d;
  if (!ReceiveDatagram(fd, d)) return;
  std::vector<std::uint8_t>& req = d.bytes;
  const sockaddr_in& from = d.from;
  const std::uint32_t to = d.to;
  std::vector<LegacyDevice> devices;
  {
    std::lock_guard lock(lock_);
    requests_.push_back({port, Text(to), Text(from.sin_addr.s_addr), req});
    // Working on a copy keeps the lock free during the delays and sends below. SecondReply, which
    // changes a device, goes back to the original by index.
    devices = devices_;
  }
  // Too short to answer but already logged. The subtractions of 4 from the size further down rely
  // on this check.
  if (req.size() < 4) return;
  const std::uint32_t host = from.sin_addr.s_addr;
  const std::uint16_t host_port = ntohs(from.sin_port);
  const bool broadcast = to == 0xffffffffu;
  for (std::size_t index = 0; index < devices.size(); ++index) {
    const LegacyDevice& d = devices[index];
    if (d.silent) continue;
    const std::uint32_t lan1 = Ip(d.address), lan2 = Ip(d.lan2);
    // A broadcast reaches each device, a unicast only the one that owns the address on either LAN.
    if (!broadcast && to != lan1 && (lan2 == 0 || to != lan2)) continue;
    const std::uint8_t command = req[0];
    const bool search = (port == 4800 && command == 1) || (port == 1029 && (command == 2 || command == 73));
    if (search && !d.reply_only_to.empty() && host != Ip(d.reply_only_to)) continue;
    // Searches are not delayed. The sleep holds up the whole simulator, as one thread serves every
    // device.
    if (!search && d.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(d.delay_ms));
    std::vector<std::uint8_t> r;
    std::uint32_t source = d.answer_from_lan2 && lan2 ? lan2 : lan1;
    // A unicast is answered from the address it was sent to; answer_from_lan2 only matters for
    // broadcasts.
    if (!broadcast) source = to;
    if (port == 4800 && !d.second_set) {
      if (command == 1) {
        if (ListedMain(req, d)) continue;
        // One LAN gives a 24-byte reply, two give 40 bytes with both MACs and the second address
        // added.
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
          // Offset 14 names the interface that answers, while 24 and 34 list both MACs whichever
          // one that is.
          Mac(r, 14, source == lan2 ? d.mac2 : d.mac1);
          Addr(r, 20, Ip(d.reported.empty() ? d.address : d.reported));
          Mac(r, 24, d.mac1);
          Addr(r, 30, lan2);
          Mac(r, 34, d.mac2);
        }
      } else if (d.udp_body.count(command)) {
        const Bytes& body = d.udp_body.at(command);
        r.assign(20 + body.size(), 0);
        // Echoes up to 16 bytes of the request's header; what a shorter request lacks stays zero.
        std::memcpy(&r[4], &req[4], std::min<std::size_t>(16, req.size() - 4));
        std::memcpy(&r[20], body.data(), body.size());
      } else {
        // The reads answer with their 32-bit value at offset 20, and with
        // what the request carried after its header from offset 24 on.
        std::size_t extra = req.size() > 20 ? std::min<std::size_t>(req.size() - 20, 32) : 0;
        // A 28-byte request carries 8 bytes after its header and gets 32 bytes back. The echo is
        // capped at 32, so the reply has at most 56.
        r.assign(24 + extra, 0);
        std::memcpy(&r[4], &req[4], std::min<std::size_t>(16, req.size() - 4));
        Le32(r, 20, d.value);
        if (extra > 0) std::memcpy(&r[24], &req[20], extra);
      }
      // The high bit marks a reply: command 1 is answered as 0x81.
      r[0] = static_cast<std::uint8_t>(command | 0x80);
      Be16(r, 2, static_cast<std::uint16_t>(r.size()));
      // Cut after the length was written, so a 24-byte reply still announces 24 but arrives with
      // 8.
      if (d.bad_lengths) r.resize(r.size() - 16);
    } else if (port == 1029 && d.second_set) {
      if (ListedSecond(req, d) && (command == 2 || command == 73)) continue;
      if (command != 2 && command != 73) {
        // An empty result means that the device stays silent, as it does after a wrong proof.
        r = SecondReply(index, req);
        if (r.empty()) continue;
        r[1] = d.status6 ? 6 : 0;
        SendFrom(fd, source, host, host_port, r);
        continue;
      }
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
      // Gives the client the challenge for its first proof. A search leaves the challenge
      // unchanged.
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

// Holds the lock throughout, because it changes the stored device: challenge, password and the
// count of refusals. Commands 1, 49 and 50 are answered without a proof.
Bytes LegacySimulator::SecondReply(std::size_t index, const Bytes& req) {
  std::lock_guard lock(lock_);
  LegacyDevice& d = devices_.at(index);
  const std::uint8_t command = req[0];
  Bytes r;
  if (command == 1) {
    // The information block from offset 6.
    r.assign(86, 0);
    Le16(r, 12, d.number);
    Le32(r, 22, d.value);
    r[26] = 0x42;
    std::string name = d.name;
    // Cuts a long name to 30 characters and fills a short one with blanks, so the copy below has
    // 30 bytes to read.
    name.resize(30, ' ');
    std::memcpy(&r[28], name.data(), 30);
    std::memcpy(&r[58], d.modes.data(), 16);
    Addr(r, 74, Ip(d.address));
    Addr(r, 78, Ip(d.netmask));
  } else if (command == 49 || command == 50) {
    r.assign(18, 0);
  } else {
    // Bytes 6 to 21 must be the MD5 of the password and the current challenge, low byte first. A
    // refusal is counted but gets no reply, and the challenge stays as it was.
    if (req.size() < 26 ||
        Bytes(req.begin() + 6, req.begin() + 22) != Digest(d.password, Le32Bytes(d.challenge))) {
      ++d.refused;
      return {};
    }
    if (command == 56) {
      if (req.size() < 66) return {};
      // The password change has a number at 26, the new password at 30 masked with a digest of the
      // old one, the number byte-reversed at 46, and a digest made with the new password at 50.
      const std::uint32_t t = GetLe32(&req[26]);
      Bytes middle{req[24], req[25]};
      Bytes tail = middle;
      for (std::uint8_t b : Le32Bytes(t)) tail.push_back(b);
      Bytes pad = Digest(d.password, tail);
      std::uint8_t fresh[16];
      for (int i = 0; i < 16; ++i)
        fresh[i] = req[30 + static_cast<std::size_t>(i)] ^ pad[static_cast<std::size_t>(i)];
      std::string fresh_text = Unpad(fresh, 16);
      Bytes check_tail = middle;
      check_tail.insert(check_tail.end(), req.begin() + 46, req.begin() + 50);
      // Only a client that masked with the right old password unmasks to a text that fits this
      // digest. The number must come back reversed: 01 02 03 04 at 26 needs 04 03 02 01 at 46.
      if (Bytes(req.begin() + 50, req.begin() + 66) != Digest(fresh_text, check_tail) ||
          GetLe32(&req[46]) != __builtin_bswap32(t)) {
        ++d.refused;
        return {};
      }
      d.password = fresh_text;
      d.changed_to = fresh_text;
    }
    Bytes body;
    // A configured body wins over the built-in one for command 65. Other commands get just the
    // 18-byte header.
    if (d.second_body.count(command)) {
      body = d.second_body.at(command);
    } else if (command == 65) {
      body.assign(d.modes.begin(), d.modes.end());
    }
    r.assign(18 + body.size(), 0);
    if (!body.empty()) std::memcpy(&r[18], body.data(), body.size());
  }
  // Each answered command moves the challenge on and sends the new one at offset 6. A proof made
  // for the old value then fails, so the client has to take the challenge from the latest reply.
  d.challenge = Rotate(d.challenge);
  r[0] = static_cast<std::uint8_t>(command | 0x80);
  Be16(r, 2, static_cast<std::uint16_t>(r.size()));
  Le32(r, 6, d.challenge);
  return r;
}

// Takes no lock itself, so the caller must hold lock_. Gives -1 when no device has the address.
int LegacySimulator::FindDevice(std::uint32_t local) const {
  for (std::size_t i = 0; i < devices_.size(); ++i) {
    const auto& d = devices_[i];
    if (Ip(d.address) == local || (!d.lan2.empty() && Ip(d.lan2) == local)) return static_cast<int>(i);
  }
  return -1;
}

void LegacySimulator::OnFrame(int fd, std::uint16_t port) {
  sockaddr_in local{}, peer{};
  socklen_t len = sizeof local;
  // The local end of the connection is the address the client dialled, which selects the device.
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  len = sizeof peer;
  getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len);
  const std::string here = Text(local.sin_addr.s_addr), there = Text(peer.sin_addr.s_addr);
  Bytes req;
  if (port == 4000) {
    // Second-set frames have no length field; the command tells the size.
    std::uint8_t command;
    if (recv(fd, &command, 1, MSG_WAITALL) != 1) return;
    // Command 0 carries a 16-byte digest, 2 a single byte and 13 a four-byte length; others are
    // the command byte alone.
    std::size_t rest = command == 0 ? 16 : command == 2 ? 1 : command == 13 ? 4 : 0;
    req.assign(1 + rest, command);
    if (!RecvAll(fd, req.data() + 1, rest)) return;
  } else {
    std::uint8_t head[4];
    if (recv(fd, head, 4, MSG_WAITALL) != 4) return;
    // The length is big-endian and leaves out the head: 00 10 means 16 more bytes, a frame of 20.
    std::size_t body = static_cast<std::size_t>(head[2] << 8 | head[3]);
    req.assign(head, head + 4);
    req.resize(4 + body);
    if (!RecvAll(fd, req.data() + 4, body)) return;
  }
  int index;
  LegacyDevice device;
  {
    std::lock_guard lock(lock_);
    requests_.push_back({port, here, there, req});
    index = FindDevice(local.sin_addr.s_addr);
    if (index >= 0) device = devices_[static_cast<std::size_t>(index)];
  }
  // The frame is logged by now, and the connection stays open, so a client of a silent device runs
  // into its own timeout.
  if (index < 0 || device.silent) return;
  if (device.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(device.delay_ms));
  const std::uint8_t command = req[0];
  auto receive_file = [&](std::size_t length, const Bytes& ack, const Bytes& final_reply) {
    if (!ack.empty()) SendAll(fd, ack);
    Bytes data(length);
    // If the connection ends before the data is complete, nothing is logged and no final reply
    // goes out.
    if (!RecvAll(fd, data.data(), length)) return;
    {
      std::lock_guard lock(lock_);
      requests_.push_back({port, here, there, std::move(data)});
    }
    // The lock is released before this wait, so a test can already see the data in requests()
    // while the device is busy.
    std::this_thread::sleep_for(std::chrono::milliseconds(device.flash_ms));
    SendAll(fd, final_reply);
  };
  if (port == 4000 && command == 13) {
    // The length is little-endian here, unlike the file heads on port 4900.
    receive_file(GetLe32(&req[1]), {13, 1}, {13, device.final_status});
    return;
  }
  if (port == 4000) {
    Bytes r;
    std::lock_guard lock(lock_);
    // Refers to the stored device rather than the copy, so that the login counts last.
    LegacyDevice& d = devices_[static_cast<std::size_t>(index)];
    switch (command) {
      case 20:
        r = {20, 4};
        for (std::uint8_t b : Le32Bytes(d.nonce)) r.push_back(b);
        break;
      case 0: {
        // The digest must cover the nonce that command 20 hands out. A login does not change the
        // nonce.
        const bool good = Bytes(req.begin() + 1, req.end()) == Digest(d.password, Le32Bytes(d.nonce));
        good ? ++d.logins : ++d.refused;
        r = {0, static_cast<std::uint8_t>(good ? 1 : 0)};
        break;
      }
      case 2:
        r = {2, d.tcp_status};
        break;
      default:
        return;
    }
    SendAll(fd, r);
    return;
  }
  OnMainFrame(fd, port, std::move(req), here, there, static_cast<std::size_t>(index));
}

void LegacySimulator::OnMainFrame(int fd, std::uint16_t port, Bytes req, const std::string& here,
                                  const std::string& there, std::size_t index) {
  LegacyDevice device = Snapshot(index);
  const std::uint8_t command = req[0];
  const std::size_t body_length = req.size() - 4;
  // The default answer is a bare head with the configured status and length 0; the cases below
  // change the status or add a body.
  Bytes r{command, device.tcp_status, 0, 0};
  auto body = [&](const Bytes& b) {
    r.resize(4);
    r.insert(r.end(), b.begin(), b.end());
    Be16(r, 2, static_cast<std::uint16_t>(b.size()));
  };
  // A file head has a body of exactly four bytes, its length. Any other size falls through to the
  // switch as an ordinary command.
  const bool file = body_length == 4 && (command == device.file_command ||
                                         (device.firmware && (command == 5 || command == 6 || command == 8)));
  if (file || (command == 4 && body_length == 4)) {
    // A file: its length, then the data, then the final reply. The
    // configuration upload gets no reply to its head.
    const std::size_t length = static_cast<std::size_t>(req[4]) << 24 |
                               static_cast<std::size_t>(req[5]) << 16 |
                               static_cast<std::size_t>(req[6]) << 8 | req[7];
    if (file) send(fd, r.data(), r.size(), MSG_NOSIGNAL);
    Bytes data(length);
    if (!RecvAll(fd, data.data(), length)) return;
    {
      std::lock_guard lock(lock_);
      requests_.push_back({port, here, there, std::move(data)});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(device.flash_ms));
    std::uint8_t final_reply[4] = {command, device.final_status, 0, 0};
    send(fd, final_reply, 4, MSG_NOSIGNAL);
    return;
  }
  {
    std::lock_guard lock(lock_);
    LegacyDevice& d = devices_[index];
    // On this port a refusal is answered, with status 0, whereas the UDP commands stay silent.
    auto refuse = [&] {
      ++d.refused;
      r[1] = 0;
    };
    switch (command) {
      case 0:
        body(Le32Bytes(d.nonce));
        break;
      case 1:
        if (body_length == 16 &&
            Bytes(req.begin() + 4, req.end()) == Digest(d.password, Le32Bytes(d.nonce))) {
          ++d.logins;
        } else {
          refuse();
        }
        break;
      case 10:
      case 17: {
        if (body_length != 40) {
          refuse();
          break;
        }
        // The 40 bytes are a number at 4, the masked new password at 8, the number reversed at 24
        // and a digest made with the new password at 28. The scheme is that of UDP command 56,
        // without the two extra bytes in the hashes.
        const Bytes tle(req.begin() + 4, req.begin() + 8);
        Bytes pad = Digest(d.password, tle);
        std::uint8_t fresh[16];
        for (std::size_t i = 0; i < 16; ++i) fresh[i] = req[8 + i] ^ pad[i];
        std::string fresh_text = Unpad(fresh, 16);
        if (Bytes(req.begin() + 28, req.begin() + 44) !=
                Digest(fresh_text, Bytes(req.begin() + 24, req.begin() + 28)) ||
            GetLe32(&req[24]) != __builtin_bswap32(GetLe32(&req[4]))) {
          refuse();
          break;
        }
        d.password = fresh_text;
        d.changed_to = fresh_text;
        break;
      }
      case 3: {
        const std::uint32_t n = static_cast<std::uint32_t>(d.config_image.size());
        body({static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
              static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
        // Sent here because the image follows as a raw stream that the head's length does not
        // cover.
        SendAll(fd, r);
        // The announced size stays whole when the stream is cut: 1000 bytes with stop_after 600
        // announce 1000 and deliver 600.
        const std::size_t stream = std::min(d.stop_after, d.config_image.size());
        if (stream) send(fd, d.config_image.data(), stream, MSG_NOSIGNAL);
        return;
      }
      case 122: {
        if (req.size() < 12) {
          refuse();
          break;
        }
        const std::uint16_t klass = static_cast<std::uint16_t>(req[8] | req[9] << 8);
        const std::uint16_t sub = static_cast<std::uint16_t>(req[10] | req[11] << 8);
        // The reply echoes the eight-byte key header, cut or filled with zeros to family_length.
        Bytes b(req.begin() + 4, req.begin() + 12);
        b.resize(d.family_length, 0);
        body(b);
        // Only class 2 goes further, with sub 2 as the login and sub 3 as the password change;
        // other keys get just the echo.
        if (klass != 2 || (sub != 2 && sub != 3)) break;
        auto size_of = [](std::uint16_t type) -> std::size_t {
          return type == 1 ? 32 : type == 2 ? 64 : type == 3 ? 128 : 16;
        };
        std::size_t at = 12;
        auto u16 = [&]() -> std::size_t {
          // Past the end it gives 0 and leaves the position alone, so a short request ends in a
          // refusal instead of a read beyond the buffer.
          if (at + 2 > req.size()) return 0;
          std::size_t v = static_cast<std::size_t>(req[at] | req[at + 1] << 8);
          at += 2;
          return v;
        };
        const std::size_t user_length = u16();
        // Both ends are clamped to the request, since the length comes from the client.
        const std::string user(
            req.begin() + static_cast<std::ptrdiff_t>(std::min(at, req.size())),
            req.begin() + static_cast<std::ptrdiff_t>(std::min(at + user_length, req.size())));
        at += user_length;
        const std::size_t mode = u16();
        const std::size_t field = size_of(static_cast<std::uint16_t>(u16()));
        if (at + field > req.size()) {
          refuse();
          break;
        }
        Bytes digest(req.begin() + static_cast<std::ptrdiff_t>(at),
                     req.begin() + static_cast<std::ptrdiff_t>(at + field));
        at += field;
        const bool good =
            mode == 0 && user == d.user &&
            Bytes(digest.begin(), digest.begin() + 16) == Digest(d.password, Le32Bytes(d.nonce));
        // Kept before the verdict, so a test can also inspect the field of a refused login.
        if (sub == 2) d.last_digest_field = digest;
        if (!good) {
          refuse();
          break;
        }
        if (sub == 2) {
          ++d.logins;
          break;
        }
        u16();
        const std::size_t blocks = size_of(static_cast<std::uint16_t>(u16()));
        if (at + blocks > req.size()) {
          refuse();
          break;
        }
        // The AES key is the old password cut to 16 bytes or filled with zeros: "abc" gives 61 62
        // 63 and 13 zeros.
        Bytes key(16, 0);
        std::memcpy(key.data(), d.password.data(), std::min<std::size_t>(16, d.password.size()));
        Bytes clear;
        // Each block is decrypted on its own, and the sizes from size_of are multiples of 16, so
        // none is left partial.
        for (std::size_t k = 0; k < blocks; k += 16) {
          Bytes part = AesDecrypt(key, &req[at + k]);
          clear.insert(clear.end(), part.begin(), part.end());
        }
        d.password = Unpad(clear.data(), clear.size());
        d.changed_to = d.password;
        break;
      }
      case 96: {
        if (body_length != 36) {
          refuse();
          break;
        }
        // The mask comes from the first 16 characters of the password and the number at 4. The
        // user name at 8 is in clear; only the password at 24 is masked.
        Bytes pad = Digest(d.password.substr(0, 16), Bytes(req.begin() + 4, req.begin() + 8));
        std::uint8_t clear[16];
        for (std::size_t i = 0; i < 16; ++i) clear[i] = req[24 + i] ^ pad[i];
        d.mail_user = Unpad(&req[8], 16);
        d.mail_password = Unpad(clear, 16);
        break;
      }
      case 97: {
        Bytes b(36, 0);
        for (std::size_t i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(d.mask_time >> (8 * i));
        // At most 15 characters are copied, which leaves a closing zero in the 16-byte field.
        std::memcpy(&b[4], d.mail_user.data(), std::min<std::size_t>(15, d.mail_user.size()));
        Bytes pad = Digest(d.password.substr(0, 16), Le32Bytes(d.mask_time));
        for (std::size_t i = 0; i < 16; ++i) {
          // The fill after a short password is masked as well, so unmasking gives zeros there and
          // shows where the text ends.
          b[20 + i] =
              static_cast<std::uint8_t>((i < d.mail_password.size() ? d.mail_password[i] : 0) ^ pad[i]);
        }
        body(b);
        break;
      }
      case 119: {
        // 520 bytes are 8 for the count and the number plus 16 rows of 32, hence the limit of 16.
        if (body_length != 520 || req[4] > 16) {
          refuse();
          break;
        }
        // The PPP tables mask with the first 15 characters of the password, not 16 as the mail
        // settings do.
        Bytes pad = Digest(d.password.substr(0, 15), Bytes(req.begin() + 8, req.begin() + 12));
        // The upload replaces the whole table; a count of 0 empties it.
        d.ppp.clear();
        for (std::size_t i = 0; i < req[4]; ++i) {
          const std::uint8_t* row = &req[12 + 32 * i];
          std::uint8_t clear[16];
          for (std::size_t k = 0; k < 16; ++k) clear[k] = row[16 + k] ^ pad[k];
          d.ppp.emplace_back(Unpad(row, 16), Unpad(clear, 16));
        }
        break;
      }
      case 120: {
        Bytes b(520, 0);
        b[0] = static_cast<std::uint8_t>(d.ppp.size());
        for (std::size_t i = 0; i < 4; ++i) b[4 + i] = static_cast<std::uint8_t>(d.mask_time >> (8 * i));
        Bytes pad = Digest(d.password.substr(0, 15), Le32Bytes(d.mask_time));
        for (std::size_t i = 0; i < d.ppp.size() && i < 16; ++i) {
          // Rows start at 8 in the body, which is offset 12 of the frame, where command 119 reads
          // them.
          std::uint8_t* row = &b[8 + 32 * i];
          std::memcpy(row, d.ppp[i].first.data(), std::min<std::size_t>(16, d.ppp[i].first.size()));
          for (std::size_t k = 0; k < 16; ++k) {
            row[16 + k] =
                static_cast<std::uint8_t>((k < d.ppp[i].second.size() ? d.ppp[i].second[k] : 0) ^ pad[k]);
          }
        }
        body(b);
        break;
      }
      default:
        if (d.tcp_body.count(command)) body(d.tcp_body.at(command));
        break;
    }
  }
  // The first piece ends inside the four-byte head, so a client has to collect even the head from
  // several reads.
  if (device.segmented) {
    send(fd, r.data(), 2, MSG_NOSIGNAL);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    send(fd, r.data() + 2, r.size() - 2, MSG_NOSIGNAL);
  } else {
    send(fd, r.data(), r.size(), MSG_NOSIGNAL);
  }
}

}  // namespace plugins::testing
