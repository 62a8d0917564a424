// What the HTTP/2 and HTTP/3 front ends hand to an HTTP/1.1 upstream must be
// an HTTP/1.1 head that parses back to the same request and carries nothing
// of HTTP/1.1's connection: shared by the fuzz targets of both mappings.
#pragma once

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace fuzz::front {

inline void CheckUpstreamHead(const boost::beast::http::request_header<>& head) {
  namespace http = boost::beast::http;
  for (auto f : {http::field::connection, http::field::keep_alive, http::field::proxy_connection,
                 http::field::transfer_encoding, http::field::upgrade, http::field::te}) {
    if (head.count(f) != 0) std::abort();
  }
  if (head.count(http::field::cookie) > 1 || head.count(http::field::host) > 1) std::abort();
  // The head as the upstream reads it.
  std::string text = std::string(head.method_string()) + " " + std::string(head.target()) + " HTTP/1.1\r\n";
  std::size_t count = 0;
  for (const auto& f : head) {
    if (!f.name_string().empty() && f.name_string().front() == ':') std::abort();
    text += std::string(f.name_string()) + ": " + std::string(f.value()) + "\r\n";
    ++count;
  }
  text += "\r\n";
  http::request_parser<http::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(text.size()));
  parser.eager(false);
  boost::beast::error_code ec;
  std::size_t used = parser.put(boost::asio::buffer(text), ec);
  if (ec || !parser.is_header_done() || used != text.size()) std::abort();
  const auto& back = parser.get();
  if (back.method_string() != head.method_string() || back.target() != head.target()) std::abort();
  std::size_t parsed = 0;
  for (auto it = back.begin(); it != back.end(); ++it) ++parsed;
  if (parsed != count) std::abort();
}

}  // namespace fuzz::front
