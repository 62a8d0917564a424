/*
 * Holds the state of one request while a chain of handlers runs over it, and gathers their answer
 * in memory for sending once they are done. The query, the multipart form and the mapping of a
 * spooled body are made on first use and then kept until Reset. Rendering goes in a fixed order of
 * status, default content type, commit and bytes, because the first two do nothing once the
 * response is committed. Next and Abort steer the chain through one shared index. The key store
 * has its own mutex, while the other state relies on use by one thread at a time.
 */
#include "common/http/context.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace common::http {

namespace {

// Reset keeps a body buffer up to this capacity for the next request and frees a larger one, so a
// single big answer does not hold its memory for good.
constexpr std::size_t kKeptBodyCapacity = 64 * 1024;

bool BodyAllowed(int status) { return !(status < 200 || status == 204 || status == 304); }

// inet_pton needs a terminated string, which a view does not promise, hence the copy. 45
// characters is the longest text form of an IPv6 address (one with an embedded IPv4 part), so 46
// bytes hold it with its terminator. A port or square brackets around the address make the check
// fail.
bool IsIP(std::string_view text) {
  if (text.empty() || text.size() > 45) return false;
  char buf[46];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  unsigned char addr[16];
  return inet_pton(AF_INET, buf, addr) == 1 || inet_pton(AF_INET6, buf, addr) == 1;
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The leftmost item of a comma-separated address list when every item is an address.
std::optional<std::string> FirstAddress(std::string_view list) {
  if (TrimBlanks(list).empty()) return std::nullopt;
  std::optional<std::string> first;
  while (true) {
    std::size_t comma = list.find(',');
    std::string_view item = TrimBlanks(list.substr(0, comma));
    if (!IsIP(item)) return std::nullopt;
    if (!first) first = std::string(item);
    // Must come before the removal below: npos + 1 wraps to 0, which would remove nothing and
    // repeat the last item forever.
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return first;
}

std::string EscapeHtml(std::string text) {
  if (text.find_first_of("<>&") == std::string::npos) return text;
  std::string out;
  out.reserve(text.size() + 16);
  for (char c : text) {
    switch (c) {
      case '<':
        out.append("\\u003c");
        break;
      case '>':
        out.append("\\u003e");
        break;
      case '&':
        out.append("\\u0026");
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Only the last suffix counts, in any letter case: "a.tar.gz" is looked up as ".gz". A name that
// is nothing but ".html" has no extension for std::filesystem and gets the fallback type.
std::string_view TypeByExtension(const std::filesystem::path& path) {
  struct Entry {
    std::string_view extension;
    std::string_view type;
  };
  static constexpr Entry kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},
      {".zip", "application/zip"},
      {".gz", "application/gzip"},
      {".tar", "application/x-tar"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
  };
  std::string extension = path.extension().string();
  for (const auto& e : kTypes) {
    if (EqualsIgnoreCase(e.extension, extension)) return e.type;
  }
  return "application/octet-stream";
}

// The error number is a parameter so that a caller can save errno before a cleanup call changes
// it.
Error SystemError(std::string_view op, const std::filesystem::path& path, int err) {
  return Error{500, std::string(op) + " " + path.string() + ": " + std::strerror(err)};
}

// Where char is signed, bytes above 127 are negative and fail the first test; where it is
// unsigned, the second test catches them. The listed separators, such as ';' and '=', would end
// the name early in the header.
bool IsCookieNameChar(char c) {
  if (c <= ' ' || c >= 127) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

}  // namespace

FileBody::~FileBody() {
  if (fd_ >= 0) ::close(fd_);
}

// The moved-from object is left with -1, so each descriptor has one owner that closes it. Without
// the self check, an object moved onto itself would close the descriptor it goes on holding.
FileBody& FileBody::operator=(FileBody&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
  }
  return *this;
}

Context::Context() = default;
Context::~Context() { UnmapBody(); }

// May be called repeatedly: the fields are cleared, so Reset followed by the destructor does not
// unmap twice. Views into the mapping, such as the parts of a parsed form, are dead afterwards.
void Context::UnmapBody() {
  if (bodyMap_ != nullptr) ::munmap(bodyMap_, bodyMapSize_);
  bodyMap_ = nullptr;
  bodyMapSize_ = 0;
}

std::expected<std::string_view, Error> Context::MappedBody() {
  const SpooledBody& spooled = request_.spooledBody();
  // mmap refuses a length of zero, so an empty body is answered without a mapping.
  if (spooled.size() == 0) return std::string_view();
  if (bodyMap_ == nullptr) {
    auto size = static_cast<std::size_t>(spooled.size());
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, spooled.fd(), 0);
    if (map == MAP_FAILED)
      return std::unexpected(Error{500, std::string("map body: ") + std::strerror(errno)});
    ::madvise(map, size, MADV_SEQUENTIAL);
    // Stored only after success, so bodyMap_ is either null or a valid mapping that later calls
    // reuse.
    bodyMap_ = map;
    bodyMapSize_ = size;
  }
  return std::string_view(static_cast<const char*>(bodyMap_), bodyMapSize_);
}

// Readies the context for another request. The limits and the pointers to the server's trusted
// proxy function and forward proof are not touched, so they carry over.
void Context::Reset() {
  request_.Clear();
  response_.status = 200;
  response_.headers.Clear();
  if (response_.body.capacity() > kKeptBodyCapacity) {
    // clear() would keep the capacity; swapping with an empty temporary releases it.
    std::string().swap(response_.body);
  } else {
    response_.body.clear();
  }
  response_.file.reset();
  committed_ = false;
  size_ = -1;
  chain_ = nullptr;
  index_ = -1;
  forwardProven_ = false;
  params_.clear();
  paramStorage_.clear();
  query_.reset();
  // The form goes before UnmapBody because its values and files may be views into the mapping.
  form_.reset();
  UnmapBody();
  {
    std::lock_guard lock(keysMutex_);
    keys_.clear();
  }
  stream_.reset();
  hijack_ = nullptr;
}

std::string_view Context::ContentType() const {
  std::string_view type = GetHeader("Content-Type");
  std::size_t end = type.find_first_of("; ");
  // With no separator found, `end` is npos and substr returns the whole text.
  return type.substr(0, end);
}

bool IsLoopbackAddress(std::string_view ip) {
  if (ip.empty() || ip.size() > 45) return false;
  char buf[46];
  std::memcpy(buf, ip.data(), ip.size());
  buf[ip.size()] = '\0';
  unsigned char addr[16];
  // The IPv4 form is tried first, where the first byte alone decides. A host name such as
  // "localhost" parses as neither form and gives false.
  if (inet_pton(AF_INET, buf, addr) == 1) return addr[0] == 127;
  if (inet_pton(AF_INET6, buf, addr) != 1) return false;
  static constexpr unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(addr, kLoopback, 16) == 0) return true;
  return std::memcmp(addr, kMapped, 12) == 0 && addr[12] == 127;
}

namespace {

// Equal texts, in a time that does not tell how much of a guess was right.
bool SameSecret(std::string_view given, std::string_view secret) {
  if (given.size() != secret.size()) return false;
  // Differences are gathered over the full length instead of returning at the first one; volatile
  // keeps the compiler from shortening the loop.
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < given.size(); ++i) {
    diff = diff | static_cast<unsigned char>(given[i] ^ secret[i]);
  }
  return diff == 0;
}

}  // namespace

void Context::SettleForwardProof() {
  // Cleared first, so that no early return leaves the verdict of a previous request standing.
  forwardProven_ = false;
  if (forwardProof_ == nullptr || forwardProof_->field.empty()) return;
  Headers& headers = request_.headers();
  {
    // A second copy may be the client's own next to the proxy's: neither is believed.
    auto values = headers.Values(forwardProof_->field);
    // An empty configured value proves nothing; otherwise a request with an empty field would
    // match it.
    forwardProven_ =
        values.size() == 1 && !forwardProof_->value.empty() && SameSecret(values[0], forwardProof_->value);
  }
  // Removed whether or not it matched, and only after the block above has ended the life of
  // `values`, which was read from these headers.
  headers.Remove(forwardProof_->field);
}

// The peer is judged first, and forwarding headers are looked at only if it passes. A list that
// FirstAddress rejects falls through to the next header and finally to the peer's own address.
std::string Context::ClientIP() const {
  std::string_view peer = request_.remoteIP();
  bool trusted =
      trustedProxy_ != nullptr && *trustedProxy_ ? (*trustedProxy_)(peer) : IsLoopbackAddress(peer);
  // The proof can only narrow the trust: a request that carries it from an untrusted peer stays
  // untrusted.
  if (forwardProof_ != nullptr && !forwardProof_->field.empty()) trusted = trusted && forwardProven_;
  if (trusted) {
    for (std::string_view name : {"X-Forwarded-For", "X-Real-IP"}) {
      if (auto address = FirstAddress(GetHeader(name))) return *address;
    }
  }
  return std::string(peer);
}

std::expected<std::string, Error> Context::Cookie(std::string_view name) const {
  for (std::string_view line : request_.headers().Values("Cookie")) {
    while (!line.empty()) {
      std::size_t semi = line.find(';');
      std::string_view pair = TrimBlanks(line.substr(0, semi));
      // Moved on before the pair is examined, so that the `continue` below cannot loop on the same
      // pair.
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      std::size_t eq = pair.find('=');
      // Pairs without '=' are skipped and names must match exactly, including case. Only the first
      // '=' splits, so "a=b=c" has the value "b=c". The first match over all Cookie fields wins.
      if (eq == std::string_view::npos || pair.substr(0, eq) != name) continue;
      std::string_view value = pair.substr(eq + 1);
      // The size test keeps a lone quote from counting as both the opening and the closing one.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return PercentDecode(value, true).value_or(std::string());
    }
  }
  return std::unexpected(Error{400, "http: named cookie not present"});
}

std::string_view Context::Param(std::string_view key) const {
  for (const auto& p : params_) {
    if (p.key == key) return p.value;
  }
  return {};
}

void Context::SetParams(std::span<const PathParam> params) {
  // Built aside first because `params` may point into the current storage;
  // views are taken only once the texts sit in their final buffer.
  std::string storage;
  std::vector<std::size_t> offsets;
  offsets.reserve(params.size());
  // Key and value are stored back to back. For id=42 and op=get the storage is "id42opget", with
  // offsets 0 and 4 and sizes 2, 2, 2, 3, from which the last loop cuts the views.
  for (const auto& p : params) {
    offsets.push_back(storage.size());
    storage.append(p.key);
    storage.append(p.value);
  }
  std::vector<std::size_t> sizes;
  sizes.reserve(params.size() * 2);
  for (const auto& p : params) {
    sizes.push_back(p.key.size());
    sizes.push_back(p.value.size());
  }
  // This may destroy the texts `params` points to, so from here on only the offsets and sizes are
  // used.
  paramStorage_ = std::move(storage);
  params_.clear();
  std::string_view all(paramStorage_);
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    params_.push_back(
        {all.substr(offsets[i], sizes[2 * i]), all.substr(offsets[i] + sizes[2 * i], sizes[2 * i + 1])});
  }
}

