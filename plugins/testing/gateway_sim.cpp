/*
 * Plays a set of gateways for tests on one thread, answering searches and reads on UDP port 4800
 * and commands on TCP port 4900. Serve polls both sockets and the open connections and passes
 * input to OnDatagram or OnFrame, which match it to a device by the address it was sent to. The
 * fields of GatewayDevice decide what is answered and how a device refuses, stalls or breaks off.
 * lock_ guards the devices, the request log, the received files and the login counts, which tests
 * read while the thread runs. OnFrame holds it while it replies, so an accessor may wait for a
 * slow answer.
 */
#include "plugins/testing/gateway_sim.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "plugins/testing/datagram.hpp"

namespace plugins::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Network order, as in packets and socket addresses, so values are compared and copied without
// swapping.
std::uint32_t Ip(const std::string& text) { return text.empty() ? 0 : inet_addr(text.c_str()); }
std::string Text(std::uint32_t address) { return inet_ntoa(in_addr{address}); }

// A field that does not fit is dropped whole, not cut: in 40 bytes, 6 bytes at 34 just fit, at 35
// nothing is written.
void Put(Bytes& b, std::size_t at, const void* data, std::size_t n) {
  if (at + n <= b.size()) std::memcpy(&b[at], data, n);
}

// Whether the search request lists the device (rows of apid, hwid, MAC
// from offset 8).
bool Listed(const Bytes& req, const GatewayDevice& d) {
  // Rows are 4 + 2 + 6 bytes and must match in full. A request of 32 bytes has rows at 8 and 20;
  // an incomplete last row is ignored.
  for (std::size_t at = 8; at + 12 <= req.size(); at += 12) {
    if (std::memcmp(&req[at], &d.apid, 4) == 0 && std::memcmp(&req[at + 4], &d.hwid, 2) == 0 &&
        std::memcmp(&req[at + 6], d.mac.data(), 6) == 0) {
      return true;
    }
  }
  return false;
}

// Bound to every local address, so one listener serves all the gateways and OnFrame has to ask
// which of them was called.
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

