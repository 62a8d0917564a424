#pragma once

// The front server's reads and writes on a Transport, each compiled once
// (io_read.cpp, io_write_response.cpp, io_write_request.cpp). Beast's HTTP
// operations and Asio's composed writes are large templates, instantiated
// anew (with their coroutine glue) by every unit that calls them: the units
// that serve requests call these functions instead, and need neither
// Beast's read and write headers nor their instantiations. Each function
// only starts the operation and hands back its awaitable, as the direct
// call would.

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <tuple>

#include "common/front/worker.hpp"

namespace common::front::detail {

namespace http = boost::beast::http;

class Transport;

// The error and the bytes moved, as the operations end with kTuple.
using IoResult = std::tuple<beast::error_code, std::size_t>;

// Some bytes into `room`, as they come.
awaitable<IoResult> ReadBytes(Transport& stream, net::mutable_buffer room);
// All of `bytes`.
awaitable<IoResult> WriteBytes(Transport& stream, net::const_buffer bytes);

// Beast's http::async_read_some, async_read_header and async_read.
awaitable<IoResult> ReadSome(Transport& stream, beast::flat_buffer& buffer,
                             http::request_parser<http::buffer_body>& parser);
awaitable<IoResult> ReadSome(Transport& stream, beast::flat_buffer& buffer,
                             http::response_parser<http::buffer_body>& parser);
awaitable<IoResult> ReadHeader(Transport& stream, beast::flat_buffer& buffer,
                               http::response_parser<http::buffer_body>& parser);
awaitable<IoResult> Read(Transport& stream, beast::flat_buffer& buffer,
                         http::response_parser<http::string_body>& parser);

// Beast's http::async_write and async_write_header.
awaitable<IoResult> Write(Transport& stream, http::response<http::buffer_body>& message);
awaitable<IoResult> Write(Transport& stream, const http::response<http::string_body>& message);
awaitable<IoResult> Write(Transport& stream, const http::response<http::empty_body>& message);
awaitable<IoResult> Write(Transport& stream, const http::request<http::empty_body>& message);
awaitable<IoResult> Write(Transport& stream, http::response_serializer<http::buffer_body>& serializer);
awaitable<IoResult> Write(Transport& stream, http::request_serializer<http::buffer_body>& serializer);
awaitable<IoResult> WriteHeader(Transport& stream, http::response_serializer<http::buffer_body>& serializer);
awaitable<IoResult> WriteHeader(Transport& stream, http::request_serializer<http::buffer_body>& serializer);

}  // namespace common::front::detail
