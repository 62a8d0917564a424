/*
 * Keeps routes in a tree of path segments and dispatches requests through it. RouterGroup puts its
 * base path and middleware in front of a handler and hands the result to Router::AddRoute, which
 * checks the path and then grows the tree. Dispatch walks the tree with Match; failing that, it
 * tries the path with its final slash toggled, then runs the no-route chain. One shared mutex
 * guards the tree: registration takes it exclusively, lookups share it, and handlers run after its
 * release, which works because routes are never removed and keep their addresses.
 */
#include "common/http/router.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <shared_mutex>
#include <stdexcept>

#include "common/http/context_access.hpp"
#include "common/http/url.hpp"

namespace common::http {

namespace {

// One registration: the full pattern and the group's middleware followed by the handler.
struct Route {
  Method method;
  std::string path;
  HandlersChain chain;
};

// One path segment of the tree. Nodes and names never move or change once
// made (children are owned through pointers), so dispatch may keep views of
// parameter names while routes are being added.
struct Node {
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> statics;  // sorted by segment
  std::unique_ptr<Node> param;
  // The name sits on the parent, which has at most one parameter child, so routes that share this
  // position must agree on the name.
  std::string paramName;
  std::unique_ptr<Node> catchAll;
  std::string catchAllName;
  // Indexed by Method; null where the path ends here for other methods only, or is just a prefix
  // of longer routes.
  std::array<const Route*, kMethodCount> routes{};

