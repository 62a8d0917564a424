#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/http/context.hpp"
#include "common/http/method.hpp"

namespace common::http {

class Router;

// A set of routes under one path prefix with its own middleware. Groups are
// cheap handles: copy them freely; they refer to their Router, which must
// outlive them. A group takes its parent's middleware as it is when the group
// is made; middleware applies to routes registered after it was added.
//
// Registration throws std::invalid_argument for a malformed path or a route
// registered twice, and std::length_error for a chain of more than
// kMaxHandlers handlers.
class RouterGroup {
 public:
  template <class... Middleware>
  RouterGroup& Use(Middleware&&... middleware) {
    (middleware_.emplace_back(std::forward<Middleware>(middleware)), ...);
    return *this;
  }
  // A group at BasePath() joined with `relativePath`, with this group's
  // middleware followed by `middleware`.
  template <class... Middleware>
  RouterGroup Group(std::string_view relativePath, Middleware&&... middleware) const {
    RouterGroup group = MakeGroup(relativePath);
    group.Use(std::forward<Middleware>(middleware)...);
    return group;
  }

  // `relativePath` is joined to BasePath() (see JoinPaths). Segments ":name"
  // match one non-empty segment, a last segment "*name" matches the rest of
  // the path including its leading '/'. A static segment wins over ":name",
  // which wins over "*name".
  void Handle(Method method, std::string_view relativePath, HandlerFunc handler);
  void GET(std::string_view relativePath, HandlerFunc handler);
  void POST(std::string_view relativePath, HandlerFunc handler);
  void PUT(std::string_view relativePath, HandlerFunc handler);
  void PATCH(std::string_view relativePath, HandlerFunc handler);
  void DELETE(std::string_view relativePath, HandlerFunc handler);
  void HEAD(std::string_view relativePath, HandlerFunc handler);
  void OPTIONS(std::string_view relativePath, HandlerFunc handler);
  // Every method: GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS, CONNECT, TRACE.
  void Any(std::string_view relativePath, HandlerFunc handler);

  const std::string& BasePath() const { return base_; }

 private:
  friend class Router;
  RouterGroup(Router* router, std::string base) : router_(router), base_(std::move(base)) {}
  RouterGroup MakeGroup(std::string_view relativePath) const;

  Router* router_;
  std::string base_;
  HandlersChain middleware_;
};

struct RouteInfo {
  std::string method;  // "GET"
  std::string path;    // the full route path, "/api/v1/devices/:id"
};

// Routes requests to handler chains through a tree of path segments.
// Routes and middleware may be added while requests are dispatched (a server
// may already serve while later parts of a program register their routes).
class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Router-wide middleware: runs for the routes registered afterwards (also
  // in groups made afterwards) and for requests that match no route.
  template <class... Middleware>
  Router& Use(Middleware&&... middleware) {
    root_.Use(std::forward<Middleware>(middleware)...);
    RebuildNoRoute();
    return *this;
  }
  template <class... Middleware>
  RouterGroup Group(std::string_view relativePath, Middleware&&... middleware) const {
    return root_.Group(relativePath, std::forward<Middleware>(middleware)...);
  }
  void Handle(Method method, std::string_view path, HandlerFunc handler) {
    root_.Handle(method, path, std::move(handler));
  }
  void GET(std::string_view path, HandlerFunc handler) { root_.GET(path, std::move(handler)); }
  void POST(std::string_view path, HandlerFunc handler) { root_.POST(path, std::move(handler)); }
  void PUT(std::string_view path, HandlerFunc handler) { root_.PUT(path, std::move(handler)); }
  void PATCH(std::string_view path, HandlerFunc handler) { root_.PATCH(path, std::move(handler)); }
  void DELETE(std::string_view path, HandlerFunc handler) { root_.DELETE(path, std::move(handler)); }
  void HEAD(std::string_view path, HandlerFunc handler) { root_.HEAD(path, std::move(handler)); }
  void OPTIONS(std::string_view path, HandlerFunc handler) { root_.OPTIONS(path, std::move(handler)); }
  void Any(std::string_view path, HandlerFunc handler) { root_.Any(path, std::move(handler)); }

  // Dispatches the context's request afresh (path parameters, stored keys
  // and chain position start empty, so a handler may rewrite the target and
  // dispatch again):
  // - the chain of the matching route;
  // - else, when the path with a trailing slash added or removed matches a
  //   route of the method, a redirect there (301 for GET, 307 otherwise);
  // - else the router-wide middleware, then 404 "404 page not found"
  //   (text/plain) unless a middleware answered. A path known only for
  //   other methods is answered the same way (no 405).
  void Dispatch(Context& c) const;
  // The full path of the route a request with this method and path would
  // run ("/api/v1/devices/:id"), without running it; nullopt when none
  // matches (redirects and the no-route chain do not count).
  std::optional<std::string> MatchRoute(Method method, std::string_view path) const;
  // Every registered method and path, in registration order.
  std::vector<RouteInfo> Routes() const;

 private:
  friend class RouterGroup;
  struct Impl;
  void AddRoute(Method method, std::string path, HandlersChain chain);
  void RebuildNoRoute();

  std::unique_ptr<Impl> impl_;
  RouterGroup root_;
};

}  // namespace common::http
