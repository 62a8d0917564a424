/*
 * Turns the events of Beast's parser into calls on a Request: request line first, then fields, end
 * of header and body bytes. The body goes to the spool file if the Request has adopted a
 * descriptor by then, and otherwise into its string. ParseRequest drives the same parser over a
 * buffer that holds the whole request.
 */
#include "common/http/request_parser.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/system/errc.hpp>
#include <cerrno>

namespace common::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

void RequestParser::on_request_impl(bhttp::verb, string_view method, string_view target, int version,
                                    error_code& ec) {
  request_.SetMethod(std::string_view(method.data(), method.size()));
  request_.SetVersion(static_cast<unsigned>(version));
  // Only an error code can leave this callback, so the message from SetTarget is replaced by
  // Beast's own for a bad target.
  if (!request_.SetTarget(std::string_view(target.data(), target.size()))) ec = bhttp::error::bad_target;
}

// The base class requires this override, but a request parser has no status line to report.
void RequestParser::on_response_impl(int, string_view, int, error_code& ec) {
  ec = bhttp::error::bad_version;
}

void RequestParser::on_field_impl(bhttp::field, string_view name, string_view value, error_code&) {
  // Trailer fields of a chunked body come through here too; they must not
  // pose as header fields.
  if (headerDone_) return;
  request_.headers().Add(std::string_view(name.data(), name.size()),
                         std::string_view(value.data(), value.size()));
}

void RequestParser::on_header_impl(error_code&) { headerDone_ = true; }

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& contentLength, error_code&) {
  // The parser has checked the length against the body limit already.
  if (contentLength && request_.spooledBody().fd() < 0) {
    // Reserving once avoids regrowing the string as pieces arrive. A chunked body announces no
    // length and grows as it comes.
    request_.mutableBody().reserve(static_cast<std::size_t>(*contentLength));
  }
}

// Shared by plain and chunked bodies. Returns the number of bytes consumed, which is all of them
// unless the file write fails.
std::size_t RequestParser::Take(string_view body, error_code& ec) {
  SpooledBody& spooled = request_.spooledBody();
  if (spooled.fd() < 0) {
    request_.mutableBody().append(body.data(), body.size());
  } else if (!spooled.Append(body.data(), body.size())) {
    // ec says only "I/O error"; the exact errno, such as a full disk, is kept here for
    // spoolError().
    spoolError_ = errno != 0 ? errno : EIO;
    ec = boost::system::errc::make_error_code(boost::system::errc::io_error);
    return 0;
  }
  return body.size();
}

std::size_t RequestParser::on_body_impl(string_view body, error_code& ec) { return Take(body, ec); }

void RequestParser::on_chunk_header_impl(std::uint64_t, string_view, error_code&) {}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) {
  return Take(body, ec);
}

void RequestParser::on_finish_impl(error_code&) {}

std::expected<void, Error> ParseRequest(std::string_view wire, Request& out, std::uint32_t headerLimit,
                                        std::uint64_t bodyLimit) {
  RequestParser parser(out);
  parser.header_limit(headerLimit);
  parser.body_limit(bodyLimit);
  // Lets one put() continue from the header into the body instead of stopping between them.
  parser.eager(true);
  beast::error_code ec;
  std::size_t used = 0;
  while (!parser.is_done()) {
    if (used >= wire.size()) return std::unexpected(Error{400, "incomplete request"});
    std::size_t n = parser.put(boost::asio::buffer(wire.data() + used, wire.size() - used), ec);
    used += n;
    // Needing more input is no failure yet: the loop goes round again with the unread bytes. With
    // a Content-Length of 10 and only "abc", the three bytes are taken and the next turn finds the
    // wire used up, which gives 400.
    if (ec == bhttp::error::need_more) ec = {};
    if (ec == bhttp::error::header_limit) return std::unexpected(Error{431, ec.message()});
    if (ec == bhttp::error::body_limit) return std::unexpected(Error{413, ec.message()});
    if (ec) return std::unexpected(Error{400, ec.message()});
    // Nothing taken: the rest cannot complete the message.
    if (n == 0) return std::unexpected(Error{400, "incomplete request"});
  }
  // Bytes after the complete message are left unread and cause no error.
  return {};
}

}  // namespace common::http