  // Binary search, so statics must stay sorted. Comparing against a view avoids building a string
  // for each lookup.
  Node* Static(std::string_view segment) const {
    auto it = std::lower_bound(statics.begin(), statics.end(), segment,
                               [](const auto& entry, std::string_view s) { return entry.first < s; });
    return it != statics.end() && it->first == segment ? it->second.get() : nullptr;
  }
};

std::invalid_argument Invalid(std::string_view what, std::string_view path) {
  return std::invalid_argument(std::string(what) + " in path '" + std::string(path) + "'");
}

// Splits the part of a path after its leading '/' into its first segment and
// the rest; `hasTail` tells whether a '/' followed.
struct Split {
  std::string_view segment;
  std::string_view tail;
  bool hasTail;
};
// "a/b" gives "a", "b", true; "a/" gives "a", "", true; "a" gives "a", "", false. hasTail is thus
// what tells "/a/" from "/a": the former has one more, empty, segment.
Split SplitSegment(std::string_view rest) {
  std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return {rest, {}, false};
  return {rest.substr(0, slash), rest.substr(slash + 1), true};
}

// `rest` is the path after a '/' that the caller consumed; the byte before
// rest.data() is that '/', which a catch-all value starts with.
const Route* Match(const Node& node, std::string_view rest, std::size_t method,
                   std::vector<PathParam>& params) {
  // Tries static, then parameter, then catch-all, and backs up when a branch fails deeper down.
  // With "/users/new" and "/users/:id/edit", the path "/users/new/edit" first enters "new", finds
  // no "edit" there, and then matches with id = "new".
  auto [segment, tail, hasTail] = SplitSegment(rest);
  if (const Node* child = node.Static(segment)) {
    if (!hasTail) {
      if (child->routes[method]) return child->routes[method];
    } else if (const Route* route = Match(*child, tail, method, params)) {
      return route;
    }
  }
  // A parameter never matches an empty segment, so "/users/" doesn't reach "/users/:id".
  if (node.param && !segment.empty()) {
    params.push_back({node.paramName, segment});
    if (!hasTail) {
      if (node.param->routes[method]) return node.param->routes[method];
    } else if (const Route* route = Match(*node.param, tail, method, params)) {
      return route;
    }
    // Undoes the push above, so that a failed branch leaves no parameter behind for the next one.
    params.pop_back();
  }
  if (node.catchAll && node.catchAll->routes[method]) {
    params.push_back({node.catchAllName, std::string_view(rest.data() - 1, rest.size() + 1)});
    return node.catchAll->routes[method];
  }
  return nullptr;
}

// Works on the target as received where it can, so escapes survive: "/a%20b?x=1" with a slash
// added becomes "/a%20b/?x=1".
std::string RedirectLocation(const Request& request, bool addSlash) {
  std::string_view target = request.target();
  std::string_view rawPath =
      !target.empty() && target[0] == '/' ? target.substr(0, target.find('?')) : request.path();
  std::string location(rawPath);
  if (addSlash) {
    location.push_back('/');
  } else {
    location.pop_back();
  }
  // "//host/..." or "/\host/..." would send browsers to another host.
  std::size_t lead = location.find_first_not_of("/\\");
  // Any run of leading slashes and backslashes shrinks to one slash, so "//host/a/" becomes
  // "/host/a/"; a location of nothing else becomes "/".
  location.replace(0, lead == std::string::npos ? location.size() : lead, "/");
  if (!request.rawQuery().empty()) {
    location.push_back('?');
    location.append(request.rawQuery());
  }
  return location;
}

}  // namespace

struct Router::Impl {
  mutable std::shared_mutex mutex;  // guards everything below
  Node root;
  std::deque<Route> routes;  // registration order; stable addresses
  // Starts as an empty chain instead of null. Shared ownership lets a running request keep its
  // chain while a new one is installed.
  std::shared_ptr<const HandlersChain> noRoute = std::make_shared<HandlersChain>();
};

Router::Router() : impl_(std::make_unique<Impl>()), root_(this, "/") {}
// Defined here because destroying Impl needs its full definition.
Router::~Router() = default;

RouterGroup RouterGroup::MakeGroup(std::string_view relativePath) const {
  RouterGroup group(router_, JoinPaths(base_, relativePath));
  // The new group starts from the middleware present now; what the parent gains later doesn't
  // reach it.
  group.middleware_ = middleware_;
  return group;
}

void RouterGroup::Handle(Method method, std::string_view relativePath, HandlerFunc handler) {
  if (method == Method::Unknown) throw std::invalid_argument("unknown method");
  if (middleware_.size() + 1 > kMaxHandlers) throw std::length_error("too many handlers");
  // Extends a copy, so the group's own middleware doesn't pick up the handler. The route's chain
  // is fixed from here on, and middleware added later affects only later routes.
  HandlersChain chain = middleware_;
  chain.push_back(std::move(handler));
  router_->AddRoute(method, JoinPaths(base_, relativePath), std::move(chain));
}

void RouterGroup::GET(std::string_view p, HandlerFunc h) { Handle(Method::Get, p, std::move(h)); }
void RouterGroup::POST(std::string_view p, HandlerFunc h) { Handle(Method::Post, p, std::move(h)); }
void RouterGroup::PUT(std::string_view p, HandlerFunc h) { Handle(Method::Put, p, std::move(h)); }
void RouterGroup::PATCH(std::string_view p, HandlerFunc h) { Handle(Method::Patch, p, std::move(h)); }
void RouterGroup::DELETE(std::string_view p, HandlerFunc h) { Handle(Method::Delete, p, std::move(h)); }
void RouterGroup::HEAD(std::string_view p, HandlerFunc h) { Handle(Method::Head, p, std::move(h)); }
void RouterGroup::OPTIONS(std::string_view p, HandlerFunc h) { Handle(Method::Options, p, std::move(h)); }

void RouterGroup::Any(std::string_view p, HandlerFunc h) {
  for (Method m : {Method::Get, Method::Post, Method::Put, Method::Patch, Method::Head, Method::Options,
                   Method::Delete, Method::Connect, Method::Trace}) {
    // The handler is needed again for the next method, so it is passed by copy and not moved.
    Handle(m, p, h);
  }
}

// Adds a route in three steps: check the syntax, look for conflicts, then build. The first two
// throw with the tree unchanged.
void Router::AddRoute(Method method, std::string path, HandlersChain chain) {
  if (path.empty() || path[0] != '/') throw Invalid("path must begin with '/'", path);

  // Validate the whole path before touching the tree, so that a refused
  // route leaves no half-built branch behind.
  struct Segment {
    std::string_view text;
    char kind;  // 's'tatic, ':' parameter, '*' catch-all
  };
  std::vector<Segment> segments;
  std::string_view rest = std::string_view(path).substr(1);
  while (true) {
    auto [segment, tail, hasTail] = SplitSegment(rest);
    // Only a segment's first character makes it a wildcard: "a:b" is plain static text.
    char kind = !segment.empty() && (segment[0] == ':' || segment[0] == '*') ? segment[0] : 's';
    if (kind != 's') {
      std::string_view name = segment.substr(1);
      if (name.empty()) throw Invalid("wildcards must be named with a non-empty name", path);
      if (name.find_first_of(":*") != std::string_view::npos)
        throw Invalid("only one wildcard per segment", path);
      if (kind == '*' && hasTail)
        throw Invalid("catch-all routes are only allowed at the end of the path", path);
    }
    segments.push_back({segment, kind});
    if (!hasTail) break;
    rest = tail;
  }

  // Held from the conflict check to the end, so that no other registration can slip in between and
  // make the check stale.
  std::unique_lock lock(impl_->mutex);
  // First pass: find conflicts without changing anything.
  const Node* probe = &impl_->root;
  for (const auto& s : segments) {
    // From here on the path leads into branches that don't exist yet, so nothing further can
    // conflict.
    if (probe == nullptr) break;
    if (s.kind == ':') {
      if (probe->param && probe->paramName != s.text.substr(1)) {
        throw Invalid("'" + std::string(s.text) + "' conflicts with the wildcard ':" + probe->paramName + "'",
                      path);
      }
      probe = probe->param.get();
    } else if (s.kind == '*') {
      if (probe->catchAll && probe->catchAllName != s.text.substr(1)) {
        throw Invalid(
            "'" + std::string(s.text) + "' conflicts with the catch-all '*" + probe->catchAllName + "'",
            path);
      }
      probe = probe->catchAll.get();
    } else {
      probe = probe->Static(s.text);
    }
  }
  // The same path may be registered once for each method; only a repeated pair is refused.
  if (probe != nullptr && probe->routes[static_cast<std::size_t>(method)] != nullptr) {
    throw std::invalid_argument("handlers are already registered for path '" + path + "'");
  }

  Node* node = &impl_->root;
  for (const auto& s : segments) {
    if (s.kind == ':') {
      if (!node->param) {
        node->param = std::make_unique<Node>();
        node->paramName = std::string(s.text.substr(1));
      }
      node = node->param.get();
    } else if (s.kind == '*') {
      if (!node->catchAll) {
        node->catchAll = std::make_unique<Node>();
        node->catchAllName = std::string(s.text.substr(1));
      }
      node = node->catchAll.get();
    } else {
      Node* child = node->Static(s.text);
      if (child == nullptr) {
        // Inserts at the sorted position, which Static relies on. The vector may shift its
        // entries, but the nodes themselves stay where they are on the heap.
        auto at = std::lower_bound(node->statics.begin(), node->statics.end(), s.text,
                                   [](const auto& entry, std::string_view t) { return entry.first < t; });
        at = node->statics.emplace(at, std::string(s.text), std::make_unique<Node>());
        child = at->second.get();
      }
      node = child;
    }
  }
  // The segments are views into path, so it can be moved only now that they are no longer needed.
  // The deque keeps earlier routes in place as it grows, and the pointers in the nodes depend on
  // that.
  impl_->routes.push_back(Route{method, std::move(path), std::move(chain)});
  node->routes[static_cast<std::size_t>(method)] = &impl_->routes.back();
}

void Router::RebuildNoRoute() {
  // Built before taking the lock, so that dispatches wait only for the pointer swap.
  auto chain = std::make_shared<const HandlersChain>(root_.middleware_);
  std::unique_lock lock(impl_->mutex);
  impl_->noRoute = std::move(chain);
}

void Router::Dispatch(Context& c) const {
  using Access = detail::ContextAccess;
  const Request& request = c.request();
  std::vector<PathParam>& params = Access::params(c);
  params.clear();
  // A dispatch from within a handler starts afresh; the first one keeps what
  // the server's head check stored (the caller's identity).
  if (Access::InChain(c)) Access::ClearKeys(c);

  const Route* route = nullptr;
  std::shared_ptr<const HandlersChain> noRoute;
  std::string location;
  {
    // Covers the lookup only. Handlers run outside it, so a slow one doesn't hold up registration.
    std::shared_lock lock(impl_->mutex);
    std::string_view path = request.path();
    auto method = static_cast<std::size_t>(request.method());
    if (method < kMethodCount && !path.empty() && path[0] == '/') {
      route = Match(impl_->root, path.substr(1), method, params);
      // The size check keeps "/" from being shortened to an empty path.
      if (route == nullptr && path.size() > 1 && request.method() != Method::Connect) {
        bool addSlash = path.back() != '/';
        std::string other(path);
        if (addSlash) {
          other.push_back('/');
        } else {
          other.pop_back();
        }
        // These parameters would point into the local string, so they are collected apart and
        // dropped; only whether a route exists matters.
        std::vector<PathParam> ignored;
        if (Match(impl_->root, std::string_view(other).substr(1), method, ignored) != nullptr) {
          location = RedirectLocation(request, addSlash);
        }
      }
      if (route == nullptr) params.clear();
    }
    if (route == nullptr && location.empty()) noRoute = impl_->noRoute;
  }

  if (route != nullptr) {
    Access::Run(c, &route->chain);
  } else if (!location.empty()) {
    // Clients may turn a redirected POST into a GET on 301; 307 makes them repeat the method and
    // body.
    c.Redirect(request.method() == Method::Get ? 301 : 307, location);
  } else {
    // Set before the chain runs, so that its handlers see 404 and may change it.
    c.Status(404);
    Access::Run(c, noRoute.get());
    // If no handler wrote anything, an unchanged 404 gets the default text, while another status
    // goes out with headers only.
    if (!c.Written()) {
      if (c.ResponseStatus() == 404) {
        c.Data(404, "text/plain", "404 page not found");
      } else {
        c.WriteHeaderNow();
      }
    }
  }
}

// Returns the pattern, not the path: "/users/7" gives "/users/:id". It tries no slash variant, so
// a path that Dispatch would redirect yields nullopt.
std::optional<std::string> Router::MatchRoute(Method method, std::string_view path) const {
  auto index = static_cast<std::size_t>(method);
  if (index >= kMethodCount || path.empty() || path[0] != '/') return std::nullopt;
  std::vector<PathParam> params;
  std::shared_lock lock(impl_->mutex);
  const Route* route = Match(impl_->root, path.substr(1), index, params);
  if (route == nullptr) return std::nullopt;
  return route->path;
}

// Lists routes in registration order, as copies that stay valid after the lock is gone.
std::vector<RouteInfo> Router::Routes() const {
  std::shared_lock lock(impl_->mutex);
  std::vector<RouteInfo> out;
  out.reserve(impl_->routes.size());
  for (const auto& r : impl_->routes) out.push_back({std::string(MethodName(r.method)), r.path});
  return out;
}

}  // namespace common::http
