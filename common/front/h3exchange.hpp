#pragma once

// A request on an HTTP/3 stream as the serving logic sees it (exchange.hpp).
// Private to the front server.

#include <boost/asio/awaitable.hpp>
#include <memory>

namespace common::front::detail {

struct Worker;
class H3Stream;

// Serves one HTTP/3 request with the front server's serving logic, on the
// thread of `worker`.
boost::asio::awaitable<void> ServeHttp3(Worker& worker, std::shared_ptr<H3Stream> stream);

}  // namespace common::front::detail
