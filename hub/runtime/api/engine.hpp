#pragma once

// The hub's one REST engine. Services register their routes on it during
// boot through the Route their ServiceRoot hands them:
//
//   auto devices = root->Route()->Group("/dm-api/v1/devices");
//   devices->GET("/:deviceId", [this](api::Context& c) {
//     auto device = Find(c.Param("deviceId"));
//     if (!device) server::HTTPErrorItemNotFound("device not found");  // throws
//     c.JSON(200, api::H{{"data", *device}});
//   });
//
// A handler ends a failed request by throwing (see http_error.hpp); the
// engine's recovery layer renders what it threw.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/http/body_plan.hpp"
#include "hub/runtime/logging/logger.hpp"

namespace common::http {
class Context;
class Request;
}  // namespace common::http

namespace hub::api {

class Context;
using HandlerFunc = std::function<void(Context&)>;

// Request bodies are held in memory up to kJSONBodyLimit; only a
// multipart/form-data upload to a route that accepts uploads (see
// Route::AcceptUploads) may be larger, up to kUploadBodyLimit, and goes to a
// temporary file instead.
inline constexpr std::uint64_t kJSONBodyLimit = 1024 * 1024;
inline constexpr std::uint64_t kUploadBodyLimit = 256ull * 1024 * 1024;

// A file a FileSystem opened: either a file on disk, which the server sends
// from the disk, or bytes that live as long as the file system (files built
// into the program) with their content type.
struct File {
  std::filesystem::path path;
  std::string_view content;
  std::string_view contentType;  // for `content`; empty: application/octet-stream
};

// A read-only set of files served under a URL prefix.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // The regular file `name` (a rooted, cleaned path such as "/img/a.png"),
  // or why there is none.
  virtual std::expected<File, std::string> Open(std::string_view name) const = 0;
};

// A file system that also tells which request paths it serves.
class ServeFileSystem : public FileSystem {
 public:
  // Whether a file exists for the request path under the URL prefix.
  virtual bool Exists(std::string_view prefix, std::string_view path) const = 0;
};

// The files under a directory. Names cannot leave it ("/../x" is "/x");
// directories and other non-regular files do not open.
class DirFS final : public FileSystem {
 public:
  explicit DirFS(std::filesystem::path root) : root_(std::move(root)) {}
  std::expected<File, std::string> Open(std::string_view name) const override;

 private:
  std::filesystem::path root_;
};

// Settings of one loopback request.
struct RequestOpt {
  std::chrono::seconds timeout{60};
  std::string body;
};
// Changes the settings; a failure ends the request with 400 and that text.
using RequestOption = std::function<std::expected<void, std::string>(RequestOpt&)>;
// The whole request (connecting, sending, reading) within this many seconds.
RequestOption WithTimeout(int seconds);
RequestOption WithBody(std::string body);

struct RequestResult {
  int status = 0;
  std::string body;
  // Set for every failure and for every answer outside 200..299 (then the
  // text is the body).
  std::expected<void, std::string> err;
};

class RouterGroup {
 public:
  virtual ~RouterGroup() = default;
  // GET, POST, PUT, PATCH, HEAD, OPTIONS, DELETE, CONNECT and TRACE.
  virtual void Any(std::string_view relativePath, HandlerFunc handler) = 0;
  virtual void DELETE(std::string_view relativePath, HandlerFunc handler) = 0;
  virtual void GET(std::string_view relativePath, HandlerFunc handler) = 0;
  // A group under this one's base path, with the middleware as it is now.
  virtual std::shared_ptr<RouterGroup> Group(std::string_view relativePath) = 0;
  virtual void HEAD(std::string_view relativePath, HandlerFunc handler) = 0;
  virtual void PATCH(std::string_view relativePath, HandlerFunc handler) = 0;
  virtual void POST(std::string_view relativePath, HandlerFunc handler) = 0;
  virtual void PUT(std::string_view relativePath, HandlerFunc handler) = 0;
  // GET and HEAD of relativePath + "/*filepath" serve that file of `fs`; a
  // name that does not open answers 404 with an empty body. A relative path
  // with ':' or '*' is refused (std::invalid_argument).
  virtual void StaticFS(std::string_view relativePath, std::shared_ptr<const FileSystem> fs) = 0;
};

// The engine as services see it.
class Route {
 public:
  virtual ~Route() = default;
  virtual void Any(std::string_view relativePath, HandlerFunc handler) = 0;
  virtual void DELETE(std::string_view relativePath, HandlerFunc handler) = 0;
  virtual void GET(std::string_view relativePath, HandlerFunc handler) = 0;
  virtual std::shared_ptr<RouterGroup> Group(std::string_view relativePath) = 0;
  virtual void HEAD(std::string_view relativePath, HandlerFunc handler) = 0;
  virtual void PATCH(std::string_view relativePath, HandlerFunc handler) = 0;
  virtual void POST(std::string_view relativePath, HandlerFunc handler) = 0;
  virtual void PUT(std::string_view relativePath, HandlerFunc handler) = 0;
  // Lets the route of that method and full path ("/databases/restore",
  // "/dm-api/v1/devices/:deviceId/system/firmware") take multipart/form-data
  // bodies up to kUploadBodyLimit, each written to an unnamed temporary file
  // in `tmpDir` (the service's own tmp folder) while it arrives and gone when
  // the request ends. The form's parts are then views of that file.
  virtual void AcceptUploads(std::string_view method, std::string_view path,
                             std::filesystem::path tmpDir) = 0;
  // Dispatches the context's request (typically after the handler rewrote
  // its target) through the whole engine again, from the first middleware;
  // then no handler after the caller runs.
  virtual void Proxy(Context& c) = 0;
  // A request to the API server on the loopback interface, port 59000, with
  // the loopback token as bearer. Never throws: (400, error text) when it
  // cannot be made or sent or times out, (500, "") when the answer cannot be
  // read, otherwise the answer's status and body.
  virtual RequestResult Request(std::string_view method, std::string_view path,
                                std::vector<RequestOption> options = {}) = 0;
  virtual void StaticFS(std::string_view relativePath, std::shared_ptr<const FileSystem> fs) = 0;
};

class Engine : public Route {
 public:
  // The server's handler: logs the request's "[API]" line and dispatches it.
  virtual void ServeHTTP(common::http::Context& c) = 0;
  // Engine-wide middleware, run after the recovery layer and the request
  // logger, in the order added, for the routes registered afterwards and for
  // requests that match no route.
  virtual void Use(std::vector<HandlerFunc> middleware) = 0;
  // Serves the files of `fs` for every request whose path fs->Exists under
  // `prefix`, before any route.
  virtual void WebFS(std::string_view prefix, std::shared_ptr<const ServeFileSystem> fs) = 0;
  // The bearer token of loopback requests (a setting; never logged).
  virtual void SetRequestToken(std::string token) = 0;
  // How the server takes the body of a request whose header fields are in
  // (common::http::ServerOptions::bodyPlan): kJSONBodyLimit in memory, or an
  // upload as AcceptUploads says.
  virtual common::http::BodyPlan PlanBody(const common::http::Request& request) const = 0;
};

// The engine: a router whose first middleware is the recovery layer and whose
// second is the request logger, both writing through `logger`.
std::shared_ptr<Engine> NewEngine(logging::LoggerPtr logger);

// `relative` joined under `absolute` with one slash and cleaned; an empty
// `relative` gives `absolute` unchanged, and a trailing slash of `relative`
// is kept.
std::string joinPaths(std::string_view absolute, std::string_view relative);

}  // namespace hub::api