const QueryValues& Context::Queries() {
  // Later calls return the kept values without reading the raw query again. The views handed out
  // by GetQuery and QueryArray point into them.
  if (!query_) query_ = ParseQuery(request_.rawQuery());
  return *query_;
}

std::optional<std::string_view> Context::GetQuery(std::string_view key) {
  for (const auto& [name, value] : Queries()) {
    if (name == key) return std::string_view(value);
  }
  return std::nullopt;
}

std::string Context::DefaultQuery(std::string_view key, std::string_view fallback) {
  // The fallback is for an absent key only; a key present with an empty value gives the empty
  // text.
  return std::string(GetQuery(key).value_or(fallback));
}

std::vector<std::string_view> Context::QueryArray(std::string_view key) {
  std::vector<std::string_view> out;
  for (const auto& [name, value] : Queries()) {
    if (name == key) out.push_back(value);
  }
  return out;
}

std::expected<std::reference_wrapper<const Form>, Error> Context::MultipartForm() {
  // A failure is stored as well as a form, so a second call returns the same error without parsing
  // again.
  if (!form_) {
    auto boundary = MultipartBoundary(GetHeader("Content-Type"));
    if (!boundary) {
      form_ = std::unexpected(boundary.error());
    } else {
      // A negative descriptor means that the body was not spooled and lies in memory; only then
      // does multipartLimit_ apply.
      if (request_.spooledBody().fd() < 0) {
        form_ = ParseMultipart(request_.body(), *boundary, multipartLimit_);
      } else if (auto mapped = MappedBody(); !mapped) {
        form_ = std::unexpected(mapped.error());
      } else {
        // The server bounded the spooled body already. Its pages are the
        // file's, read in as the parts are used; the scan over them is given
        // back at once, so the process does not keep the upload resident.
        form_ = ParseMultipart(*mapped, *boundary, mapped->size());
        ::madvise(bodyMap_, bodyMapSize_, MADV_DONTNEED);
      }
    }
  }
  // The outer optional is certainly set here; this tests the expected inside it.
  if (!*form_) return std::unexpected(form_->error());
  return std::cref(**form_);
}

