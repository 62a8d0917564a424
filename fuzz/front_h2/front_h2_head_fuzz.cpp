// An HTTP/2 header list, as the HPACK decoder would hand it over field by
// field, through its mapping onto the request head that goes to an HTTP/1.1
// upstream. Input: one field a line, name and value split at the first tab.
// What is mapped must make an HTTP/1.1 head that parses back to the same
// request, and carry nothing of HTTP/1.1's connection.
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/front/h2_head.hpp"

namespace {

namespace http = boost::beast::http;
using namespace common::front;

constexpr std::size_t kLimit = 4096;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<H2Field> fields;
  std::size_t listSize = 0;
  while (!input.empty()) {
    std::size_t end = input.find('\n');
    std::string_view line = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    std::size_t tab = line.find('\t');
    H2Field f{line.substr(0, tab), tab == std::string_view::npos ? std::string_view() : line.substr(tab + 1)};
    listSize += f.name.size() + f.value.size() + kH2FieldOverhead;
    fields.push_back(f);
  }
  auto mapped = MapH2Head(fields, kLimit);
  if (!mapped) {
    if ((mapped.error() == H2HeadError::TooLarge) != (listSize > kLimit)) std::abort();
    return 0;
  }
  if (listSize > kLimit) std::abort();
  const auto& head = mapped->head;
  for (auto f : {http::field::connection, http::field::keep_alive, http::field::proxy_connection,
                 http::field::transfer_encoding, http::field::upgrade, http::field::te}) {
    if (head.count(f) != 0) std::abort();
  }
  if (head.count(http::field::cookie) > 1 || head.count(http::field::host) > 1) std::abort();
  for (const auto& f : head) {
    if (!f.name_string().empty() && f.name_string().front() == ':') std::abort();
  }
  // The head as the upstream reads it.
  std::string text = std::string(head.method_string()) + " " + std::string(head.target()) + " HTTP/1.1\r\n";
  std::size_t count = 0;
  for (const auto& f : head) {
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
  return 0;
}
