/*
 * Joins this broker to its peers over TCP links that speak MQTT. It dials a discovery server,
 * announces its own address there and gets back a list of peers, which it dials in turn; other
 * brokers reach it at its cluster listener. Subscriptions of local clients go out over accepted
 * links, and publishes go to the links whose recorded filters match, to be fanned out at the far
 * end to that broker's clients. A link has a reader and a writer thread, plus a ping thread when
 * this broker dialled it. Teardown runs through Closed, which also starts the redial. The tables
 * of links are guarded by mu_, which must not be held when calling Spawn, Write or Closed.
 */
#include "hub/pkg/quarn/broker/cluster.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>

#include "common/mqtt/topic.hpp"
#include "hub/pkg/quarn/broker/broker_impl.hpp"
#include "hub/pkg/quarn/broker/filter_index.hpp"

namespace hub::quarn::broker {

namespace mqtt = common::mqtt;

// The code below takes the second part as the filter to match on, and an empty result as a filter
// that has no usable share prefix.
std::optional<std::pair<std::string_view, std::string_view>> SplitShared(std::string_view filter);

namespace {

// In seconds. It goes out in the CONNECT of dialled links and stands in for a peer's keep-alive of
// 0.
constexpr std::uint16_t kKeepAlive = 60;
// Shorter than the keep-alive, so that a ping reaches the peer well within the 90 seconds that one
// and a half keep-alives of 60 allow.
constexpr auto kPingEvery = std::chrono::seconds(50);
// With the delays of connectRouter this lasts about 25 minutes plus the time spent dialling:
// 1+2+4+8+16 seconds, then 46 waits of 32 seconds, 1503 seconds in 51 waits.
constexpr int kRouterAttempts = 52;
// Connections at the cluster listener, admitted or not: peers are a handful
// of brokers, and each connection costs a thread.
constexpr std::size_t kMaxRouters = 64;
// Links this broker opens or dials at once: a peer list may name thousands,
// and each link costs threads.
constexpr std::size_t kMaxRemotes = 64;
// Filter bytes in one SUBSCRIBE or UNSUBSCRIBE sent to a peer: the filters of
// many clients, or of one closing client, would otherwise make a packet that
// a peer refuses (and drops the link for).
constexpr std::size_t kForwardBytes = 64 * 1024;
// Filters one peer may hold here: distinct filters, and their bytes.
constexpr std::size_t kMaxPeerFilters = 100'000;
// 16 MiB, counted over the filter text alone. Both bounds are checked when a new filter is added,
// not when a known one is counted again.
constexpr std::size_t kMaxPeerFilterBytes = 16 << 20;

std::string ErrnoText(int e) { return std::strerror(e); }

// Ten seconds. A send that moved some bytes before the timeout returns their count and Link::Send
// goes on; one that moved none fails and ends the link.
constexpr timeval kSendTimeout{10, 0};

void SetSendTimeout(int fd) { ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &kSendTimeout, sizeof kSendTimeout); }

// A peer must keep speaking: its CONNECT within the admission time, then a
// packet (at least its PINGREQ, or the answer to ours) within one and a half
// keep-alives. A read that waits longer ends the link.
void SetReceiveTimeout(int fd, std::chrono::milliseconds after) {
  // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us. A timeout
  // of zero means no limit to the socket, so `after` must be positive for the link to have a
  // deadline.
  timeval tv{static_cast<time_t>(after.count() / 1000),
             static_cast<suseconds_t>(after.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// One and a half keep-alives in milliseconds: 60 gives 90000. A peer that sends 0, which in MQTT
// turns the keep-alive off, is held to kKeepAlive instead, because a zero receive timeout would
// let a dead link hold its threads for good.
std::chrono::milliseconds IdleLimit(std::uint16_t keepAlive) {
  return std::chrono::milliseconds((keepAlive == 0 ? kKeepAlive : keepAlive) * 1500);
}

// A TCP connection to "host:port", or why there is none.
std::expected<int, std::string> Dial(const std::string& address) {
  // The last colon separates the port, so that an IPv6 address in brackets keeps its own colons:
  // "[::1]:7000" gives "[::1]" and "7000", and the brackets are taken off below for the resolver.
  std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) return std::unexpected("missing port in address " + address);
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // An empty host goes in as null, which without AI_PASSIVE resolves to the loopback address.
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return std::unexpected(fmt::format("dial tcp {}: {}", address, gai_strerror(rc)));
  }
  std::string why = "no address";
  // Tries the addresses in the resolver's order and returns the first that connects. When none
  // does, the error reported is that of the last failed connect.
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    // Bounds the connect as well as every later write: a stop never waits
    // long for a peer that does not answer, and a peer that stops reading
    // loses its link instead of holding the writers.
    SetSendTimeout(fd);
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::freeaddrinfo(found);
      // The caller owns the descriptor from here on; both callers hand it to a Link, which closes
      // it.
      return fd;
    }
    // Read before close, which may overwrite errno.
    why = ErrnoText(errno);
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return std::unexpected(fmt::format("dial tcp {}: {}", address, why));
}

// The address this end of a connected socket uses, as text without a port; empty when it cannot be
// read or is neither IPv4 nor IPv6.
std::string LocalIP(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, text, sizeof text);
  } else if (ss.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, text, sizeof text);
  }
  return text;
}

}  // namespace

using Bytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// One connection, shared by its threads and the tables through shared_ptr. The descriptor is
// closed when the last holder lets go, while Closed merely shuts the socket down: a thread still
// inside recv or send therefore cannot find the number reused for another connection.
struct Cluster::Link {
  Link(Kind k, int f, std::size_t bound) : kind(k), fd(f), maxQueued(bound) {}
  ~Link() { ::close(fd); }

  // Queues the bytes for the link's writer; false when the link is closed or
  // its peer has let more than the bound pile up.
  bool Write(Bytes bytes) {
    {
      std::lock_guard lock(queueMu);
      if (closed) return false;
      // An empty queue takes a packet of any size, so one larger than the bound can still be sent.
      // With a bound of 1000 and 900 queued, a packet of 200 is refused. The packet being sent
      // counts too, as WriteLoop leaves it in the queue until it is through.
      if (!queue.empty() && queued + bytes->size() > maxQueued) return false;
      queued += bytes->size();
      queue.push_back(std::move(bytes));
    }
    wake.notify_one();
    return true;
  }
  // Writer thread: the socket takes all of it, or the link is broken.
  bool Send(std::span<const std::uint8_t> bytes) const {
    std::size_t done = 0;
    while (done < bytes.size()) {
      // The kernel may take part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
      // connection the peer has closed into an error instead of a SIGPIPE that would end the
      // process.
      ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  const Kind kind;
  const int fd;
  const std::size_t maxQueued;
  // The key of the link in routes_ or remotes_. An accepted link has none until its CONNECT is
  // read; a dialled one gets it before it enters the table.
  std::string clientID;
  std::string remoteID;   // remote links: the peer's identity (Cluster::mu_)
  std::string remoteUrl;  // remote links: the peer's address
  std::atomic<bool> closed{false};

  // Each link writes from a queue of its own on a thread of its own: a peer
  // that reads slowly holds only its own link, never the client or peer whose
  // packet is forwarded to it.
  std::mutex queueMu;  // guards queue and queued
  // The _any variant, because WriteLoop waits on it with a stop token.
  std::condition_variable_any wake;
  std::deque<Bytes> queue;
  std::size_t queued = 0;

  std::mutex subMu;  // guards the members below
  // Filter (without a share prefix) -> how many SUBSCRIBEs the peer sent for
  // it and has not withdrawn, and the QoS of the latest.
  std::map<std::string, std::pair<unsigned, mqtt::QoS>, std::less<>> subs;
  std::size_t subBytes = 0;  // of the filters in subs
  FilterIndex index;         // the filters of subs by level, for forwarding
  std::uint16_t nextId = 0;
};

Cluster::Cluster(BrokerImpl& broker) : broker_(broker) {}

// The threads use this object, so they are joined before its members go.
Cluster::~Cluster() { Stop(); }

// For callers that do not hold mu_; those that do, such as ProcessInfo, must use SpawnLocked or
// they would lock it twice.
void Cluster::Spawn(std::function<void(std::stop_token)> task) {
  std::lock_guard lock(mu_);
  SpawnLocked(std::move(task));
}

// Under mu_.
void Cluster::SpawnLocked(std::function<void(std::stop_token)> task) {
  // Once Stop has taken the list of threads, nothing would join a new one. The task is dropped,
  // and with it its hold on a link.
  if (stopping_) return;
  // Tasks that ended are joined here (they only have to return from their
  // function): peers that come and go over a long life would otherwise
  // leave a thread each behind until the cluster stops.
  for (auto it : ended_) tasks_.erase(it);
  ended_.clear();
  // The list node is made first so that the thread knows its own iterator, which stays valid while
  // other nodes come and go. The thread records it under mu_, held here until the assignment is
  // complete, so a task that ends at once cannot offer its node for erasure too early.
  auto it = tasks_.emplace(tasks_.end());
  *it = std::jthread([this, it, task = std::move(task)](std::stop_token stop) {
    task(stop);
    std::lock_guard lock(mu_);
    // Recording the node is the last use of mu_ by the thread, so a later SpawnLocked can join it
    // while holding mu_. During a stop the node belongs to the list that Stop took, and is joined
    // there.
    if (!stopping_) ended_.push_back(it);
  });
}

// Waits for the delay or the stop, whichever comes first, and returns false on a stop. The
// predicate is constantly false, so a plain notify does not cut the wait short.
bool Cluster::Sleep(std::stop_token stop, std::chrono::milliseconds delay) {
  std::unique_lock lock(sleepMu_);
  wake_.wait_for(lock, stop, delay, [] { return false; });
  return !stop.stop_requested();
}

// Listener and discovery are configured independently. A listener that cannot be opened is logged
// and the broker goes on without it, still dialling the discovery server if one is set.
void Cluster::Start() {
  const auto& config = broker_.config;
  if (!config.Cluster.Port.empty()) {
    std::string hp = config.Cluster.Host + ":" + config.Cluster.Port;
    broker_.log.Log(Level::kInfo, "Start Listening cluster on ", {{"hp", hp}});
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    std::string why;
    const char* host = config.Cluster.Host.empty() ? nullptr : config.Cluster.Host.c_str();
    if (int rc = ::getaddrinfo(host, config.Cluster.Port.c_str(), &hints, &found); rc != 0) {
      why = gai_strerror(rc);
    } else {
      // Binds the first address the resolver gave; the others are not tried.
      int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
          ::bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        why = ErrnoText(errno);
        if (fd >= 0) ::close(fd);
      } else {
        listenFd_ = fd;
        // Asks the socket for its port, which is how a configured port of 0 yields the one the
        // kernel picked.
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
        listenPort_ = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                                     : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
      }
      ::freeaddrinfo(found);
    }
    if (listenFd_ < 0) {
      broker_.log.Log(Level::kError, "Error listening on", {{"error", why}});
    } else {
      Spawn([this](std::stop_token stop) { AcceptLoop(stop); });
    }
  }
  if (!config.Router.empty()) Spawn([this](std::stop_token stop) { DiscoveryLoop(stop); });
}

// Runs once; a second call returns at once, without waiting for the first. The order matters: mark
// the stop, wake what blocks, join, then release the tables and the listening descriptor.
void Cluster::Stop() {
  std::list<std::jthread> tasks;
  std::vector<std::shared_ptr<Link>> links;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    // Taken out under mu_ and joined without it, because ending threads need mu_ themselves, in
    // Closed and in the wrapper of SpawnLocked.
    tasks.swap(tasks_);
    ended_.clear();
    for (auto& [id, link] : routes_) links.push_back(link);
    for (auto& [id, link] : remotes_) links.push_back(link);
    if (discovery_) links.push_back(discovery_);
  }
  // Shutdown wakes the threads blocked in accept, recv and send, which do not watch a stop token.
  // The listening descriptor is closed after the join, so that AcceptLoop cannot call accept on a
  // reused number.
  if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
  for (auto& link : links) ::shutdown(link->fd, SHUT_RDWR);
  // All are asked before the first is joined, so they wind down side by side rather than one after
  // another.
  for (auto& task : tasks) task.request_stop();
  wake_.notify_all();
  tasks.clear();  // joins
  {
    std::lock_guard lock(mu_);
    routes_.clear();
    remotes_.clear();
    discovery_.reset();
  }
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
}