// TCP may hand over a frame in pieces, so this blocks until n bytes are there; an end of stream
// before that fails. With n of 0 it succeeds without touching the socket, which frames with an
// empty body rely on.
bool ReadAll(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t got = recv(fd, p, n, 0);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// The devices' digests straight from the library, not through the client.
Bytes Digest(const EVP_MD* md, const std::string& text, const std::array<std::uint8_t, 4>& nonce) {
  Bytes in(text.begin(), text.end());
  in.insert(in.end(), nonce.begin(), nonce.end());
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  EVP_Digest(in.data(), in.size(), out.data(), &n, md, nullptr);
  // Cut to the real length, 16 for MD5 and 32 for SHA-256; the login checks compare as many bytes
  // as this holds.
  out.resize(n);
  return out;
}

// Low byte first: the bytes 0x01 0x10 give 4097. Past the end it yields 0, so a short request
// reads as key 0.
std::uint16_t Le16At(const Bytes& b, std::size_t at) {
  return at + 2 <= b.size() ? static_cast<std::uint16_t>(b[at] | b[at + 1] << 8) : 0;
}

// The reply body of a sub-coded or keyed read, or null.
const Bytes* SubBody(const GatewayDevice& d, const Bytes& req) {
  std::uint32_t sub = 0;
  // These commands carry a four-byte sub-code at offset 20, command 92 a two-byte key at 26. A
  // request too short for its code gives null, and the caller tries its next source.
  if ((req[0] == 90 || req[0] == 91 || req[0] == 95) && req.size() >= 24) {
    std::memcpy(&sub, &req[20], 4);
  } else if (req[0] == 92 && req.size() >= 28) {
    sub = Le16At(req, 26);
  } else {
    return nullptr;
  }
  auto it = d.sub_body.find({req[0], sub});
  return it == d.sub_body.end() ? nullptr : &it->second;
}

Bytes SearchReply(const GatewayDevice& d) {
  // Built with at least 40 bytes so that every field has room, then cut to reply_size at the end.
  // The length in the head is taken before the cut: a reply_size of 30 sends 30 bytes that
  // announce 40.
  Bytes r(std::max<std::size_t>(d.reply_size, 40));
  r[0] = 0x81;
  r[1] = d.refuse ? 4 : 0;
  r[2] = static_cast<std::uint8_t>(r.size() >> 8);
  r[3] = static_cast<std::uint8_t>(r.size());
  Put(r, 8, &d.apid, 4);
  Put(r, 12, &d.hwid, 2);
  Put(r, 14, d.mac.data(), 6);
  std::uint32_t lan1 = Ip(d.lan1.empty() ? d.address : d.lan1);
  Put(r, 20, &lan1, 4);
  Put(r, 24, d.mac.data(), 6);
  std::uint32_t lan2 = Ip(d.lan2);
  Put(r, 30, &lan2, 4);
  Put(r, 34, d.mac2.data(), 6);
  r.resize(d.reply_size);
  return r;
}

// The answer of one of the gateway's own TCP rows (or of a test switch):
// the reply, and what streams after it; `handled` false when the command
// has none here.
struct OwnAnswer {
  bool handled = false;
  Bytes reply;
  Bytes tail;
  std::size_t upload = 0;  // bytes to take after the reply (key 4096)
};

// A fixed tick keeps the masked replies repeatable. It travels in bytes 8 to 11 of the reply, from
// which the receiver can build the same pad.
constexpr std::uint32_t kSimTick = 0x5eed0101;

// XORs the field with MD5 over the first limit characters of text and t, low byte first. The pad
// has 16 bytes and starts over, so byte 16 of a 20-byte field meets pad[0] again. A second call
// with the same arguments would undo the mask.
void MaskAt(Bytes& b, std::size_t at, std::size_t width, const std::string& text, std::size_t limit,
            std::uint32_t t) {
  const std::array<std::uint8_t, 4> tle{static_cast<std::uint8_t>(t), static_cast<std::uint8_t>(t >> 8),
                                        static_cast<std::uint8_t>(t >> 16),
                                        static_cast<std::uint8_t>(t >> 24)};
  Bytes pad = Digest(EVP_md5(), text.substr(0, limit), tle);
  for (std::size_t i = 0; i < width && at + i < b.size(); ++i) b[at + i] ^= pad[i % 16];
}

// Checks no range, unlike Put, so b must reach at least to at + 3.
void Le32At(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The length in the head leaves out its own four bytes and has the high byte first: a size of 652
// gives 648, sent as 2 and 0x88. size must be at least 4.
Bytes Framed(std::uint8_t command, std::size_t size) {
  Bytes r(size, 0);
  r[0] = command;
  r[1] = 1;
  r[2] = static_cast<std::uint8_t>((size - 4) >> 8);
  r[3] = static_cast<std::uint8_t>(size - 4);
  return r;
}

// Sources are asked in order: a fixed reply from the test, the failure switch, then the built-in
// rows. nth counts from 1, so a fail_from of 2 lets the first request through and fails those
// after it.
OwnAnswer OwnTcpAnswer(const Bytes& req, const GatewayDevice& d, std::size_t nth) {
  OwnAnswer a;
  a.handled = true;
  const std::uint8_t command = req[0];
  if (auto it = d.tcp_reply.find(command); it != d.tcp_reply.end()) {
    a.reply = it->second;
    return a;
  }
  if (d.fail_command != 0 && command == d.fail_command && nth >= d.fail_from) {
    a.reply = {command, d.refused_status, 0, 0};
    return a;
  }
  // Records are counted from 1. An index of 0 or past the last still gets the reply with the
  // count, but with an empty record.
  const std::size_t index = req.size() > 4 ? req[4] : 0;
  switch (command) {
    case 114: {
      a.reply = Framed(114, 128);
      a.reply[6] = static_cast<std::uint8_t>(d.records.size());
      Le32At(a.reply, 8, kSimTick + static_cast<std::uint32_t>(index));
      if (index >= 1 && index <= d.records.size()) {
        std::memcpy(&a.reply[12], d.records[index - 1].data(), 116);
        // Masked after the copy, and with the same tick as stored at offset 8; with another one
        // the receiver could not undo it.
        MaskAt(a.reply, 36, 20, d.mask_text, 16, kSimTick + static_cast<std::uint32_t>(index));
      }
      return a;
    }
    case 116: {
      a.reply = Framed(116, 652);
      a.reply[4] = static_cast<std::uint8_t>(d.accounts.size());
      Le32At(a.reply, 8, kSimTick);
      // Two blocks of 16 slots with 20 bytes each: the first halves of the pairs from 12, the
      // second halves from 332, ending at 652. Only the second half is masked, over the whole
      // slot, so its padding does not show as zeros. The count above is not limited to 16; the
      // rows are.
      for (std::size_t i = 0; i < d.accounts.size() && i < 16; ++i) {
        Put(a.reply, 12 + 20 * i, d.accounts[i].first.data(),
            std::min<std::size_t>(20, d.accounts[i].first.size()));
        Put(a.reply, 332 + 20 * i, d.accounts[i].second.data(),
            std::min<std::size_t>(20, d.accounts[i].second.size()));
        MaskAt(a.reply, 332 + 20 * i, 20, d.mask_text, 15, kSimTick);
      }
      return a;
    }
    case 118: {
      a.reply = Framed(118, 48);
      a.reply[6] = static_cast<std::uint8_t>(d.records118.size());
      if (index >= 1 && index <= d.records118.size())
        std::memcpy(&a.reply[8], d.records118[index - 1].data(), 40);
      return a;
    }
    case 120: {
      a.reply = Framed(120, 524);
      a.reply[4] = static_cast<std::uint8_t>(d.ppp_users.size());
      Le32At(a.reply, 8, kSimTick);
      // Here the halves of a pair lie side by side, 16 bytes each: row 1 has them at 44 and 60,
      // and 16 rows end at 524.
      for (std::size_t i = 0; i < d.ppp_users.size() && i < 16; ++i) {
        Put(a.reply, 12 + 32 * i, d.ppp_users[i].first.data(),
            std::min<std::size_t>(16, d.ppp_users[i].first.size()));
        Put(a.reply, 28 + 32 * i, d.ppp_users[i].second.data(),
            std::min<std::size_t>(16, d.ppp_users[i].second.size()));
        MaskAt(a.reply, 28 + 32 * i, 16, d.mask_text, 15, kSimTick);
      }
      return a;
    }
    case 92: {
      const std::uint16_t key = Le16At(req, 10);
      if (key == 4096 && req.size() == 88) {
        a.reply = Framed(92, 12);
        std::copy(req.begin() + 4, req.begin() + 12, a.reply.begin() + 4);
        // The length is low byte first. OnFrame sends the reply above before it reads this many
        // bytes from the same connection.
        a.upload = static_cast<std::size_t>(req[16] | req[17] << 8 | req[18] << 16 | req[19] << 24);
        return a;
      }
      // Asked before the built-in 4097 row, so a test can replace that row with a body of its own.
      if (auto body = d.keyed_body.find(key); body != d.keyed_body.end()) {
        a.reply = Framed(92, 4 + body->second.size());
        std::copy(body->second.begin(), body->second.end(), a.reply.begin() + 4);
        return a;
      }
      if (req.size() < 20 || key != 4097) {
        a.reply = {92, 0, 0, 0};
        return a;
      }
      a.reply = Framed(92, 20);
      std::copy(req.begin() + 4, req.begin() + 12, a.reply.begin() + 4);
      Le32At(a.reply, 12, d.gsd_status);
      // An announced size of 0 or more replaces the true one, so the announcement and the data can
      // be made to disagree. It goes out high byte first, unlike the status before it.
      const std::uint32_t size = d.gsd_announce >= 0 ? static_cast<std::uint32_t>(d.gsd_announce)
                                                     : static_cast<std::uint32_t>(d.gsd_file.size());
      for (int i = 0; i < 4; ++i)
        a.reply[16 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(size >> (24 - 8 * i));
      const std::uint32_t mode =
          static_cast<std::uint32_t>(req[12] | req[13] << 8 | req[14] << 16 | req[15] << 24);
      // Mode 1 gets the announcement alone; other modes also get the file, up to gsd_stop_after
      // bytes.
      if (mode != 1)
        a.tail.assign(d.gsd_file.begin(), d.gsd_file.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                                   d.gsd_file.size(), d.gsd_stop_after)));
      return a;
    }
    default:
      // Leaves the command to the switch in OnFrame.
      a.handled = false;
      return a;
  }
}

}  // namespace

