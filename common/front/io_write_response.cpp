// The one unit that instantiates Beast's HTTP writes of answers on the
// front server's stream (see io.hpp).
#include <boost/asio/write.hpp>
#include <boost/beast/http/write.hpp>

#include "common/front/io.hpp"
#include "common/front/transport.hpp"

namespace common::front::detail {

// Starts the writes of answers on the front server's Transport, either a whole message in one call
// or a serializer that keeps its position between calls.
awaitable<IoResult> Write(Transport& stream, http::response<http::buffer_body>& message) {
  // Only a reference is passed on, so the message must live until the awaitable ends.
  return http::async_write(stream, message, kTuple);
}

awaitable<IoResult> Write(Transport& stream, const http::response<http::string_body>& message) {
  return http::async_write(stream, message, kTuple);
}

awaitable<IoResult> Write(Transport& stream, const http::response<http::empty_body>& message) {
  return http::async_write(stream, message, kTuple);
}

awaitable<IoResult> Write(Transport& stream, http::response_serializer<http::buffer_body>& serializer) {
  return http::async_write(stream, serializer, kTuple);
}

awaitable<IoResult> WriteHeader(Transport& stream, http::response_serializer<http::buffer_body>& serializer) {
  // Sends the head alone; the same serializer then goes to Write for the body.
  return http::async_write_header(stream, serializer, kTuple);
}

}  // namespace common::front::detail