std::expected<std::reference_wrapper<const FileHeader>, Error> Context::FormFile(std::string_view field) {
  auto form = MultipartForm();
  if (!form) return std::unexpected(form.error());
  const FileHeader* file = form->get().FirstFile(field);
  if (file == nullptr) return std::unexpected(Error{400, "http: no such file"});
  return std::cref(*file);
}

std::expected<void, Error> Context::SaveUploadedFile(const FileHeader& file,
                                                     const std::filesystem::path& destination) {
  std::filesystem::path dir = destination.parent_path();
  if (!dir.empty()) {
    // Made one level at a time so that each new directory gets mode 0750.
    std::filesystem::path partial;
    // For "a/b/c.txt" this makes "a", then "a/b". An existing name is accepted, and if it is not a
    // directory, a later step fails instead.
    for (const auto& part : dir) {
      partial /= part;
      if (::mkdir(partial.c_str(), 0750) != 0 && errno != EEXIST)
        return std::unexpected(SystemError("mkdir", partial, errno));
    }
  }
  int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(SystemError("open", destination, errno));
  std::string_view rest = file.content;
  // write may take fewer bytes than offered, so the view advances by what was taken until it is
  // empty. A call interrupted by a signal is simply repeated.
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved because close may change errno.
      int err = errno;
      ::close(fd);
      return std::unexpected(SystemError("write", destination, err));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Some file systems report a failed write only at close, so its result counts as well.
  if (::close(fd) != 0) return std::unexpected(SystemError("close", destination, errno));
  return {};
}