// logins_ takes its size from devices_, so devices_ must be declared before it. The loop below
// waits for ready_, so that the ports are open, or error() tells why not, before a test sends
// anything. lab is used only until then.
GatewaySimulator::GatewaySimulator(const common::testing::NetLab& lab, std::vector<GatewayDevice> devices)
    : devices_(std::move(devices)), logins_(devices_.size(), 0) {
  thread_ = std::jthread([this, &lab](std::stop_token stop) { Serve(stop, &lab); });
  for (;;) {
    {
      std::lock_guard lock(lock_);
      if (ready_) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The jthread asks Serve to stop and joins it. Serve uses the other members until that moment, so
// thread_ has to be destroyed before them.
GatewaySimulator::~GatewaySimulator() = default;

std::string GatewaySimulator::error() const {
  std::lock_guard lock(lock_);
  return error_;
}

// Returns a copy made under the lock, so a test can look through it while new requests are logged.
std::vector<GatewayRequest> GatewaySimulator::requests() const {
  std::lock_guard lock(lock_);
  return requests_;
}

std::vector<std::pair<std::uint8_t, std::vector<std::uint8_t>>> GatewaySimulator::files() const {
  std::lock_guard lock(lock_);
  return files_;
}

// Follows the password changes made with command 17. An index past the last device throws.
std::string GatewaySimulator::password(std::size_t device) const {
  std::lock_guard lock(lock_);
  return devices_.at(device).password;
}

int GatewaySimulator::logins(std::size_t device) const {
  std::lock_guard lock(lock_);
  return logins_.at(device);
}

// The sockets are opened on this thread after EnterFar, because a socket belongs to the network
// namespace of the thread that creates it.
void GatewaySimulator::Serve(std::stop_token stop, const common::testing::NetLab* lab) {
  bool entered = lab->EnterFar();
  int udp = -1, tcp = -1;
  {
    std::lock_guard lock(lock_);
    if (!entered) error_ = "cannot enter the far namespace";
    // Hundreds of gateways take a search's requests in one burst.
    if (entered) udp = OpenDeviceUdp(4800, 8 << 20);
    if (entered) tcp = OpenTcp(4900);
    if (entered && (udp < 0 || tcp < 0)) error_ = "cannot open ports 4800 and 4900";
    // Set after a failure too, or the constructor would wait forever; the loop below is then
    // skipped.
    ready_ = true;
  }
  std::vector<int> connections;
  while (!stop.stop_requested() && udp >= 0 && tcp >= 0) {
    // Built anew each round, so that fds[i] belongs to connections[i - 2]. The timeout of 20 ms is
    // what lets an idle thread notice the stop request.
    std::vector<pollfd> fds{{udp, POLLIN, 0}, {tcp, POLLIN, 0}};
    for (int c : connections) fds.push_back({c, POLLIN, 0});
    if (poll(fds.data(), fds.size(), 20) <= 0) continue;
    if (fds[0].revents & POLLIN) OnDatagram(udp);
    if (fds[1].revents & POLLIN) {
      int c = accept4(tcp, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) connections.push_back(c);
    }
    // A connection accepted just above has no entry in fds yet and is polled in the next round.
    // Closed ones are only marked with -1 here and removed after the loop, since removing them at
    // once would shift the indexes.
    for (std::size_t i = 2; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int& c = connections[i - 2];
      if (!OnFrame(c)) {
        close(c);
        c = -1;
      }
    }
    std::erase(connections, -1);
  }
  for (int c : connections) close(c);
  if (udp >= 0) close(udp);
  if (tcp >= 0) close(tcp);
}

// Returns false to have Serve close the connection and true to keep it. The frame is a head of
// four bytes, with the body length in bytes 2 and 3, then the body. A silent device's request is
// logged and the connection stays open without an answer.
bool GatewaySimulator::OnFrame(int fd) {
  Bytes req(4);
  if (!ReadAll(fd, req.data(), 4)) return false;
  req.resize(4 + static_cast<std::size_t>(req[2] << 8 | req[3]));
  if (!ReadAll(fd, req.data() + 4, req.size() - 4)) return false;
  // The local address of the connection tells which gateway the client called.
  sockaddr_in local{};
  socklen_t len = sizeof local;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  std::lock_guard lock(lock_);
  requests_.push_back({Text(local.sin_addr.s_addr), req, true});
  auto it = std::find_if(devices_.begin(), devices_.end(),
                         [&](const GatewayDevice& d) { return Ip(d.address) == local.sin_addr.s_addr; });
  if (it == devices_.end() || it->silent) return true;
  const GatewayDevice& d = *it;
  if (d.reset_on == req[0]) {
    // Closed with a zero linger, the connection ends with a reset.
    linger hard{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    return false;
  }
  const std::size_t index = static_cast<std::size_t>(it - devices_.begin());
  // The plain answer: status 1 and no body. The cases change it, and its length is filled in after
  // the switch.
  Bytes r{req[0], 1, 0, 0};
  {
    // The gateway's own rows and the reply switches of the tests.
    const std::size_t nth = static_cast<std::size_t>(
        std::count_if(requests_.begin(), requests_.end(),
                      [&](const GatewayRequest& q) { return q.tcp && q.bytes[0] == req[0]; }));
    // nth covers this command on all devices together, and includes the present request, which is
    // already logged.
    OwnAnswer own = OwnTcpAnswer(req, d, nth);
    if (own.handled) {
      send(fd, own.reply.data(), own.reply.size(), MSG_NOSIGNAL);
      if (own.upload > 0) {
        // The data comes without a head of its own; its first byte is echoed.
        Bytes data(own.upload);
        // An upload that ends early leaves no entry in files_.
        if (!ReadAll(fd, data.data(), data.size())) return false;
        // Takes the first byte before data is moved away below.
        const Bytes done{data[0], 1, 0, 0};
        files_.emplace_back(92, std::move(data));
        send(fd, done.data(), done.size(), MSG_NOSIGNAL);
        return true;
      }
      // Small pieces, so that the client may need several receives to gather the file.
      for (std::size_t at = 0; at < own.tail.size(); at += 700) {
        send(fd, own.tail.data() + at, std::min<std::size_t>(700, own.tail.size() - at), MSG_NOSIGNAL);
      }
      // A file cut short ends with the connection.
      return !(req[0] == 92 && d.gsd_stop_after < d.gsd_file.size());
    }
  }
  switch (req[0]) {
    case 0:
      // Logins are checked against this same nonce. Without it the reply is just a head with
      // status 1.
      if (!d.bare_nonce) r.insert(r.end(), d.nonce.begin(), d.nonce.end());
      break;
    case 1: {
      Bytes expect = Digest(EVP_md5(), d.password, d.nonce);
      // The size is checked first: 4 bytes of head and 16 of digest, so the comparison stays
      // inside the request.
      bool ok = req.size() == 20 && std::equal(expect.begin(), expect.end(), req.begin() + 4);
      r[1] = ok ? 1 : d.refused_status;
      if (ok) ++logins_[index];
      break;
    }
    case 122: {
      // Key 2 is a login; the rest are settings writes.
      if (Le16At(req, 10) != 2) {
        // Settings writes: the key header echoed behind the status.
        const std::uint16_t key = Le16At(req, 10);
        const bool refused = std::find(d.refused_keys.begin(), d.refused_keys.end(), key) != d.refused_keys.end();
        r = {122,
             refused ? d.refused_status : d.tcp_status,
             0,
             0,
             1,
             0,
             0,
             0,
             2,
             0,
             static_cast<std::uint8_t>(req.size() > 10 ? req[10] : 0),
             0};
        break;
      }
      // Account login: user field, hash type, length code, digest.
      std::size_t l = Le16At(req, 12);
      std::uint16_t hash = Le16At(req, 14 + l);
      Bytes user(req.begin() + static_cast<std::ptrdiff_t>(std::min(req.size(), std::size_t{14})),
                 req.begin() + static_cast<std::ptrdiff_t>(std::min(req.size(), 14 + l)));
      std::size_t at = 18 + l;
      bool ok = false;
      // Type 0 has the user in plain text and an MD5 digest, and accepts bytes after it. Type 2
      // has SHA-256 digests for both, and its size must match exactly. Other types are refused.
      if (hash == 0) {
        Bytes expect = Digest(EVP_md5(), d.password, d.nonce);
        ok = user == Bytes(d.user.begin(), d.user.end()) && req.size() >= at + 16 &&
             std::equal(expect.begin(), expect.end(), req.begin() + static_cast<std::ptrdiff_t>(at));
      } else if (hash == 2) {
        Bytes expect_user = Digest(EVP_sha256(), d.user, d.nonce);
        Bytes expect = Digest(EVP_sha256(), d.password, d.nonce);
        ok = user == expect_user && req.size() == at + 32 &&
             std::equal(expect.begin(), expect.end(), req.begin() + static_cast<std::ptrdiff_t>(at));
      }
      r = {122, static_cast<std::uint8_t>(ok ? 1 : d.refused_status), 0, 0, 1, 0, 0, 0, 2, 0, 2, 0};
      if (ok) ++logins_[index];
      break;
    }
    case 17: {
      // A password change: the new password under MD5(current, t), and
      // MD5(new, t big-endian) as its proof.
      if (req.size() != 44) {
        r[1] = d.refused_status;
        break;
      }
      // The fields are t at 4, the masked password at 8, t again at 24 with its bytes reversed,
      // and the proof at 28, which ends at 44. The pad uses the first order of t, the proof the
      // reversed one.
      std::array<std::uint8_t, 4> t_le{req[4], req[5], req[6], req[7]};
      Bytes pad = Digest(EVP_md5(), d.password, t_le);
      std::string fresh;
      for (int i = 0; i < 16; ++i) {
        char c = static_cast<char>(req[8 + static_cast<std::size_t>(i)] ^ pad[static_cast<std::size_t>(i)]);
        // A zero ends the password; one of 16 characters fills the field and has none.
        if (c == 0) break;
        fresh.push_back(c);
      }
      std::array<std::uint8_t, 4> t_be{req[7], req[6], req[5], req[4]};
      Bytes proof = Digest(EVP_md5(), fresh, t_be);
      bool ok = std::equal(proof.begin(), proof.end(), req.begin() + 28) &&
                std::equal(t_be.begin(), t_be.end(), req.begin() + 24);
      // Written through the iterator because d is const; later logins are checked against the new
      // password.
      if (ok) it->password = fresh;
      r[1] = ok ? d.tcp_status : d.refused_status;
      break;
    }
    case 4:
    case 5:
    case 6:
    case 8: {
      // The head and a four-byte length. Other sizes carry no data and get the plain answer.
      if (req.size() != 8) break;
      // The bulk header: acknowledged (except for an image in memory, command
      // 4), then the data, then the final answer.
      const std::size_t n = static_cast<std::size_t>(req[4]) << 24 | static_cast<std::size_t>(req[5]) << 16 |
                            static_cast<std::size_t>(req[6]) << 8 | req[7];
      Bytes ack{req[0], 1, 0, 0};
      // Has to go out before the read below, as a client may hold its data back until it comes.
      if (req[0] != 4) send(fd, ack.data(), ack.size(), MSG_NOSIGNAL);
      Bytes data(n);
      if (!ReadAll(fd, data.data(), n)) return false;
      files_.emplace_back(req[0], std::move(data));
      // The data is already in files_, so a test can have the device refuse a transfer it received
      // in full.
      Bytes done{req[0], d.final_status, 0, 0};
      send(fd, done.data(), done.size(), MSG_NOSIGNAL);
      return true;
    }
    case 3: {
      // The announcement, then the image in pieces of its own size.
      const std::uint32_t n = static_cast<std::uint32_t>(d.config_image.size());
      Bytes head{3,
                 1,
                 0,
                 4,
                 static_cast<std::uint8_t>(n >> 24),
                 static_cast<std::uint8_t>(n >> 16),
                 static_cast<std::uint8_t>(n >> 8),
                 static_cast<std::uint8_t>(n)};
      send(fd, head.data(), head.size(), MSG_NOSIGNAL);
      // The announcement keeps the full size while stop_after shortens the stream. The connection
      // stays open, so the client has to notice the missing bytes by waiting, unlike the file of
      // command 92.
      std::size_t stream = std::min(d.config_image.size(), d.stop_after);
      for (std::size_t at = 0; at < stream; at += 700) {
        send(fd, d.config_image.data() + at, std::min<std::size_t>(700, stream - at), MSG_NOSIGNAL);
      }
      return true;
    }
    default:
      r[1] = d.tcp_status;
      break;
  }
  // Done once r has its final size: a reply of 12 bytes announces 8.
  r[2] = static_cast<std::uint8_t>((r.size() - 4) >> 8);
  r[3] = static_cast<std::uint8_t>(r.size() - 4);
  // One byte at a time with a pause between them: 12 bytes at 50 ms take 550 ms. This goes before
  // split_at when both are set.
  if (d.drip_ms > 0) {
    for (std::size_t i = 0; i < r.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(d.drip_ms));
      send(fd, r.data() + i, 1, MSG_NOSIGNAL);
    }
    return true;
  }
  // Two sends 30 ms apart, so that the client can meet a partial reply. The split must fall inside
  // the reply.
  if (d.split_at > 0 && d.split_at < r.size()) {
    send(fd, r.data(), d.split_at, MSG_NOSIGNAL);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    send(fd, r.data() + d.split_at, r.size() - d.split_at, MSG_NOSIGNAL);
    return true;
  }
  send(fd, r.data(), r.size(), MSG_NOSIGNAL);
  return true;
}

void GatewaySimulator::OnDatagram(int fd) {
  Datagram d;
  if (!ReceiveDatagram(fd, d)) return;
  Bytes& req = d.bytes;
  const sockaddr_in& from = d.from;
  const std::uint32_t to = d.to;
  std::vector<GatewayDevice> devices;
  {
    std::lock_guard lock(lock_);
    requests_.push_back({Text(to), req});
    // Replies are made from this copy, so the lock is not held while they are sent.
    devices = devices_;
  }
  // Too short for a head: logged, but not answered.
  if (req.size() < 8) return;
  // All ones read the same in either byte order, so nothing needs converting. A broadcast can draw
  // a reply from every device, other traffic only from the owner of the address.
  const bool broadcast = to == 0xffffffffu;
  for (const GatewayDevice& d : devices) {
    if (d.silent) continue;
    const std::uint32_t own = Ip(d.address);
    if (!broadcast && to != own) continue;
    Bytes r;
    if (req[0] == 1) {
      // A device that finds itself in the request stays quiet, unless the test makes it answer
      // regardless.
      if (Listed(req, d) && !d.ignore_listing) continue;
      r = SearchReply(d);
    } else {
      // A read addressed to this device by its identity.
      if (req.size() < 20 || std::memcmp(&req[8], &d.apid, 4) != 0 ||
          std::memcmp(&req[14], d.mac.data(), 6) != 0) {
        continue;
      }
      // Sources are tried in a fixed order: keyed family bodies, sub-coded bodies, rows, pages and
      // last the plain body. A command that has rows or pages stays unanswered when the wanted one
      // is missing, instead of falling back to the plain body. A family reply repeats the
      // request's first 28 bytes; the others start with 20 bytes that are filled in below.
      auto keyed = req[0] == 122 && req.size() >= 28 ? d.family_body.find(Le16At(req, 26)) : d.family_body.end();
      if (keyed != d.family_body.end()) {
        r.assign(req.begin(), req.begin() + 28);
        r.insert(r.end(), keyed->second.begin(), keyed->second.end());
      } else if (const Bytes* sub = SubBody(d, req)) {
        r.assign(20, 0);
        r.insert(r.end(), sub->begin(), sub->end());
      } else if (d.udp_rows.contains(req[0])) {
        const auto& rows = d.udp_rows.at(req[0]);
        const auto row = req.size() > 20 ? rows.find(req[20]) : rows.end();
        if (row == rows.end()) continue;
        r.assign(20, 0);
        r.insert(r.end(), row->second.begin(), row->second.end());
      } else if (d.udp_pages.contains(req[0])) {
        const auto& pages = d.udp_pages.at(req[0]);
        // A request without a page number gets page 0.
        const std::size_t page = req.size() >= 24 ? Le16At(req, 22) : 0;
        if (page >= pages.size()) continue;
        r.assign(20, 0);
        r.insert(r.end(), pages[page].begin(), pages[page].end());
      } else {
        auto body = d.udp_body.find(req[0]);
        if (body == d.udp_body.end()) continue;
        r.assign(20, 0);
        r.insert(r.end(), body->second.begin(), body->second.end());
      }
      // The request's command with the top bit set: 122 becomes 0xfa. The length counts the whole
      // datagram, while that of a TCP frame leaves out the head.
      r[0] = static_cast<std::uint8_t>(req[0] | 0x80);
      r[1] = d.refuse ? 4 : 0;
      r[2] = static_cast<std::uint8_t>(r.size() >> 8);
      r[3] = static_cast<std::uint8_t>(r.size());
      // Returns the request's bytes 4 to 19, the identity among them. The size check above and the
      // 20 bytes or more in r make room for this on both sides.
      std::memcpy(&r[4], &req[4], 16);
    }
    // Sent from the device's own address even when the request was a broadcast. The port is turned
    // to host order because SendFrom converts it back.
    SendFrom(fd, own, from.sin_addr.s_addr, ntohs(from.sin_port), r);
  }
}

}  // namespace plugins::testing
