#pragma once

#include <algorithm>
#include <chrono>
#include <optional>
#include <stop_token>

#include "lwm2m-server/internal/app/db/db.hpp"

// Middlewares that hand a router's handlers the database handles through the
// request's context rather than through globals.
namespace lwm2m::db {

// A request's context as it passes down a router: its deadline, a
// cancellation that comes when its handling ends, and the handles put in.
struct Context {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  std::stop_token done;
  ReadWrite* rwdb = nullptr;  // "rwdb"
  ReadOnly* rodb = nullptr;   // "rodb"
};

// How long a handle put in a request's context is meant for.
inline constexpr std::chrono::seconds kInjectDeadline{60};

// A context derived from another for as long as this object lives: its
// deadline no later than the parent's, cancelled with the parent and at the
// end of its own life.
class DerivedContext {
 public:
  DerivedContext(const Context& parent, std::chrono::steady_clock::duration timeout) : ctx(parent) {
    ctx.deadline = std::min(parent.deadline, std::chrono::steady_clock::now() + timeout);
    ctx.done = source_.get_token();
    link_.emplace(parent.done, Cancel{source_});
  }
  ~DerivedContext() { source_.request_stop(); }
  DerivedContext(const DerivedContext&) = delete;
  DerivedContext& operator=(const DerivedContext&) = delete;

  Context ctx;

 private:
  struct Cancel {
    std::stop_source source;
    void operator()() const { std::stop_source(source).request_stop(); }
  };
  std::stop_source source_;
  std::optional<std::stop_callback<Cancel>> link_;
};

// Calls `next` with the request in a context derived from its own that holds
// the read-write handle and has a deadline of 60 s; the derived context is
// cancelled when `next` returns. `Request` is any request with a `ctx`.
template <class Request, class Next>
auto InjectDBToCtx(ReadWrite* rwdb, const Request& request, const Next& next) {
  DerivedContext derived(request.ctx, kInjectDeadline);
  derived.ctx.rwdb = rwdb;
  Request inner = request;
  inner.ctx = derived.ctx;
  return next(inner);
}

// The same with the read-only handle.
template <class Request, class Next>
auto InjectRODBToCtx(ReadOnly* rodb, const Request& request, const Next& next) {
  DerivedContext derived(request.ctx, kInjectDeadline);
  derived.ctx.rodb = rodb;
  Request inner = request;
  inner.ctx = derived.ctx;
  return next(inner);
}

}  // namespace lwm2m::db