// A handler may call this itself, which nests the loops over one shared index. With three
// handlers, the first calling Next, the inner loop runs the second and third and leaves index_ at
// 3; once the first returns, the outer loop steps to 4 and ends, so no handler runs twice.
void Context::Next() {
  ++index_;
  while (chain_ != nullptr && index_ >= 0 && static_cast<std::size_t>(index_) < chain_->size()) {
    (*chain_)[static_cast<std::size_t>(index_)](*this);
    ++index_;
  }
}

// The handler that calls this still runs to its end. The loops in Next then step past 63, which is
// beyond the longest allowed chain and keeps IsAborted true.
void Context::Abort() { index_ = kAbortIndex; }

void Context::Set(std::string key, std::any value) {
  std::lock_guard lock(keysMutex_);
  keys_.insert_or_assign(std::move(key), std::move(value));
}

std::optional<std::any> Context::Get(std::string_view key) const {
  std::lock_guard lock(keysMutex_);
  auto it = keys_.find(key);
  if (it == keys_.end()) return std::nullopt;
  // The copy is made while the lock is held, so it stays valid when another thread replaces or
  // clears the key.
  return it->second;
}

std::string Context::GetString(std::string_view key) const { return GetAs<std::string>(key).value_or(""); }

// any_cast matches the exact type only, so each integer type is tried in turn; a stored unsigned
// or short value gives 0.
std::int64_t Context::GetInt(std::string_view key) const {
  std::lock_guard lock(keysMutex_);
  auto it = keys_.find(key);
  if (it == keys_.end()) return 0;
  if (const int* v = std::any_cast<int>(&it->second)) return *v;
  if (const long* v = std::any_cast<long>(&it->second)) return *v;
  if (const long long* v = std::any_cast<long long>(&it->second)) return *v;
  return 0;
}

std::map<std::string, std::any, std::less<>> Context::Keys() const {
  std::lock_guard lock(keysMutex_);
  return keys_;
}

void Context::Status(int status) {
  if (!committed_) response_.status = status;
}

void Context::Header(std::string_view name, std::string_view value) {
  if (value.empty()) {
    response_.headers.Remove(name);
  } else {
    response_.headers.Set(name, value);
  }
}

void Context::WriteHeaderNow() {
  committed_ = true;
  // Moves from -1, nothing written, to 0, committed without bytes, and leaves a count already
  // begun alone.
  if (size_ < 0) size_ = 0;
}

void Context::Write(std::string_view bytes) {
  WriteHeaderNow();
  response_.body.append(bytes);
  size_ += static_cast<std::int64_t>(bytes.size());
}

// A type the handler has set itself wins over the default.
void Context::SetDefaultContentType(std::string_view contentType) {
  if (!committed_ && !response_.headers.Has("Content-Type"))
    response_.headers.Add("Content-Type", contentType);
}

void Context::Render(int status, std::string_view contentType, std::string bytes) {
  Status(status);
  SetDefaultContentType(contentType);
  WriteHeaderNow();
  // Asks the status in force, not the argument: after an earlier commit with 200, a later call
  // with 204 leaves 200 standing and its bytes are still added.
  if (!BodyAllowed(response_.status)) return;
  // Counted before the move below, which may leave `bytes` empty.
  size_ += static_cast<std::int64_t>(bytes.size());
  if (response_.body.empty()) {
    response_.body = std::move(bytes);  // the usual case: no copy of the body
  } else {
    response_.body.append(bytes);
  }
}

