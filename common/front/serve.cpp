// The request's route, and the answers the front server gives itself.
#include "common/front/serve.hpp"

#include <boost/beast/core/string.hpp>

#include "common/front/serving.hpp"

namespace common::front::detail {

void SetFixed(const Shared& shared, http::fields& fields, bool overTcp) {
  for (const auto& [name, value] : shared.config.headers) fields.set(name, value);
  if (overTcp && !shared.altSvc.empty()) fields.set(http::field::alt_svc, shared.altSvc);
}

awaitable<bool> Serve(Worker& worker, Exchange& ex) {
  Serving serving(worker, ex);
  co_return co_await serving.Run();
}

Serving::~Serving() {
  if (room_) w_.GiveRoom(std::move(room_));
}

std::span<char> Serving::Room() {
  if (!room_) room_ = w_.TakeRoom();
  return {room_.get(), kRelayChunk};
}

awaitable<bool> Serving::Run() {
  if (ex_.abandoned) co_return false;
  auto& req = ex_.Head();
  auto path = RoutePath(req.target());
  if (!path) {
    ex_.CloseAfter();
    co_await SendText(http::status::bad_request);
    co_return false;
  }
  const Route* route = MatchRoute(s_.config.routes, *path);
  // The upstream gets the target as it came, and may read it otherwise
  // (not decode it, or not resolve its dot segments): a request whose route
  // depends on how its path is read is refused, so that no upstream path
  // passes under a route that the cleaned path alone chose.
  std::string_view target = req.target();
  if (MatchRoute(s_.config.routes, target.substr(0, target.find('?'))) != route) {
    ex_.CloseAfter();
    co_await SendText(http::status::bad_request);
    co_return false;
  }
  if (route == nullptr) {
    if (!co_await ex_.Discard()) ex_.CloseAfter();
    co_return co_await SendText(http::status::not_found);
  }
  if (route->files) {
    if (!co_await ex_.Discard()) ex_.CloseAfter();
    co_return co_await ServeFile(*path, *route->files);
  }

  std::string host(HostWithoutPort(req[http::field::host]));
  RequestInfo info{ex_.Peer(), req.method_string(), req.target(), host, ex_.Scheme()};
  CheckCopies copies;
  if (route->auth) {
    std::optional<http::response<http::string_body>> denied;
    auto verdict = co_await Check(*route->auth, info, copies, denied);
    if (verdict != Outcome::Keep) {
      ex_.CloseAfter();
      co_await SendText(verdict == Outcome::UpstreamSlow ? http::status::gateway_timeout : http::status::bad_gateway);
      co_return false;
    }
    if (denied) {
      // Turned away: the client's body is of no use, and a client waiting
      // for "100 Continue" sends none.
      if (beast::iequals(req[http::field::expect], "100-continue") || !co_await ex_.Discard()) ex_.CloseAfter();
      co_return co_await SendAnswer(*denied);
    }
  }
  co_return co_await Forward(*route->proxy, info, copies);
}

awaitable<bool> Serving::SendText(http::status status) {
  http::response_header<> res;
  res.result(status);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  std::string body = std::to_string(static_cast<unsigned>(status)) + " " + std::string(http::obsolete_reason(status));
  co_return co_await ex_.WriteAnswer(res, body);
}

awaitable<bool> Serving::SendAnswer(http::response<http::string_body>& res) {
  StripHopByHop(res);
  res.erase(http::field::content_length);
  co_return co_await ex_.WriteAnswer(res.base(), res.body());
}

}  // namespace common::front::detail
