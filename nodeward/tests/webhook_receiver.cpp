/*
 * Runs a loopback HTTP server on background threads for tests. An acceptor thread takes
 * connections and gives each its own thread, which reads requests, records them under mu_ and
 * answers. The test's thread reads the records through Bodies, Count and WaitFor, and steers the
 * answers through the atomics status_ and delayMs_. The destructor joins the acceptor before the
 * connection threads, so connections_ cannot grow while it is walked.
 */
#include "nodeward/tests/webhook_receiver.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace nodeward::testing {

WebhookReceiver::WebhookReceiver(int port) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 64) != 0) {
    throw std::runtime_error(std::string("webhook receiver: ") + std::strerror(errno));
  }
  // With port 0 the kernel picks the port during bind, so the bound address is read back to learn
  // the number.
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] {
    while (!stopping_) {
      pollfd p{listenFd_, POLLIN, 0};
      // The 100 ms limit brings the loop back to stopping_ even when no client connects, so the
      // join in the destructor ends.
      if (::poll(&p, 1, 100) <= 0) continue;
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mu_);
      fds_.push_back(fd);
      connections_.emplace_back([this, fd] { Serve(fd); });
    }
  });
}

WebhookReceiver::~WebhookReceiver() {
  stopping_ = true;
  acceptor_.join();
  {
    std::lock_guard lock(mu_);
    // Wakes threads blocked in recv, which then return. The descriptors are closed only after the
    // joins, so no thread can use a number that the system has since given to another file.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : connections_) t.join();
  for (int fd : fds_) ::close(fd);
  ::close(listenFd_);
}

std::string WebhookReceiver::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/hook"; }
void WebhookReceiver::SetStatus(int status) { status_ = status; }
void WebhookReceiver::SetDelay(std::chrono::milliseconds delay) { delayMs_ = delay.count(); }

std::vector<Received> WebhookReceiver::Bodies() const {
  std::lock_guard lock(mu_);
  return received_;
}

std::size_t WebhookReceiver::Count() const {
  std::lock_guard lock(mu_);
  return received_.size();
}

bool WebhookReceiver::WaitFor(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return received_.size() >= n; });
}

namespace {

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

void WebhookReceiver::Serve(int fd) {
  // Bytes after one request's body stay here as the start of the next request.
  std::string buf;
  char chunk[65536];
  while (!stopping_) {
    size_t end = buf.find("\r\n\r\n");
    if (end == std::string::npos) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      buf.append(chunk, static_cast<size_t>(n));
      continue;
    }
    std::string head = buf.substr(0, end);
    Received r;
    size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
    r.method = head.substr(0, sp1);
    r.path = head.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t length = 0;
    // Each pass begins at the CR LF before a header line. The last line has none after it, because
    // head stops before the blank line.
    size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos < head.size()) {
      size_t next = head.find("\r\n", pos + 2);
      std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = Lower(line.substr(0, colon));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        if (name == "content-length") length = std::stoul(value);
        if (name == "content-type") r.contentType = value;
      }
      pos = next;
    }
    // The 4 covers the CR LF CR LF after the head: with end = 50 and length = 10 the request is
    // complete at 64 bytes.
    while (buf.size() < end + 4 + length) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      buf.append(chunk, static_cast<size_t>(n));
    }
    r.body = buf.substr(end + 4, length);
    buf.erase(0, end + 4 + length);
    // Sleeping before the record is made means WaitFor sees the request only after the delay.
    // Doing so without mu_ lets other connections go on recording.
    if (long d = delayMs_.load(); d > 0) std::this_thread::sleep_for(std::chrono::milliseconds(d));
    {
      std::lock_guard lock(mu_);
      received_.push_back(std::move(r));
      cv_.notify_all();
    }
    // The request is recorded before the answer leaves, so a client that has its answer will find
    // the request in Bodies.
    std::string answer = "HTTP/1.1 " + std::to_string(status_.load()) + " X\r\nContent-Length: 2\r\n\r\nok";
    if (::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) return;
  }
}

}  // namespace nodeward::testing