void Context::JSON(int status, const nlohmann::json& value) {
  Render(status, "application/json; charset=utf-8",
         EscapeHtml(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
}

void Context::PureJSON(int status, const nlohmann::json& value) {
  std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  text.push_back('\n');
  Render(status, "application/json; charset=utf-8", std::move(text));
}

void Context::String(int status, std::string text) {
  Render(status, "text/plain; charset=utf-8", std::move(text));
}

void Context::Data(int status, std::string_view contentType, std::string bytes) {
  Render(status, contentType, std::move(bytes));
}

void Context::File(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  // The check is on the open descriptor and not on the path, so the type and size belong to the
  // very file that will be sent. A directory can be opened for reading but fails the regular-file
  // test.
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // No FileBody owns the descriptor yet, so it has to be closed by hand.
    if (fd >= 0) ::close(fd);
    String(404, "404 page not found");
    return;
  }
  SetDefaultContentType(TypeByExtension(path));
  WriteHeaderNow();
  response_.file.emplace(fd, static_cast<std::uint64_t>(st.st_size));  // replaces an earlier file
  // Set rather than added to, because a second file replaces the first: after 10 body bytes, a
  // file of 100 gives 110, and then one of 50 gives 60.
  size_ = static_cast<std::int64_t>(response_.body.size() + st.st_size);
}

void Context::Redirect(int status, std::string_view location) {
  Status(status);
  Header("Location", location);
  WriteHeaderNow();
}

void Context::SetCookie(std::string_view name, std::string_view value, int maxAge, std::string_view path,
                        std::string_view domain, bool secure, bool httpOnly) {
  if (name.empty()) return;
  for (char c : name) {
    // A name with a character outside the allowed set adds no cookie, and the caller is not told.
    if (!IsCookieNameChar(c)) return;
  }
  std::string line(name);
  line.push_back('=');
  line.append(QueryEscape(value));
  line.append("; Path=");
  line.append(path.empty() ? std::string_view("/") : path);
  if (!domain.empty()) {
    line.append("; Domain=");
    line.append(domain);
  }
  // 3600 gives "Max-Age=3600" and -1 gives "Max-Age=0". For 0 the attribute is left out, which
  // makes it a session cookie.
  if (maxAge > 0) {
    line.append("; Max-Age=");
    line.append(std::to_string(maxAge));
  } else if (maxAge < 0) {
    line.append("; Max-Age=0");
  }
  if (httpOnly) line.append("; HttpOnly");
  if (secure) line.append("; Secure");
  // Added, not set, since each cookie needs a header field of its own.
  response_.headers.Add("Set-Cookie", line);
}

std::shared_ptr<StreamWriter> Context::Stream(int status, std::string_view contentType) {
  if (stream_) throw std::logic_error("the response is already streamed");
  Status(status);
  if (!contentType.empty()) SetDefaultContentType(contentType);
  WriteHeaderNow();
  // The context and the writer are both given this state, so resetting the context drops only its
  // own reference.
  stream_ = std::make_shared<detail::StreamState>(streamBufferLimit_);
  return std::make_shared<StreamWriter>(stream_);
}

// Only stores the handler; a second call replaces the first.
void Context::Hijack(HijackHandler handler) { hijack_ = std::move(handler); }

bool CrossSiteWrite(const Context& c) {
  Method method = c.request().method();
  if (method == Method::Get || method == Method::Head || method == Method::Options) return false;
  std::string_view site = c.GetHeader("Sec-Fetch-Site");
  // When present, this header decides alone. "same-site", another host of the same site, counts as
  // cross-site here; "none" marks a request the user started directly, such as a typed address.
  if (!site.empty()) return !EqualsIgnoreCase(site, "same-origin") && !EqualsIgnoreCase(site, "none");
  std::string_view origin = c.GetHeader("Origin");
  if (origin.empty()) return false;
  std::string_view host = c.GetHeader("Host");
  // What follows the scheme is compared with Host as a whole, port included, so an origin on port
  // 8080 does not match a Host without that port. Either scheme is accepted, and a missing Host
  // counts as cross-site.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (origin.size() >= scheme.size() && EqualsIgnoreCase(origin.substr(0, scheme.size()), scheme))
      return host.empty() || !EqualsIgnoreCase(origin.substr(scheme.size()), host);
  }
  return true;  // "null" (a sandboxed page, a file) and any other scheme
}

}  // namespace common::http
