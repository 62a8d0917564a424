// The one unit that instantiates Beast's HTTP reads and the stream's own
// read for the front server's stream (see io.hpp).
#include <boost/beast/http/read.hpp>

#include "common/front/io.hpp"
#include "common/front/transport.hpp"

namespace common::front::detail {

// Starts reads on the front server's Transport, either of raw bytes or through a Beast parser;
// with kTuple an error comes back as a value in the IoResult, so callers test it rather than catch
// it.
awaitable<IoResult> ReadBytes(Transport& stream, net::mutable_buffer room) {
  return stream.async_read_some(room, kTuple);
}

awaitable<IoResult> ReadSome(Transport& stream, beast::flat_buffer& buffer,
                             http::request_parser<http::buffer_body>& parser) {
  // Bytes received beyond what the parser took stay in the buffer, so the next read must get the
  // same one.
  return http::async_read_some(stream, buffer, parser, kTuple);
}

awaitable<IoResult> ReadSome(Transport& stream, beast::flat_buffer& buffer,
                             http::response_parser<http::buffer_body>& parser) {
  return http::async_read_some(stream, buffer, parser, kTuple);
}

awaitable<IoResult> ReadHeader(Transport& stream, beast::flat_buffer& buffer,
                               http::response_parser<http::buffer_body>& parser) {
  // Ends with the head; body bytes that came along wait in the buffer for ReadSome.
  return http::async_read_header(stream, buffer, parser, kTuple);
}

awaitable<IoResult> Read(Transport& stream, beast::flat_buffer& buffer,
                         http::response_parser<http::string_body>& parser) {
  return http::async_read(stream, buffer, parser, kTuple);
}

}  // namespace common::front::detail