// Counts and limits new connections, then gives each one that it keeps a writer and a reader. The
// peer is not known yet; ReadLoop admits it.
void Cluster::AcceptLoop(std::stop_token stop) {
  auto backoff = std::chrono::milliseconds(5);
  while (!stop.stop_requested()) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stop.stop_requested()) return;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Lack of descriptors or memory can pass, and the connection stays pending, so retrying at
      // once would spin. The waits run 5, 10, 20 ms and on up to one second, and fall back to 5
      // after a successful accept.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        broker_.log.Log(Level::kWarn, "Temporary Client Accept Error", {{"error", ErrnoText(errno)}});
        if (!Sleep(stop, backoff)) return;
        backoff = std::min<std::chrono::milliseconds>(backoff * 2, std::chrono::seconds(1));
        continue;
      }
      broker_.log.Log(Level::kError, "Accept error", {{"error", ErrnoText(errno)}});
      return;
    }
    backoff = std::chrono::milliseconds(5);
    {
      std::lock_guard lock(mu_);
      // Counted here rather than at admission, so connections that have not sent a CONNECT use up
      // places too. Closed gives the place back.
      if (routerConns_ >= kMaxRouters) {
        broker_.log.Log(Level::kWarn, "too many cluster connections, refused",
                        {{"max", std::to_string(kMaxRouters)}});
        ::close(fd);
        continue;
      }
      ++routerConns_;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SetSendTimeout(fd);
    // The time allowed for the CONNECT; ReadLoop replaces it with the keep-alive limit once that
    // has come.
    SetReceiveTimeout(fd, broker_.config.Limits.ConnectTimeout);
    auto link = NewLink(Kind::kRouter, fd);
    Spawn([this, link](std::stop_token s) { ReadLoop(link, s); });
  }
}

// Dials until it succeeds or the broker stops, waiting 1, 2, 4, 8, 16 and then 20 seconds between
// attempts. After connecting, the same thread becomes the link's reader; when the link ends,
// Closed starts a new loop.
void Cluster::DiscoveryLoop(std::stop_token stop) {
  auto delay = std::chrono::milliseconds(1000);
  for (;;) {
    if (stop.stop_requested()) return;
    auto fd = Dial(broker_.config.Router);
    if (fd) {
      broker_.log.Log(Level::kDebug, "connect to router success", {{"Router", broker_.config.Router}});
      SetReceiveTimeout(*fd, IdleLimit(kKeepAlive));
      auto link = NewLink(Kind::kDiscovery, *fd);
      link->clientID = broker_.id;
      {
        std::lock_guard lock(mu_);
        // Checked under the same lock that publishes the link: either Stop finds it in discovery_
        // and shuts it down, or the link is given up here. Otherwise its reader could block
        // through a stop.
        if (stopping_) return;
        discovery_ = link;
        localIP_ = LocalIP(*fd);
      }
      mqtt::Connect connect;
      connect.protocol_level = 3;
      connect.keep_alive = kKeepAlive;
      connect.client_id = link->clientID;
      if (Write(link, connect)) {
        broker_.log.Log(Level::kInfo, "send connect success");
      } else {
        broker_.log.Log(Level::kError, "send connect message error, ", {{"error", "write failed"}});
      }
      // The peers reach this broker's cluster listener at the address this
      // link leaves from.
      mqtt::Publish info;
      info.topic = std::string(kInfoTopic);
      info.payload = mqtt::Payload(fmt::format(R"({{"brokerID":"{}","brokerUrl":"{}:{}"}})", broker_.id,
                                               localIP_, broker_.config.Cluster.Port));
      if (!Write(link, info)) {
        broker_.log.Log(Level::kError, "send info message error, ", {{"error", "write failed"}});
      }
      Spawn([this, link](std::stop_token s) { PingLoop(link, s); });
      ReadLoop(link, stop);
      return;
    }
    broker_.log.Log(Level::kError, "Error trying to connect to route", {{"error", fd.error()}});
    broker_.log.Log(Level::kDebug, "Connect to route timeout, retry...");
    if (!Sleep(stop, delay)) return;
    delay = std::min<std::chrono::milliseconds>(delay * 2, std::chrono::seconds(20));
  }
}

