// The one unit that instantiates Beast's HTTP writes of requests and Asio's
// composed write of bytes on the front server's stream (see io.hpp).
#include <boost/asio/write.hpp>
#include <boost/beast/http/write.hpp>

#include "common/front/io.hpp"
#include "common/front/transport.hpp"

namespace common::front::detail {

awaitable<IoResult> WriteBytes(Transport& stream, net::const_buffer bytes) {
  return net::async_write(stream, bytes, kTuple);
}

awaitable<IoResult> Write(Transport& stream, const http::request<http::empty_body>& message) {
  return http::async_write(stream, message, kTuple);
}

awaitable<IoResult> Write(Transport& stream, http::request_serializer<http::buffer_body>& serializer) {
  return http::async_write(stream, serializer, kTuple);
}

awaitable<IoResult> WriteHeader(Transport& stream, http::request_serializer<http::buffer_body>& serializer) {
  return http::async_write_header(stream, serializer, kTuple);
}

}  // namespace common::front::detail
