#pragma once

#include <any>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/http/error.hpp"
#include "common/http/headers.hpp"
#include "common/http/multipart.hpp"
#include "common/http/request.hpp"
#include "common/http/stream.hpp"
#include "common/http/url.hpp"

namespace common::http {

class Context;
struct Hijacked;  // common/http/hijack.hpp
namespace detail {
struct ContextAccess;
}

using HandlerFunc = std::function<void(Context&)>;
using HandlersChain = std::vector<HandlerFunc>;
// Receives the connection after the handler chain returned; see Hijack.
using HijackHandler = std::function<void(Hijacked&&)>;
// Whether a TCP peer (its address, "192.0.2.1" or "::1") is a proxy whose
// forwarding headers tell the client's address.
using TrustedProxyFunc = std::function<bool(std::string_view peerIP)>;

// A field that the one proxy allowed to name client addresses sets on every
// request it forwards, with a value only it and this server know: a process
// on the proxy's host reaches the server from a trusted address too.
struct ForwardProof {
  std::string field;  // empty: the peer's address alone decides
  std::string value;
};

// 127.0.0.0/8, ::1 and IPv4-mapped 127.0.0.0/8.
bool IsLoopbackAddress(std::string_view ip);

// A chain (group middleware plus handler) may hold at most this many handlers;
// Abort moves the chain position past any chain.
inline constexpr std::size_t kMaxHandlers = 62;
inline constexpr int kAbortIndex = 63;

// Bytes a streamed response may have waiting for a slow client before the
// server drops the connection (the server's options may change it).
inline constexpr std::size_t kDefaultStreamBufferLimit = 4 * 1024 * 1024;

// One path parameter. Views into the request path or the route table, valid
// while the request is.
struct PathParam {
  std::string_view key;
  std::string_view value;
};

// A response body read from a file by the server as it sends it.
class FileBody {
 public:
  FileBody(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  ~FileBody();
  FileBody(FileBody&& other) noexcept : fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}
  FileBody& operator=(FileBody&& other) noexcept;
  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// What the handlers answered. The server sends it once the chain returned.
struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  std::optional<FileBody> file;  // sent after `body`
};

// The state of one request: the request, the path parameters, the position in
// the handler chain, a key/value store for middleware, and the response being
// built. The server makes it; it is valid until the handler chain returned
// (keep a StreamWriter, not the Context, to answer later). Use a Context from
// one thread at a time; only Set, Get, GetAs, GetString, GetInt and Keys may
// be called from other threads while a handler runs.
class Context {
 public:
  Context();
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // ---- request
  const Request& request() const { return request_; }
  // Mutable, e.g. to rewrite the target before dispatching it again.
  Request& request() { return request_; }
  std::string_view Body() const { return request_.body(); }
  // The first value of the request header; empty when absent.
  std::string_view GetHeader(std::string_view name) const { return request_.headers().Get(name); }
  // The request's Content-Type without parameters ("application/json").
  std::string_view ContentType() const;
  // When the TCP peer is a trusted proxy (see ServerOptions::trustedProxy;
  // by default a loopback peer): the leftmost address of X-Forwarded-For
  // when all its comma-separated items are IP addresses, else X-Real-IP by
  // the same rule. Otherwise, and when neither holds an address, the TCP
  // peer's address. When the server asks for a ForwardProof, the request
  // must also have carried its field once with its value.
  std::string ClientIP() const;
  // The cookie's value, query-unescaped (empty when the escapes are
  // malformed); fails with "http: named cookie not present".
  std::expected<std::string, Error> Cookie(std::string_view name) const;

  // The value of the first path parameter `key`; empty when none.
  std::string_view Param(std::string_view key) const;
  std::span<const PathParam> Params() const { return params_; }
  // Replaces the path parameters with a copy of `params`.
  void SetParams(std::span<const PathParam> params);

  // Query values, decoded on first use.
  const QueryValues& Queries();
  // The first value and whether the key is present (a present key may have
  // an empty value).
  std::optional<std::string_view> GetQuery(std::string_view key);
  std::string_view Query(std::string_view key) { return GetQuery(key).value_or(std::string_view()); }
  std::string DefaultQuery(std::string_view key, std::string_view fallback);
  std::vector<std::string_view> QueryArray(std::string_view key);

  // The multipart/form-data body, parsed on first use (in memory, up to the
  // server's multipart limit: larger bodies fail with 413; a body spooled to
  // a file is mapped from it instead). Values and files are views into the
  // body, valid while the request is.
  std::expected<std::reference_wrapper<const Form>, Error> MultipartForm();
  // The first file of a form field; fails with the form's error or
  // "http: no such file".
  std::expected<std::reference_wrapper<const FileHeader>, Error> FormFile(std::string_view field);
  // Writes an upload to `destination`: missing directories are made (mode
  // 0750), the file is created or truncated (mode 0666 before the umask).
  static std::expected<void, Error> SaveUploadedFile(const FileHeader& file,
                                                     const std::filesystem::path& destination);