// The writer starts at once and waits, so packets can be queued as soon as this returns. No reader
// is started here: the caller spawns ReadLoop or runs it itself.
std::shared_ptr<Cluster::Link> Cluster::NewLink(Kind kind, int fd) {
  auto link = std::make_shared<Link>(kind, fd, broker_.config.Limits.MaxQueuedBytes);
  Spawn([this, link](std::stop_token s) { WriteLoop(link, s); });
  return link;
}

// The one thread that sends on the link, which keeps packets whole and in the order they were
// queued. What is still queued at a close or stop is dropped.
void Cluster::WriteLoop(const std::shared_ptr<Link>& link, std::stop_token stop) {
  for (;;) {
    Bytes next;
    {
      std::unique_lock lock(link->queueMu);
      link->wake.wait(lock, stop, [&] { return !link->queue.empty() || link->closed; });
      if (stop.stop_requested() || link->closed) return;
      // Left at the front while it is sent without the lock, so that its bytes still count against
      // the bound. Writers add at the back and nothing else removes, so the front popped below is
      // this packet.
      next = link->queue.front();
    }
    if (!link->Send(*next)) {
      Closed(link);
      return;
    }
    std::lock_guard lock(link->queueMu);
    link->queue.pop_front();
    link->queued -= next->size();
  }
}

// A refusal by a link that is still open means its peer fell behind the bound. The whole link is
// closed rather than one packet skipped, since a lost SUBSCRIBE or UNSUBSCRIBE would leave the
// peer's record of filters wrong until the link was reopened.
bool Cluster::Write(const std::shared_ptr<Link>& link, Bytes bytes) {
  if (link->Write(std::move(bytes))) return true;
  if (!link->closed) {
    broker_.log.Log(Level::kWarn, "cluster link does not keep up, closed", {{"ClientID", link->clientID}});
    Closed(link);
  }
  return false;
}

// Copies the bytes, because the writer thread sends them after the caller's buffer may be gone.
bool Cluster::Write(const std::shared_ptr<Link>& link, std::span<const std::uint8_t> bytes) {
  return Write(link, std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end()));
}

// A packet that cannot be encoded gives false and leaves the link open, so false alone does not
// mean that the link is closed.
bool Cluster::Write(const std::shared_ptr<Link>& link, const mqtt::Packet& packet) {
  auto bytes = mqtt::Encode(packet);
  return bytes && Write(link, std::make_shared<const std::vector<std::uint8_t>>(std::move(*bytes)));
}

// Runs for links this broker dialled. Sleep does not watch the link, so after a close this thread
// may hold it, and its descriptor, for up to 50 seconds more.
void Cluster::PingLoop(const std::shared_ptr<Link>& link, std::stop_token stop) {
  static constexpr std::array<std::uint8_t, 2> kPingReq{0xC0, 0x00};
  while (Sleep(stop, kPingEvery) && !link->closed) {
    if (!Write(link, kPingReq)) {
      broker_.log.Log(Level::kError, "ping error: ", {{"error", "write failed"}});
      Closed(link);
      return;
    }
  }
}

