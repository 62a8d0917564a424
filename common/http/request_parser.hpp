#pragma once

// The server's reader of requests from the wire: Beast's HTTP/1.1 parser
// (request line, header fields, Content-Length and chunked bodies, limits)
// filling a Request directly, without an intermediate message. Includes
// Boost.Beast; handler code never needs it.

#include <boost/beast/http/basic_parser.hpp>
#include <cstdint>
#include <expected>
#include <string_view>

#include "common/http/error.hpp"
#include "common/http/request.hpp"

namespace common::http {

class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  // `request` is cleared by the caller and must outlive the parser.
  explicit RequestParser(Request& request) : request_(request) {}

  // Set when the body could not be written to its spool file (errno value);
  // the read then fails.
  int spoolError() const { return spoolError_; }

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target, int version,
                       error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code& ec) override;
  void on_field_impl(boost::beast::http::field, string_view name, string_view value, error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& contentLength, error_code& ec) override;
  std::size_t on_body_impl(string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t size, string_view extensions, error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t remain, string_view body, error_code& ec) override;
  void on_finish_impl(error_code& ec) override;

  Request& request_;
  std::size_t Take(string_view body, error_code& ec);

  bool headerDone_ = false;
  int spoolError_ = 0;
};

// Parses one complete request from `wire` (as the server would, with its
// limits): the status an error answers (400, 413 or 431) and a message.
std::expected<void, Error> ParseRequest(std::string_view wire, Request& out, std::uint32_t headerLimit,
                                        std::uint64_t bodyLimit);

}  // namespace common::http