  // ---- handler chain
  // Runs the rest of the chain; returns when it is done or aborted. Code
  // after Next in a middleware runs after the handlers behind it.
  void Next();
  // No further handler of the chain runs. Writes nothing.
  void Abort();
  bool IsAborted() const { return index_ >= kAbortIndex; }

  // ---- key/value store (guarded: may be used from other threads)
  void Set(std::string key, std::any value);
  std::optional<std::any> Get(std::string_view key) const;
  // A copy of the stored value when it holds a T.
  template <class T>
  std::optional<T> GetAs(std::string_view key) const {
    std::lock_guard lock(keysMutex_);
    auto it = keys_.find(key);
    if (it == keys_.end()) return std::nullopt;
    const T* value = std::any_cast<T>(&it->second);
    if (value == nullptr) return std::nullopt;
    return *value;
  }
  // The stored text (std::string), else empty.
  std::string GetString(std::string_view key) const;
  // The stored integer (int, long or long long), else 0.
  std::int64_t GetInt(std::string_view key) const;
  std::map<std::string, std::any, std::less<>> Keys() const;

  // ---- response
  // The status is fixed by the first body write (or WriteHeaderNow): a
  // status set later is ignored, as if the headers had gone out.
  void Status(int status);
  // Sets a response header; an empty value removes it.
  void Header(std::string_view name, std::string_view value);
  void WriteHeaderNow();
  // Appends bytes to the body.
  void Write(std::string_view bytes);
  // The value as JSON ("application/json; charset=utf-8"), with '<', '>' and
  // '&' escaped. Statuses without a body (1xx, 204, 304) send no body.
  void JSON(int status, const nlohmann::json& value);
  // As JSON, without that escaping, and with a line feed after the document.
  void PureJSON(int status, const nlohmann::json& value);
  // "text/plain; charset=utf-8".
  void String(int status, std::string text);
  void Data(int status, std::string_view contentType, std::string bytes);
  // A regular file as the body (after what was written before; a second
  // file replaces the first), its type from the file name's extension; 404
  // "404 page not found" when it cannot be opened or is not a file.
  void File(const std::filesystem::path& path);
  void Redirect(int status, std::string_view location);
  // Adds a Set-Cookie header; the value is query-escaped, an empty path
  // becomes "/", maxAge < 0 expires the cookie now and 0 leaves it out.
  void SetCookie(std::string_view name, std::string_view value, int maxAge, std::string_view path,
                 std::string_view domain, bool secure, bool httpOnly);

  // Answers with a body written over time: see StreamWriter. A body already
  // written goes out as the first chunk.
  std::shared_ptr<StreamWriter> Stream(int status, std::string_view contentType);
  // Takes the connection over once the chain returned (e.g. after an Upgrade
  // request): the server sends nothing and gives `handler` the request, the
  // stream and any bytes read past the request. See hijack.hpp.
  void Hijack(HijackHandler handler);

  int ResponseStatus() const { return response_.status; }
  // Body bytes written so far; -1 until something was written.
  std::int64_t ResponseSize() const { return size_; }
  bool Written() const { return committed_; }
  const Response& response() const { return response_; }

 private:
  friend struct detail::ContextAccess;
  void Reset();
  // Judges the request's proof and takes its field out; see ContextAccess.
  void SettleForwardProof();
  void SetDefaultContentType(std::string_view contentType);
  void Render(int status, std::string_view contentType, std::string bytes);
  // The spooled body, mapped read-only on first use.
  std::expected<std::string_view, Error> MappedBody();
  void UnmapBody();

  Request request_;
  Response response_;
  bool committed_ = false;
  std::int64_t size_ = -1;

  const HandlersChain* chain_ = nullptr;
  int index_ = -1;
  std::vector<PathParam> params_;
  std::string paramStorage_;  // owns the texts of SetParams

  std::optional<QueryValues> query_;
  std::optional<std::expected<Form, Error>> form_;
  void* bodyMap_ = nullptr;  // the spooled body's mapping, while the request is
  std::size_t bodyMapSize_ = 0;
  std::size_t multipartLimit_ = kMultipartMemoryLimit;
  const TrustedProxyFunc* trustedProxy_ = nullptr;  // the server's; unset: IsLoopbackAddress
  const ForwardProof* forwardProof_ = nullptr;      // the server's; unset or empty field: none
  bool forwardProven_ = false;                      // this request carried the proof
  std::size_t streamBufferLimit_ = kDefaultStreamBufferLimit;

  mutable std::mutex keysMutex_;  // guards keys_
  std::map<std::string, std::any, std::less<>> keys_;

  std::shared_ptr<detail::StreamState> stream_;
  HijackHandler hijack_;
};

// True for a request that may change state (neither GET, HEAD nor OPTIONS)
// which a browser says another site's page sent. APIs without a login would
// otherwise carry out what any page asks of a browser that reaches them: a
// form POST needs no preflight. Browsers name the relation (Sec-Fetch-Site,
// else Origin); programs (curl, a cloud service) send neither and pass.
bool CrossSiteWrite(const Context& c);

}  // namespace common::http