// Reads until the link closes, falls silent or sends something malformed. Packets are handled on
// this thread in the order they came.
void Cluster::ReadLoop(const std::shared_ptr<Link>& link, std::stop_token stop) {
  mqtt::Decoder decoder(broker_.config.Limits.MaxPacketSize);
  std::vector<std::uint8_t> buffer(64 * 1024);
  // Links this broker dialled are served from the start; an accepted one must first send a
  // CONNECT, and any other packet closes it.
  bool admitted = link->kind != Kind::kRouter;
  while (!stop.stop_requested() && !link->closed) {
    ssize_t n = ::recv(link->fd, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    // On a blocking socket this means that the receive timeout ran out.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      broker_.log.Log(Level::kInfo, "cluster link silent too long, closed", {{"ClientID", link->clientID}});
      break;
    }
    if (n <= 0) break;
    std::span<const std::uint8_t> input(buffer.data(), static_cast<std::size_t>(n));
    // One read may hold several packets or a piece of one. An empty result asks for more input,
    // and the next recv overwrites the buffer, so the loop relies on the decoder having kept what
    // it was given.
    while (!input.empty()) {
      auto next = decoder.Next(input);
      if (!next) {
        broker_.log.Log(Level::kError, "read packet error: ",
                        {{"error", next.error().message}, {"ClientID", link->clientID}});
        Closed(link);
        return;
      }
      if (!*next) break;
      auto& packet = **next;
      if (!admitted) {
        // A peer at the cluster listener: its CONNECT names it, nothing more
        // is asked.
        auto* connect = std::get_if<mqtt::Connect>(&packet);
        if (connect == nullptr) {
          Closed(link);
          return;
        }
        link->clientID = connect->client_id;
        SetReceiveTimeout(link->fd, IdleLimit(connect->keep_alive));
        std::shared_ptr<Link> old;
        std::shared_ptr<Link> loop;
        {
          // The link is entered in the table under mu_, but closing others waits until the lock is
          // released, because Closed takes it too. A dialled link's clientID comes from
          // GenUniqueId, so meeting it here identifies a link of this broker's own.
          std::lock_guard lock(mu_);
          if (stopping_) return;
          // A link of this broker's own came back to its listener: the
          // address it dialled is this broker's, whatever identity the
          // peer list gave it. Every message would come back over it.
          if (auto it = remotes_.find(link->clientID); it != remotes_.end()) {
            loop = it->second;
            selfUrls_.insert(loop->remoteUrl);
          } else {
            auto& slot = routes_[link->clientID];
            // A peer that reconnects before its old link was noticed as dead takes over the entry.
            // Closed later compares the link, not just the identifier, so closing the old one
            // leaves the new entry alone.
            old = std::exchange(slot, link);
          }
        }
        if (loop) {
          broker_.log.Log(Level::kWarn, "cluster link leads back to this broker, closed",
                          {{"addr", loop->remoteUrl}});
          Closed(loop);
          Closed(link);
          return;
        }
        if (old) {
          broker_.log.Log(Level::kWarn, "router exists, close old router", {{"clientID", link->clientID}});
          Closed(old);
        }
        // CONNACK: two bytes follow, no session present, return code 0 for accepted.
        static constexpr std::array<std::uint8_t, 4> kConnAck{0x20, 0x02, 0x00, 0x00};
        Write(link, kConnAck);
        // A peer that comes back (its link reopened) learns again what this
        // broker's clients hold; later changes follow as they happen.
        SendLocalSubsToRouter(link);
        admitted = true;
        continue;
      }
      Handle(link, packet);
      if (std::holds_alternative<mqtt::Disconnect>(packet)) {
        Closed(link);
        return;
      }
    }
  }
  Closed(link);
}

// The kind of link decides what counts: discovery links bring the peer list, accepted links bring
// publishes for local clients, and subscriptions are taken from accepted and dialled links alike.
void Cluster::Handle(const std::shared_ptr<Link>& link, mqtt::Packet& packet) {
  if (auto* publish = std::get_if<mqtt::Publish>(&packet)) {
    if (link->kind == Kind::kDiscovery) {
      if (publish->topic == kInfoTopic) ProcessInfo(*publish);
      return;
    }
    if (link->kind != Kind::kRouter) return;
    // Dropped without an answer; Forward lowers QoS 2 to 1 before sending to a peer.
    if (publish->qos == mqtt::QoS::kExactlyOnce) return;
    if (publish->qos == mqtt::QoS::kAtLeastOnce) {
      // PUBACK with the identifier high byte first: 0x1234 goes out as 0x12, 0x34. It tells that
      // the message arrived here, not that a client has it.
      const std::array<std::uint8_t, 4> ack{0x40, 0x02, static_cast<std::uint8_t>(publish->packet_id >> 8),
                                            static_cast<std::uint8_t>(publish->packet_id & 0xFF)};
      Write(link, ack);
    }
    // These belong to the hop between the brokers. Local deliveries get identifiers of their own.
    publish->dup = false;
    publish->packet_id = 0;
    publish->retain = false;
    // To this broker's clients only: every peer got the message from the
    // broker it was published on, and a copy sent on would come back.
    broker_.FanoutLocal(std::make_shared<const mqtt::Publish>(std::move(*publish)));
    return;
  }
  if (auto* subscribe = std::get_if<mqtt::Subscribe>(&packet)) {
    if (link->kind != Kind::kDiscovery) processRouterSubscribe(link, *subscribe);
    return;
  }
  if (auto* unsubscribe = std::get_if<mqtt::Unsubscribe>(&packet)) {
    if (link->kind != Kind::kDiscovery) processRouterUnSubscribe(link, *unsubscribe);
    return;
  }
  // Answers to this broker's own packets, such as CONNACK, SUBACK and PINGRESP, need no action.
  // Their arrival is enough, since it restarts the receive timeout.
  if (std::holds_alternative<mqtt::PingReq>(packet)) {
    static constexpr std::array<std::uint8_t, 2> kPingResp{0xD0, 0x00};
    Write(link, kPingResp);
  }
}

