#pragma once

// HTTP/2 on a client connection whose TLS handshake chose "h2" by ALPN:
// one nghttp2 server session, each request stream served as an Exchange by
// the shared serving logic. Private to the front server.

#include <string_view>

#include "common/front/worker.hpp"

namespace common::front::detail {

class Transport;

// Serves the connection until it ends: the client closes it, breaks the
// protocol, floods it with frames that make no progress, or leaves it idle.
// Returns once the streams' work is over.
awaitable<void> ServeH2(Worker& worker, Transport& stream, std::string_view peer);

}  // namespace common::front::detail
