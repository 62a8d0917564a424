#pragma once

// What the front server does with one request, whatever protocol carried it
// (exchange.hpp): the route, then static files, or the authentication check
// and the proxying to the upstream over HTTP/1.1 with the pooled upstream
// connections of the thread, or an answer of its own (400, 404, 408, 502,
// 504). Written once; HTTP/1.1, HTTP/2 and HTTP/3 call it for each request.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>

#include "common/front/exchange.hpp"

namespace common::front::detail {

struct Shared;
struct Worker;

// Serves the request on `ex` to the end of its answer. True when it ended
// as the protocol expects, so that the connection may carry on (HTTP/1.1:
// with the next request, when the exchange allows it); false when the
// exchange must end now (HTTP/1.1: the connection closes; HTTP/2 and
// HTTP/3: the stream is reset unless its answer has ended).
boost::asio::awaitable<bool> Serve(Worker& worker, Exchange& ex);

// Sets the configuration's fixed answer fields; over TCP also Alt-Svc,
// which points clients at HTTP/3 when the server speaks it.
void SetFixed(const Shared& shared, boost::beast::http::fields& fields, bool overTcp);

}  // namespace common::front::detail