// Records the peer's filters, which Forward matches publishes against. A SUBACK must carry one
// code per filter in the order asked, so each path through the loop adds exactly one, and a bad
// filter does not affect the others.
void Cluster::processRouterSubscribe(const std::shared_ptr<Link>& link, const mqtt::Subscribe& subscribe) {
  if (link->closed) return;
  std::vector<std::uint8_t> codes;
  for (const auto& [filter, qos] : subscribe.subscriptions) {
    std::string_view proper = filter;
    if (filter.starts_with("$share/")) {
      auto shared = SplitShared(filter);
      if (!shared) {
        codes.push_back(mqtt::kSubscriptionFailure);
        continue;
      }
      // Share groups are not kept apart between brokers: subscriptions from two groups to the same
      // filter count as two under that one filter.
      proper = shared->second;
    }
    if (!mqtt::ValidateTopicFilter(proper)) {
      broker_.log.Log(Level::kError, "subscribe error, ",
                      {{"error", "invalid topic filter"}, {"ClientID", link->clientID}});
      codes.push_back(mqtt::kSubscriptionFailure);
      continue;
    }
    {
      std::lock_guard lock(link->subMu);
      auto it = link->subs.find(proper);
      if (it == link->subs.end()) {
        if (link->subs.size() >= kMaxPeerFilters || link->subBytes + proper.size() > kMaxPeerFilterBytes) {
          broker_.log.Log(Level::kError, "subscribe error, ",
                          {{"error", "too many filters"}, {"ClientID", link->clientID}});
          codes.push_back(mqtt::kSubscriptionFailure);
          continue;
        }
        // Starts at zero because the lines below count new and known filters alike. The map,
        // subBytes and the index change under one hold of subMu and must stay in step.
        it = link->subs.emplace(std::string(proper), std::pair{0u, qos}).first;
        link->subBytes += proper.size();
      }
      it->second.first += 1;
      // The latest QoS wins even when it is lower: 1 followed by 0 leaves 0 for the filter.
      it->second.second = qos;
      link->index.Set(proper, static_cast<std::uint8_t>(qos));
    }
    codes.push_back(static_cast<std::uint8_t>(qos));
  }
  if (!Write(link, mqtt::SubAck{subscribe.packet_id, std::move(codes)})) {
    broker_.log.Log(Level::kError, "send suback error, ",
                    {{"error", "write failed"}, {"ClientID", link->clientID}});
  }
}

// Withdraws one subscription per filter named. A filter the peer does not hold is passed over, and
// the UNSUBACK is sent all the same.
void Cluster::processRouterUnSubscribe(const std::shared_ptr<Link>& link,
                                       const mqtt::Unsubscribe& unsubscribe) {
  if (link->closed) return;
  for (const auto& filter : unsubscribe.filters) {
    std::string_view proper = filter;
    if (auto shared = SplitShared(filter)) proper = shared->second;
    std::lock_guard lock(link->subMu);
    auto it = link->subs.find(proper);
    if (it == link->subs.end()) continue;
    // Several clients of the peer may hold the same filter. After three SUBSCRIBEs the count goes
    // 3, 2, 1, and the third UNSUBSCRIBE removes it, so the remaining clients keep receiving until
    // then.
    if (it->second.first >= 2) {
      it->second.first -= 1;
    } else {
      link->index.Remove(proper);
      link->subBytes -= it->first.size();
      link->subs.erase(it);
    }
  }
  if (!Write(link, mqtt::UnsubAck{unsubscribe.packet_id})) {
    broker_.log.Log(Level::kError, "send unsuback error, ",
                    {{"error", "write failed"}, {"ClientID", link->clientID}});
  }
}

void Cluster::ProcessInfo(const mqtt::Publish& publish) {
  broker_.log.Log(Level::kInfo, "recv remoteInfo: ", {{"payload", publish.payload.text()}});
  auto json = nlohmann::json::parse(publish.payload.text(), nullptr, false);
  if (json.is_discarded()) {
    broker_.log.Log(Level::kWarn, "parse info message err", {{"error", "not a JSON text"}});
    return;
  }
  auto data = json.is_object() ? json.find("data") : json.end();
  if (!json.is_object() || data == json.end() || !data->is_object()) {
    broker_.log.Log(Level::kError, "receive info message error, ", {{"error", "no data object"}});
    return;
  }
  std::lock_guard lock(mu_);
  // The new list replaces the old one. Diallers of a peer no longer listed give up at their next
  // attempt, while a link already open is not closed here.
  nodes_.clear();
  for (auto it = data->begin(); it != data->end(); ++it) {
    if (it->is_string()) nodes_[it.key()] = it->get<std::string>();
  }
  std::size_t leftAlone = 0;
  for (const auto& [id, address] : nodes_) {
    if (id == broker_.id) continue;
    if (CheckRemoteExist(id, address) || connecting_.contains(address) || selfUrls_.contains(address) ||
        stopping_)
      continue;
    // Addresses being dialled count as links, so that the limit holds once they all connect.
    if (remotes_.size() + connecting_.size() >= kMaxRemotes) {
      ++leftAlone;
      continue;
    }
    // Entered before the thread starts and under the same lock, so two identities listed with one
    // address get a single dialler.
    connecting_.insert(address);
    SpawnLocked([this, id, address](std::stop_token stop) { connectRouter(id, address, stop); });
  }
  if (leftAlone > 0) {
    broker_.log.Log(Level::kWarn, "too many peers, some left alone",
                    {{"count", std::to_string(leftAlone)}, {"max", std::to_string(kMaxRemotes)}});
  }
}

