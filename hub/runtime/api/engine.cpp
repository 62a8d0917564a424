/*
 * Builds the hub's REST engine on the common router. Hub handlers are wrapped so that the router
 * can call them, and registrations from the engine and its groups meet in the same helpers, which
 * log the path and then add the route. A request enters through ServeHTTP, while PlanBody decides
 * how large its body may be and where it is kept. Middleware has to be added before the routes it
 * should cover, since a group takes the list as it stands when it is made.
 */
#include "hub/runtime/api/engine.hpp"

#include <mutex>
#include <stdexcept>

#include "common/http/headers.hpp"
#include "common/http/request.hpp"
#include "common/http/router.hpp"
#include "common/http/url.hpp"
#include "hub/runtime/api/context.hpp"
#include "hub/runtime/api/log_format.hpp"
#include "hub/runtime/api/loopback.hpp"
#include "hub/runtime/api/middleware.hpp"
#include "hub/runtime/api/static.hpp"

namespace hub::api {

namespace {

constexpr std::string_view kLoopbackBase = "http://127.0.0.1:59000";

// The router's handler around a hub handler: a fresh view per call.
common::http::HandlerFunc ToRouter(HandlerFunc handler) {
  return [handler = std::move(handler)](common::http::Context& raw) {
    Context c(raw);
    handler(c);
  };
}

void LogRoute(const logging::LoggerPtr& log, std::string_view method, std::string_view path) {
  log->Log(logging::Level::Info, logformat::APILine(method, path));
}

// Registration shared by the engine and its groups; `printed` is the path
// the "[API]" line shows.
void Register(const logging::LoggerPtr& log, common::http::RouterGroup& group, std::string_view method,
              std::string_view relativePath, std::string_view printed, HandlerFunc handler) {
  LogRoute(log, method, printed);
  auto wrapped = ToRouter(std::move(handler));
  // "ANY" is a marker used between these classes, not an HTTP method, so it must be caught before
  // the name is parsed.
  if (method == "ANY") {
    group.Any(relativePath, std::move(wrapped));
  } else {
    group.Handle(common::http::ParseMethod(method), relativePath, std::move(wrapped));
  }
}

void RegisterStatic(const logging::LoggerPtr& log, common::http::RouterGroup& group,
                    std::string_view relativePath, std::string_view printed,
                    std::shared_ptr<const FileSystem> fs) {
  // The pattern below adds its own catch-all parameter. Checking first means a refused folder
  // leaves neither a log line nor a route; only the relative path is checked, not the group's base
  // path.
  if (relativePath.find_first_of(":*") != std::string_view::npos) {
    throw std::invalid_argument("URL parameters can not be used when serving a static folder");
  }
  LogRoute(log, "STATIC", printed);
  std::string pattern = joinPaths(relativePath, "/*filepath");
  auto handler = StaticHandler(std::move(fs));
  group.GET(pattern, handler);
  group.HEAD(pattern, std::move(handler));
}

// A group made by the engine or by another group. Subgroups are created with shared_from_this, so
// an instance must be owned by a shared_ptr, as both creating calls ensure with make_shared.
class RouterGroupImpl final : public RouterGroup, public std::enable_shared_from_this<RouterGroupImpl> {
 public:
  RouterGroupImpl(logging::LoggerPtr log, std::shared_ptr<RouterGroupImpl> parent,
                  common::http::RouterGroup group)
      : log_(std::move(log)), parent_(std::move(parent)), group_(std::move(group)) {}

  void Any(std::string_view p, HandlerFunc h) override { Add("ANY", p, std::move(h)); }
  void DELETE(std::string_view p, HandlerFunc h) override { Add("DELETE", p, std::move(h)); }
  void GET(std::string_view p, HandlerFunc h) override { Add("GET", p, std::move(h)); }
  void HEAD(std::string_view p, HandlerFunc h) override { Add("HEAD", p, std::move(h)); }
  void PATCH(std::string_view p, HandlerFunc h) override { Add("PATCH", p, std::move(h)); }
  void POST(std::string_view p, HandlerFunc h) override { Add("POST", p, std::move(h)); }
  void PUT(std::string_view p, HandlerFunc h) override { Add("PUT", p, std::move(h)); }

  std::shared_ptr<RouterGroup> Group(std::string_view relativePath) override {
    // The parent is kept only as the group's origin; the router's group
    // already carries the base path and the middleware.
    return std::make_shared<RouterGroupImpl>(log_, shared_from_this(), group_.Group(relativePath));
  }

  void StaticFS(std::string_view relativePath, std::shared_ptr<const FileSystem> fs) override {
    // The joined path goes only into the log; the router's group already carries its base path, so
    // the relative one is passed on.
    RegisterStatic(log_, group_, relativePath, joinPaths(group_.BasePath(), relativePath), std::move(fs));
  }

 private:
  void Add(std::string_view method, std::string_view relativePath, HandlerFunc handler) {
    Register(log_, group_, method, relativePath, joinPaths(group_.BasePath(), relativePath),
             std::move(handler));
  }

  logging::LoggerPtr log_;
  std::shared_ptr<RouterGroupImpl> parent_;
  common::http::RouterGroup group_;
};

class EngineImpl final : public Engine {
 public:
  explicit EngineImpl(logging::LoggerPtr log) : log_(std::move(log)) {
    // Added in the constructor, so later middleware comes after these two. Recovery is first and
    // therefore also covers what the request logger throws.
    router_.Use(Recovery(log_), RequestLogger(log_));
  }

