// Forward authentication: a GET to the check's upstream before a request is
// passed on; a 2xx lets it through, anything else goes back to the client.

#include "common/front/io.hpp"
#include "common/front/serving.hpp"
#include "common/front/transport.hpp"

namespace common::front::detail {

// Keep means the upstream answered, for a pass and a refusal alike; the caller tells them apart by
// denied, which is filled for a status outside 200 to 299. copies is filled on a pass, with
// nullopt for a field the answer lacks. The second round is for a kept connection that turns out
// to be dead.
awaitable<Serving::Outcome> Serving::Check(const ForwardAuth& auth, const RequestInfo& info, CheckCopies& copies,
                                           std::optional<http::response<http::string_body>>& denied) {
  http::request<http::empty_body> sub;
  static_cast<http::fields&>(sub) = CheckFields(ex_.Head(), info, auth.set);
  SetProof(sub, o_.proofField, o_.proofValue);
  sub.method(http::verb::get);
  sub.target(auth.uri);
  sub.version(11);
  sub.keep_alive(true);
  for (int attempt = 0; attempt < 2; ++attempt) {
    UpstreamPtr conn = co_await w_.Acquire(auth.upstream);
    if (!conn) co_return Outcome::UpstreamDown;
    if (ex_.abandoned) {
      // The client gave up while the connection was being made: the
      // upstream hears nothing of it.
      w_.Release(auth.upstream, std::move(conn));
      co_return Outcome::Close;
    }
    http::response_parser<http::string_body> answer;
    answer.header_limit(o_.headerLimit);
    answer.body_limit(o_.checkAnswerLimit);
    // Points at the connection just while Ask runs; cleared before conn is released or destroyed,
    // so no pointer to it is left behind.
    ex_.upstream = conn.get();
    Outcome outcome = co_await Ask(*conn, sub, answer);
    ex_.upstream = nullptr;
    if (outcome == Outcome::Stale && !ex_.abandoned) continue;
    if (outcome != Outcome::Keep) co_return outcome;
    auto& res = answer.get();
    // The answer is held by the parser, so the connection may go back before res is read.
    if (answer.keep_alive()) w_.Release(auth.upstream, std::move(conn));
    if (res.result_int() >= 200 && res.result_int() < 300) {
      for (const auto& name : auth.copy) {
        auto found = res.find(name);
        copies.emplace_back(name, found == res.end() ? std::nullopt : std::optional<std::string>(found->value()));
      }
    } else {
      denied.emplace(std::move(res));
    }
    co_return Outcome::Keep;
  }
  co_return Outcome::UpstreamDown;
}

// Sends the check and reads its answer. Stale means that a reused connection failed on writing or
// before the first byte of an answer, as when the upstream had closed it while idle, so the caller
// may ask again. A read that times out counts as slow even on a reused connection.
awaitable<Serving::Outcome> Serving::Ask(UpstreamConn& conn, http::request<http::empty_body>& sub,
                                         http::response_parser<http::string_body>& answer) {
  conn.Tcp().expires_after(o_.writeTimeout);
  auto [we, wn] = co_await Write(*conn.stream, sub);
  if (!we) {
    conn.Tcp().expires_after(o_.upstreamTimeout);
    auto [re, rn] = co_await Read(*conn.stream, conn.buffer, answer);
    if (!re) co_return Outcome::Keep;
    if (re == beast::error::timeout) co_return Outcome::UpstreamSlow;
    if (conn.reused && !answer.got_some()) co_return Outcome::Stale;
    s_.Log("authentication check: " + re.message());
    co_return Outcome::UpstreamDown;
  }
  if (conn.reused) co_return Outcome::Stale;
  co_return Outcome::UpstreamDown;
}

}  // namespace common::front::detail