// Under mu_.
bool Cluster::CheckRemoteExist(const std::string& id, const std::string& address) {
  for (auto& [key, link] : remotes_) {
    if (link->remoteUrl == address) {
      // Links are matched by address. A peer that restarted under a new identity keeps its link
      // and takes the new name, which Closed uses for the redial.
      link->remoteID = id;
      return true;
    }
  }
  return false;
}

// Dials one peer, whose address the caller has already put in connecting_; each way out must take
// it off again, or the address would be passed over from then on. Once connected, the thread goes
// on as the link's reader.
void Cluster::connectRouter(std::string id, std::string address, std::stop_token stop) {
  auto done = [&] {
    std::lock_guard lock(mu_);
    connecting_.erase(address);
  };
  auto delay = std::chrono::milliseconds(1000);
  for (int attempt = 1;; ++attempt) {
    {
      std::lock_guard lock(mu_);
      // Looked at again before each attempt, so a peer dropped from the list is not dialled for
      // the remaining tries. Its identity or its address being listed is enough.
      bool listed = nodes_.contains(id) || std::any_of(nodes_.begin(), nodes_.end(),
                                                       [&](const auto& n) { return n.second == address; });
      if (id == broker_.id || !listed || selfUrls_.contains(address) || stopping_) {
        connecting_.erase(address);
        return;
      }
    }
    auto fd = Dial(address);
    if (fd) {
      SetReceiveTimeout(*fd, IdleLimit(kKeepAlive));
      auto link = NewLink(Kind::kRemote, *fd);
      link->clientID = GenUniqueId();
      link->remoteID = id;
      link->remoteUrl = address;
      {
        std::lock_guard lock(mu_);
        // The address moves from connecting_ to remotes_ under one lock, so ProcessInfo cannot
        // find it in neither and dial twice. The entry must exist before the CONNECT is sent: if
        // the link leads back here, ReadLoop recognises it by this entry.
        connecting_.erase(address);
        if (stopping_) return;
        remotes_[link->clientID] = link;
      }
      mqtt::Connect connect;
      connect.protocol_level = 3;
      connect.keep_alive = kKeepAlive;
      connect.client_id = link->clientID;
      if (Write(link, connect)) {
        broker_.log.Log(Level::kInfo, "send connect success");
      } else {
        broker_.log.Log(Level::kError, "send connect message error, ", {{"error", "write failed"}});
      }
      Spawn([this, link](std::stop_token s) { PingLoop(link, s); });
      ReadLoop(link, stop);
      return;
    }
    broker_.log.Log(Level::kError, "Error trying to connect to route", {{"error", fd.error()}});
    // Gives up until a later peer list names the address again.
    if (attempt >= kRouterAttempts) return done();
    broker_.log.Log(Level::kDebug, "Connect to route timeout, retry...");
    if (!Sleep(stop, delay)) return done();
    delay = std::min<std::chrono::milliseconds>(delay * 2, std::chrono::seconds(32));
  }
}

// Ends a link from any thread; the first call does the work and others return at once. The caller
// must not hold mu_ or the link's queueMu, as both are taken here.
void Cluster::Closed(const std::shared_ptr<Link>& link) {
  if (link->closed.exchange(true)) return;
  ::shutdown(link->fd, SHUT_RDWR);
  {
    // Empty on purpose. The writer tests `closed` while holding this mutex, so passing through it
    // ensures that the writer has either seen the flag or is already waiting when the notify
    // comes. Without it the wake could fall between the two and be lost.
    std::lock_guard lock(link->queueMu);  // its writer sees `closed` or is woken
  }
  link->wake.notify_all();
  bool reopenRemote = false;
  bool reopenDiscovery = false;
  std::string remoteID;  // renamed by peer lists under mu_
  {
    std::lock_guard lock(mu_);
    if (link->kind == Kind::kRouter) {
      --routerConns_;
      // The entry may already belong to a newer link with the same identifier, which must stay.
      if (auto it = routes_.find(link->clientID); it != routes_.end() && it->second == link)
        routes_.erase(it);
    } else if (link->kind == Kind::kRemote) {
      if (auto it = remotes_.find(link->clientID); it != remotes_.end() && it->second == link)
        remotes_.erase(it);
      reopenRemote =
          !stopping_ && !connecting_.contains(link->remoteUrl) && !selfUrls_.contains(link->remoteUrl);
      // Reserved under the same lock that removed the link, so that a peer list arriving now does
      // not start a second dialler. A stop, or an address known to be this broker's own, prevents
      // the redial.
      if (reopenRemote) connecting_.insert(link->remoteUrl);
      remoteID = link->remoteID;
    } else if (discovery_ == link) {
      discovery_.reset();
      reopenDiscovery = !stopping_;
    }
  }
  // Started after mu_ is released, because Spawn takes it. The first attempt follows without
  // delay, provided the peer is still listed.
  if (reopenRemote) {
    Spawn([this, id = std::move(remoteID), address = link->remoteUrl](std::stop_token s) {
      connectRouter(id, address, s);
    });
  }
  if (reopenDiscovery) Spawn([this](std::stop_token s) { DiscoveryLoop(s); });
}