  void Any(std::string_view p, HandlerFunc h) override { Add("ANY", p, std::move(h)); }
  void DELETE(std::string_view p, HandlerFunc h) override { Add("DELETE", p, std::move(h)); }
  void GET(std::string_view p, HandlerFunc h) override { Add("GET", p, std::move(h)); }
  void HEAD(std::string_view p, HandlerFunc h) override { Add("HEAD", p, std::move(h)); }
  void PATCH(std::string_view p, HandlerFunc h) override { Add("PATCH", p, std::move(h)); }
  void POST(std::string_view p, HandlerFunc h) override { Add("POST", p, std::move(h)); }
  void PUT(std::string_view p, HandlerFunc h) override { Add("PUT", p, std::move(h)); }

  std::shared_ptr<RouterGroup> Group(std::string_view relativePath) override {
    return std::make_shared<RouterGroupImpl>(log_, nullptr, router_.Group(relativePath));
  }

  void StaticFS(std::string_view relativePath, std::shared_ptr<const FileSystem> fs) override {
    auto group = router_.Group("");
    RegisterStatic(log_, group, relativePath, relativePath, std::move(fs));
  }

  void AcceptUploads(std::string_view method, std::string_view path, std::filesystem::path tmpDir) override {
    auto parsed = common::http::ParseMethod(method);
    if (parsed == common::http::Method::Unknown) throw std::invalid_argument("unknown method");
    std::lock_guard lock(uploadsMutex_);
    // Nothing here checks that the route exists, so this may be called before or after the route
    // is registered; an entry without a route simply never matches.
    uploads_.push_back(Upload{parsed, std::string(path), std::move(tmpDir)});
  }

  common::http::BodyPlan PlanBody(const common::http::Request& request) const override {
    common::http::BodyPlan plan{kJSONBodyLimit, {}};
    std::string_view type = request.headers().Get("Content-Type");
    // Cuts off parameters: "multipart/form-data; boundary=x" becomes "multipart/form-data".
    // Without a semicolon or space the search gives npos and the whole value stays.
    type = type.substr(0, type.find_first_of("; "));
    if (!common::http::EqualsIgnoreCase(type, "multipart/form-data")) return plan;
    auto route = router_.MatchRoute(request.method(), request.path());
    if (!route) return plan;
    std::lock_guard lock(uploadsMutex_);
    for (const auto& upload : uploads_) {
      // The comparison uses the registered pattern, not the request's path: a request for
      // /devices/7/fw matches an entry for /devices/:id/fw. Of duplicate entries, the first added
      // wins.
      if (upload.method == request.method() && upload.path == *route) {
        return common::http::BodyPlan{kUploadBodyLimit, upload.tmpDir};
      }
    }
    return plan;
  }

  void Proxy(Context& c) override {
    // Goes to the router directly rather than through ServeHTTP, so that method's "[API]" line is
    // not written again. The abort follows the nested run and stops the rest of the caller's
    // chain.
    router_.Dispatch(c.Raw());
    c.Abort();
  }

  RequestResult Request(std::string_view method, std::string_view path,
                        std::vector<RequestOption> options) override {
    std::string token;
    {
      // The token is copied and the lock released before the request, which can block for its
      // whole timeout; holding the lock would make SetRequestToken wait as long.
      std::lock_guard lock(tokenMutex_);
      token = token_;
    }
    return LoopbackRequest(kLoopbackBase, method, path, options, token);
  }

  void ServeHTTP(common::http::Context& c) override {
    const auto& request = c.request();
    // The path comes from the client, so control characters are escaped first; a line break in it
    // could otherwise start a false log line.
    LogRoute(log_, request.methodName(), logformat::EscapeControls(request.path()));
    router_.Dispatch(c);
  }

  void Use(std::vector<HandlerFunc> middleware) override {
    for (auto& m : middleware) router_.Use(ToRouter(std::move(m)));
  }

  void WebFS(std::string_view prefix, std::shared_ptr<const ServeFileSystem> fs) override {
    LogRoute(log_, "STATIC", prefix);
    router_.Use(WebFSMiddleware(std::string(prefix), std::move(fs)));
  }

  void SetRequestToken(std::string token) override {
    std::lock_guard lock(tokenMutex_);
    token_ = std::move(token);
  }

 private:
  void Add(std::string_view method, std::string_view relativePath, HandlerFunc handler) {
    // Made at each registration so that it carries the middleware as it is now.
    auto group = router_.Group("");
    Register(log_, group, method, relativePath, relativePath, std::move(handler));
  }

  struct Upload {
    common::http::Method method;
    std::string path;
    std::filesystem::path tmpDir;
  };

  logging::LoggerPtr log_;
  common::http::Router router_;  // lives as long as the engine; guards its own tables
  mutable std::mutex uploadsMutex_;  // guards uploads_
  std::vector<Upload> uploads_;
  std::mutex tokenMutex_;        // guards token_
  std::string token_{kDefaultRequestToken};
};

}  // namespace

std::string joinPaths(std::string_view absolute, std::string_view relative) {
  return common::http::JoinPaths(absolute, relative);
}

std::shared_ptr<Engine> NewEngine(logging::LoggerPtr logger) {
  return std::make_shared<EngineImpl>(std::move(logger));
}

RequestOption WithTimeout(int seconds) {
  return [seconds](RequestOpt& o) -> std::expected<void, std::string> {
    o.timeout = std::chrono::seconds(seconds);
    return {};
  };
}

RequestOption WithBody(std::string body) {
  return [body = std::move(body)](RequestOpt& o) -> std::expected<void, std::string> {
    // Copied, not moved, so the same option can be applied more than once.
    o.body = body;
    return {};
  };
}

}  // namespace hub::api
