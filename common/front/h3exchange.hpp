#pragma once

// A request on an HTTP/3 stream as the serving logic sees it (exchange.hpp).
// Private to the front server.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace common::front::detail {

struct Worker;
class H3Stream;
class QuicServer;

// Serves one HTTP/3 request with the front server's serving logic, on the
// thread of `worker`.
boost::asio::awaitable<void> ServeHttp3(Worker& worker, std::shared_ptr<H3Stream> stream);

// HTTP/3 on UDP `port` (the TLS listener's), with the TLS listener's
// certificate and key and the server's limits, its connections spread over
// the workers' threads; or why it cannot listen. Stop it before the
// workers go.
std::expected<std::unique_ptr<QuicServer>, std::string> StartHttp3(
    const std::vector<std::unique_ptr<Worker>>& workers, std::uint16_t port);

}  // namespace common::front::detail