namespace {

// The packets that carry `items` in pieces of at most kForwardBytes of filters.
template <class Packet, class Item>
std::vector<Packet> Pieces(std::uint16_t packetId, std::span<const Item> items,
                           std::vector<Item> Packet::*list) {
  std::vector<Packet> out;
  std::size_t bytes = 0;
  for (const auto& item : items) {
    // Two bytes of length and one of QoS; an UNSUBSCRIBE has no QoS byte, so its size is put
    // slightly too high.
    std::size_t size = 3;
    if constexpr (std::is_same_v<Item, std::string>) {
      size += item.size();
    } else {
      size += item.filter.size();
    }
    // Three filters of 30000 bytes make two packets: two take 60006, and the third would bring it
    // to 90009, over 65536. A filter too long for the limit travels alone, and an empty list gives
    // no packet.
    if (out.empty() || (bytes + size > kForwardBytes && !(out.back().*list).empty())) {
      out.emplace_back();
      // The pieces share one identifier, which does no harm here because Handle does not match the
      // answers to requests.
      out.back().packet_id = packetId;
      bytes = 0;
    }
    (out.back().*list).push_back(item);
    bytes += size;
  }
  return out;
}

}  // namespace

// Sent over accepted links, since those peers dialled this broker and send their publishes along
// that same link.
void Cluster::ForwardSubscribe(const mqtt::Subscribe& subscribe) {
  {
    std::lock_guard lock(mu_);
    // Saves cutting and encoding when no peer is connected. The table is read again for each
    // piece, so a peer that leaves in between is simply missed.
    if (routes_.empty()) return;
  }
  for (auto& piece :
       Pieces(subscribe.packet_id, std::span(subscribe.subscriptions), &mqtt::Subscribe::subscriptions)) {
    WriteToRouters(piece);
  }
}

// The counterpart of ForwardSubscribe: it must name a filter as often as it was subscribed, since
// the peer counts subscriptions and forgets the filter at the last one.
void Cluster::ForwardUnsubscribe(const mqtt::Unsubscribe& unsubscribe) {
  {
    std::lock_guard lock(mu_);
    if (routes_.empty()) return;
  }
  for (auto& piece :
       Pieces(unsubscribe.packet_id, std::span(unsubscribe.filters), &mqtt::Unsubscribe::filters)) {
    WriteToRouters(piece);
  }
}

// Called once the link is in routes_, so subscriptions forwarded during the copy reach the peer as
// well. A filter held by several clients is listed once for each, which gives the peer the right
// count.
void Cluster::SendLocalSubsToRouter(const std::shared_ptr<Link>& link) {
  std::vector<mqtt::TopicSubscription> all;
  for (const auto& client : broker_.ConnectedClients()) client->AppendFilters(all);
  // Identifier 1: a SUBSCRIBE with identifier 0 is malformed, and a peer
  // would drop the link for it.
  for (auto& piece : Pieces(std::uint16_t{1}, std::span<const mqtt::TopicSubscription>(all),
                            &mqtt::Subscribe::subscriptions)) {
    if (!Write(link, piece)) {
      broker_.log.Log(Level::kError, "Send localsubs To Router error", {{"error", "link closed"}});
      return;
    }
  }
}

void Cluster::WriteToRouters(const mqtt::Packet& packet) {
  std::vector<std::shared_ptr<Link>> links;
  {
    std::lock_guard lock(mu_);
    // Copied so that the writes happen without mu_; a write that fails calls Closed, which needs
    // it.
    for (auto& [id, link] : routes_) links.push_back(link);
  }
  if (links.empty()) return;
  auto encoded = mqtt::Encode(packet);
  if (!encoded) return;
  // Encoded once and shared by the links' queues, as the packet is the same for all of them.
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(*encoded));
  for (auto& link : links) Write(link, bytes);
}

// Sends a message to the peers with a matching filter, over accepted and dialled links. It is
// encoded anew for each link, because QoS and packet identifier differ.
void Cluster::Forward(const mqtt::Publish& message) {
  std::vector<std::shared_ptr<Link>> links;
  {
    std::lock_guard lock(mu_);
    if (routes_.empty() && remotes_.empty()) return;
    for (auto& [id, link] : routes_) links.push_back(link);
    for (auto& [id, link] : remotes_) links.push_back(link);
  }
  for (auto& link : links) {
    mqtt::Publish out;
    {
      std::lock_guard lock(link->subMu);
      int granted = link->index.Match(message.topic);
      if (granted < 0) continue;
      // Peers take QoS 0 and 1 from one another.
      auto qos = static_cast<mqtt::QoS>(std::min({granted, static_cast<int>(message.qos), 1}));
      out.qos = qos;
      if (qos != mqtt::QoS::kAtMostOnce) {
        // After 65535 the counter wraps to 0, which MQTT does not allow as an identifier, so it
        // moves on to 1. subMu guards it, since several threads may forward at once.
        if (++link->nextId == 0) ++link->nextId;
        out.packet_id = link->nextId;
      }
    }
    out.topic = message.topic;
    out.payload = message.payload;
    Write(link, out);
  }
}

}  // namespace hub::quarn::broker
