#pragma once

// The connection a handler takes over with Context::Hijack (WebSocket and
// other upgraded protocols). Includes Boost.Beast: only code that works on
// the raw connection needs it.

#include <boost/beast/core/tcp_stream.hpp>
#include <string>

#include "common/http/request.hpp"

namespace common::http {

struct Hijacked {
  // The request that asked for the take-over, with its headers.
  Request request;
  // The connection, with no time-out set. Its executor is the connection's
  // strand on the server's io_context: the server's threads run it, and the
  // server's Stop ends its pending operations at the latest after the stop
  // time-out.
  boost::beast::tcp_stream stream;
  // Bytes the client sent after the request that the server already read.
  std::string buffered;
};

}  // namespace common::http
