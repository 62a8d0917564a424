/*
 * Stores one request in buffers that are reused, and owns the descriptor of a body spooled to a
 * file. SetTarget keeps the raw target and derives the decoded path and the query's offset from
 * it, so rawQuery is a view that lasts until the target is next set or cleared. Clear resets what
 * belongs to a request but leaves the remote address, which belongs to the connection.
 */
#include "common/http/request.hpp"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/http/url.hpp"

namespace common::http {

namespace {
// A connection holds on to this much body capacity between requests; a larger
// buffer is given back so that idle keep-alive connections stay small.
constexpr std::size_t kKeptBodyCapacity = 64 * 1024;
}  // namespace

// The source is left with -1, so its destructor doesn't close the descriptor that moved here.
SpooledBody::SpooledBody(SpooledBody&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(std::exchange(other.size_, 0)) {}

SpooledBody& SpooledBody::operator=(SpooledBody&& other) noexcept {
  if (this != &other) {
    // Closes the file held so far, which would otherwise leak; the self-check keeps this from
    // closing the very descriptor being assigned.
    Reset();
    fd_ = std::exchange(other.fd_, -1);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void SpooledBody::Adopt(int fd) {
  Reset();
  fd_ = fd;
}

// write() may take only part of the data, so the loop goes on with the remainder. size_ counts the
// bytes actually written, even when a later write fails.
bool SpooledBody::Append(const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd_, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of zero bytes sets no errno, so one is supplied for the caller to report.
      if (n == 0) errno = EIO;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    size_ += static_cast<std::uint64_t>(n);
  }
  return true;
}

void SpooledBody::Reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  size_ = 0;
}

std::string_view Request::rawQuery() const {
  if (queryOffset_ == std::string::npos) return {};
  return std::string_view(target_).substr(queryOffset_);
}

std::string Request::remoteAddr() const {
  std::string out;
  bool v6 = remoteIP_.find(':') != std::string::npos;
  if (v6) out.push_back('[');
  out.append(remoteIP_);
  if (v6) out.push_back(']');
  out.push_back(':');
  out.append(std::to_string(remotePort_));
  return out;
}

void Request::SetMethod(std::string_view token) {
  method_ = ParseMethod(token);
  methodName_.assign(token);
}

std::expected<void, Error> Request::SetTarget(std::string_view target) {
  target_.assign(target);
  std::string_view rest(target_);
  if (!rest.empty() && rest[0] != '/') {
    // Absolute form, sent to proxies and allowed for servers (RFC 9112, 3.2.2).
    std::size_t scheme = rest.find("://");
    if (scheme == std::string_view::npos) return std::unexpected(Error{400, "malformed request target"});
    std::size_t slash = rest.find('/', scheme + 3);
    // With no path after the host, the path is "/".
    rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  if (rest.empty()) return std::unexpected(Error{400, "malformed request target"});
  std::size_t question = rest.find('?');
  std::string_view rawPath = rest.substr(0, question);
  queryOffset_ = question == std::string_view::npos
                     ? std::string::npos
                     : static_cast<std::size_t>(rest.data() - target_.data()) + question + 1;
  if (rawPath.find('%') == std::string_view::npos) {
    path_.assign(rawPath);
  } else {
    auto decoded = PercentDecode(rawPath, false);
    if (!decoded) return std::unexpected(Error{400, "malformed request target"});
    path_ = std::move(*decoded);
  }
  // Checked after decoding, so that "%00" is caught as well.
  if (path_.find('\0') != std::string::npos) return std::unexpected(Error{400, "malformed request target"});
  return {};
}

void Request::SetRemote(std::string_view ip, std::uint16_t port) {
  remoteIP_.assign(ip);
  remotePort_ = port;
}

void Request::Clear() {
  method_ = Method::Unknown;
  methodName_.clear();
  target_.clear();
  queryOffset_ = std::string::npos;
  path_.clear();
  version_ = 11;
  headers_.Clear();
  if (body_.capacity() > kKeptBodyCapacity) {
    std::string().swap(body_);
  } else {
    body_.clear();
  }
  spooled_.Reset();
}

}  // namespace common::http
