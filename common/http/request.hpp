#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/http/error.hpp"
#include "common/http/headers.hpp"
#include "common/http/method.hpp"

namespace common::http {

// The descriptor of a body written to a temporary file; closing it removes
// the file, which has no name.
class SpooledBody {
 public:
  SpooledBody() = default;
  ~SpooledBody() { Reset(); }
  SpooledBody(SpooledBody&& other) noexcept;
  SpooledBody& operator=(SpooledBody&& other) noexcept;
  SpooledBody(const SpooledBody&) = delete;
  SpooledBody& operator=(const SpooledBody&) = delete;

  // Takes the descriptor of an empty file.
  void Adopt(int fd);
  // Appends bytes; false (errno set) when the file cannot take them.
  bool Append(const char* data, std::size_t size);
  void Reset();
  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// One HTTP request as the server received it. A connection reuses one Request
// for all its requests, so buffers keep their capacity.
class Request {
 public:
  Method method() const { return method_; }
  // The method token as received ("GET", or e.g. "PROPFIND" for Unknown).
  std::string_view methodName() const { return methodName_; }
  // The request target as received, e.g. "/a%20b/c?x=1".
  std::string_view target() const { return target_; }
  // The target's path with escapes decoded ("/a b/c"); routes match on it.
  std::string_view path() const { return path_; }
  // The target's query without '?' and undecoded ("x=1").
  std::string_view rawQuery() const;
  // 10 for HTTP/1.0, 11 for HTTP/1.1.
  unsigned version() const { return version_; }
  const Headers& headers() const { return headers_; }
  Headers& headers() { return headers_; }
  // The body held in memory; empty when it was spooled to a file.
  std::string_view body() const { return body_; }
  std::string& mutableBody() { return body_; }
  // The body the server wrote to a temporary file (see BodyPlan); its fd()
  // is -1 for a body held in memory.
  const SpooledBody& spooledBody() const { return spooled_; }
  SpooledBody& spooledBody() { return spooled_; }
  // The TCP peer: address ("192.0.2.1", "::1") and "address:port" ("[::1]:5000").
  std::string_view remoteIP() const { return remoteIP_; }
  std::string remoteAddr() const;
  std::uint16_t remotePort() const { return remotePort_; }

  void SetMethod(std::string_view token);
  // Accepts the origin form ("/p?q") and the absolute form
  // ("http://host/p?q"); anything else, a malformed escape or a NUL in the
  // decoded path fails with 400.
  std::expected<void, Error> SetTarget(std::string_view target);
  void SetVersion(unsigned version) { version_ = version; }
  void SetRemote(std::string_view ip, std::uint16_t port);
  // Forgets the request (a spooled body's file goes) but keeps the buffers,
  // except for a large body.
  void Clear();

 private:
  Method method_ = Method::Unknown;
  std::string methodName_;
  std::string target_;
  std::size_t queryOffset_ = std::string::npos;  // in target_, after '?'
  std::string path_;
  unsigned version_ = 11;
  Headers headers_;
  std::string body_;
  SpooledBody spooled_;
  std::string remoteIP_;
  std::uint16_t remotePort_ = 0;
};

}  // namespace common::http
