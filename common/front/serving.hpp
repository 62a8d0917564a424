#pragma once

// The serving logic of one request on an Exchange (serve.hpp), split over
// several translation units by idea: serve.cpp (the route and the server's
// own answers), files.cpp, auth.cpp and proxy.cpp. Private to the front
// server; heavy on Beast.

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/front/exchange.hpp"
#include "common/front/head.hpp"
#include "common/front/serve.hpp"
#include "common/front/worker.hpp"

namespace common::front::detail {

namespace http = boost::beast::http;

// A copied answer field of a passed check: its name and value, or nothing
// when the check's answer lacked it (the client's own field goes too).
using CheckCopies = std::vector<std::pair<std::string, std::optional<std::string>>>;

class Serving {
 public:
  Serving(Worker& worker, Exchange& ex) : w_(worker), s_(worker.shared), o_(worker.shared.options), ex_(ex) {}
  ~Serving();
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;

  awaitable<bool> Run();

 private:
  // Keep: the answer went out as it should. Close: the exchange has to
  // end. Stale, UpstreamDown and UpstreamSlow: the client has been told
  // nothing yet. ClientSlow: the request body came too slowly, nothing
  // answered yet.
  enum class Outcome { Keep, Close, Stale, UpstreamDown, UpstreamSlow, ClientSlow };

  // Room for one piece of a body on its way through, taken from the
  // thread's spares when first needed.
  std::span<char> Room();

  // serve.cpp
  awaitable<bool> SendText(http::status status);
  // An upstream's answer passed on whole.
  awaitable<bool> SendAnswer(http::response<http::string_body>& res);

  // files.cpp
  awaitable<bool> ServeFile(const std::string& path, const Files& files);

  // auth.cpp: Keep when the check answered (`denied` holds a refusal).
  awaitable<Outcome> Check(const ForwardAuth& auth, const RequestInfo& info, CheckCopies& copies,
                           std::optional<http::response<http::string_body>>& denied);
  awaitable<Outcome> Ask(UpstreamConn& conn, http::request<http::empty_body>& sub,
                         http::response_parser<http::string_body>& answer);

  // proxy.cpp
  awaitable<bool> Forward(const Proxy& proxy, const RequestInfo& info, const CheckCopies& copies);
  awaitable<Outcome> Pass(UpstreamConn& conn, http::request<http::buffer_body>& req, bool expects, bool upgrade,
                          bool& upstreamKeep);

  Worker& w_;
  const Shared& s_;
  const ServerOptions& o_;
  Exchange& ex_;
  std::unique_ptr<char[]> room_;
};

}  // namespace common::front::detail
