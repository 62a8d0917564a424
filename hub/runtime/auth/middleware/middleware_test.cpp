/*
 * Tests of the checks that decide whether a request may go on, run against a real session manager
 * and a hand-moved clock. A test logs in to get a token, wraps a method, target and headers in a
 * request, and compares the status and message the check ends with against a table. Two entry
 * points are set side by side: Authenticate judges the request named in the front server's
 * headers, AuthenticateRequest judges the request it is given. The WebSocket tests share one token
 * store, where the first kind of check leaves a token live and the second spends it.
 */
#include "hub/runtime/auth/middleware/middleware.hpp"

#include <gtest/gtest.h>

#include "common/http/context.hpp"
#include "common/testing/tempdir.hpp"
#include "hub/runtime/api/context.hpp"
#include "hub/runtime/api/http_error.hpp"
#include "hub/runtime/auth/model/test_support.hpp"
#include "hub/runtime/auth/session/session.hpp"

namespace hub::auth::middleware {
namespace {

using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Only the URL map, from pattern to access word such as "ro" or "rw", varies between tests; the
// other fields are fixed fillers.
model::Permission Perm(std::map<std::string, std::string> urls) {
  return model::Permission{"P", "p", "", urls};
}

// A request as the API server hands it to a handler.
struct Request {
  // The target is checked with EXPECT because gtest's ASSERT macros return from the function and
  // cannot be used in a constructor. A target that fails to parse is reported by name and the test
  // runs on.
  Request(std::string_view method, std::string_view target, const Headers& headers = {}) {
    raw.request().SetMethod(method);
    EXPECT_TRUE(raw.request().SetTarget(target).has_value()) << target;
    for (const auto& [n, v] : headers) raw.request().headers().Add(n, v);
  }
  // Must stay declared before c: members are initialised in declaration order and c is built from
  // raw. The constructor body fills in the method, target and headers only after that, so the
  // tests rely on c seeing later changes to raw.
  common::http::Context raw;
  api::Context c{raw};
};

// The status and message an authentication step ended the request with; 0 when it passed.
template <typename F>
std::pair<int, std::string> Outcome(F&& step) {
  // Only HttpError becomes a result. Any other exception passes through and fails the test, so an
  // unexpected error cannot be mistaken for a refusal.
  try {
    step();
  } catch (const api::HttpError& e) {
    return {e.Status(), e.Error()};
  }
  return {0, ""};
}

class MiddlewareTest : public ::testing::Test {
 protected:
  // Each test starts with its own sessions file in a fresh directory, so session ids can be
  // predicted: the first login of a test gets 1, the second 2. The session manager has a separate
  // logger, which keeps log_ for what goes through SetLogger.
  void SetUp() override {
    log_ = std::make_shared<testing::CaptureLogger>();
    SetLogger(log_);
    sm_ = std::make_unique<session::SessionManager>(
        std::make_shared<session::Settings>(session::SessionConf{1440, 1024, 32, 5}, dir_ / "sessions.json"),
        clock_, std::make_shared<testing::CaptureLogger>());
  }
  // The logger is set outside the fixture and would otherwise carry over into the next test.
  void TearDown() override { SetLogger(nullptr); }

  // Opens a new session on each call and returns its token. The default uid 7 gives the name
  // "user7", which several tests expect back from the context. A failed creation makes value()
  // throw, which fails the test at once.
  std::string Login(std::vector<model::Permission> perms, int64_t uid = 7) {
    return sm_->CreateSession(uid, "user" + std::to_string(uid), std::move(perms), "192.0.2.1", std::nullopt)
        .value();
  }

  // Declared first and so destroyed last, after the session manager that was given a path inside
  // it.
  common::testing::TempDir dir_;
  // Shared by the session manager and the WebSocket token stores, so one Advance moves the time
  // for both.
  std::shared_ptr<schedule::ManualClock> clock_ = std::make_shared<schedule::ManualClock>();
  std::shared_ptr<testing::CaptureLogger> log_;
  std::unique_ptr<session::SessionManager> sm_;
};

// The Authorization header is tried first and the cookie after it. X-Scheme picks the cookie by
// exact match: "https" selects authorization-https, while "http", "HTTPS" or no header at all
// selects authorization-http. The other scheme's cookie is never a substitute.
TEST_F(MiddlewareTest, TokenExtraction) {
  struct Case {
    std::string name;
    Headers headers;
    std::optional<std::string> want;
  };
  // In a cookie the space after Bearer arrives encoded, and both "+" and "%20" must be read as
  // one. An empty rest, as in "Bearer+", counts as no token.
  const Case cases[] = {
      {"bearer header", {{"Authorization", "Bearer abc.def.ghi"}}, "abc.def.ghi"},
      {"everything after the first space", {{"Authorization", "Bearer a b"}}, "a b"},
      {"header without a space falls to the cookie",
       {{"Authorization", "Bearer"}, {"Cookie", "authorization-http=Bearer+tok"}},
       "tok"},
      {"lower-case scheme is no bearer header", {{"Authorization", "bearer abc"}}, std::nullopt},
      {"short header", {{"Authorization", "Beare"}}, std::nullopt},
      {"http cookie", {{"Cookie", "authorization-http=Bearer%20tok"}}, "tok"},
      {"https cookie for https",
       {{"X-Scheme", "https"}, {"Cookie", "authorization-https=Bearer+tok"}},
       "tok"},
      {"https reads only its own cookie",
       {{"X-Scheme", "https"}, {"Cookie", "authorization-http=Bearer+tok"}},
       std::nullopt},
      {"http reads only its own cookie",
       {{"X-Scheme", "http"}, {"Cookie", "authorization-https=Bearer+tok"}},
       std::nullopt},
      {"another scheme reads the http cookie",
       {{"X-Scheme", "HTTPS"}, {"Cookie", "authorization-http=Bearer+tok"}},
       "tok"},
      {"cookie without Bearer", {{"Cookie", "authorization-http=tok"}}, std::nullopt},
      {"cookie Bearer alone", {{"Cookie", "authorization-http=Bearer+"}}, std::nullopt},
      {"nothing", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    Request r("GET", "/auth", c.headers);
    auto got = GetAuthToken(r.c);
    // Every way of having no usable token gives the same error text, so the caller cannot tell a
    // missing header from a malformed one.
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error(), "unknown token") << c.name;
    }
  }
}

// The path is unescaped before its dot segments are resolved: "/users/me%2F..%2F7" becomes
// "/users/me/../7" and then "/users/7". In the other order the escaped form would still look like
// a path below "/users/me". A ".." at the root is dropped, and a bad escape, an escaped NUL, a
// missing leading slash or an empty target gives no path at all.
TEST_F(MiddlewareTest, NormalisedPaths) {
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"/users/7", "/users/7"},           {"/users/7?x=/users/me", "/users/7"},
      {"/users/7#/sessions", "/users/7"}, {"/sessions/../users/7", "/users/7"},
      {"/users/me/../7", "/users/7"},     {"/users/me%2F..%2F7", "/users/7"},
      {"//users//me/", "/users/me"},      {"/%75sers/me", "/users/me"},
      {"/../../users", "/users"},         {"http://host:443/users/me?a=b", "/users/me"},
      {"/bad%zz", std::nullopt},          {"/nul%00", std::nullopt},
      {"users/me", std::nullopt},         {"", std::nullopt},
  };
  for (const auto& [target, want] : cases) EXPECT_EQ(NormalisedPath(target), want) << target;
}

// "ro" on any path allows GET but not PUT. "rw" on a named path allows GET, PUT, POST and DELETE
// but not PATCH, whereas "rw" on "*" lets PATCH and HEAD through as well. An empty pattern behaves
// like "*" in the two cases tried.
TEST_F(MiddlewareTest, PermissionTest) {
  auto users = std::vector{Perm({{"/users", "rw"}})};
  auto ro = std::vector{Perm({{"*", "ro"}})};
  auto rw = std::vector{Perm({{"*", "rw"}})};
  auto empty = std::vector{Perm({{"", "ro"}})};
  struct Case {
    std::vector<model::Permission> perms;
    std::string method, path;
    bool want;
  };
  // One matching permission is enough: with "/roles" given once as "ro" and once as "rw", a PUT to
  // "/roles/2" passes on the second. An unknown access word such as "none" grants nothing, and a
  // pattern written without its slash, "users", still matches only from the start of the path.
  const Case cases[] = {
      {users, "GET", "/users/7", true},
      {users, "PUT", "/users/7", true},
      {users, "POST", "/users", true},
      {users, "DELETE", "/users/7", true},
      {users, "PATCH", "/users/7", false},
      {users, "GET", "/roles", false},
      {ro, "GET", "/anything", true},
      {ro, "PUT", "/anything", false},
      {rw, "PATCH", "/anything", true},
      {rw, "HEAD", "/x", true},
      {empty, "GET", "/x", true},
      {empty, "PUT", "/x", false},
      {{}, "GET", "/x", false},
      {std::vector{Perm({{"/x", "none"}})}, "GET", "/x", false},
      {std::vector{Perm({{"/roles", "ro"}}), Perm({{"/roles", "rw"}})}, "PUT", "/roles/2", true},
      // A pattern holds only for the paths it begins, up to a segment boundary.
      {users, "GET", "/users", true},
      {users, "GET", "/users/me/password", true},
      {users, "PUT", "/dm-api/v1/secrets/users", false},
      {users, "GET", "/dm-api/v1/devices/users", false},
      {users, "DELETE", "/dm-api/v1/jobs/users", false},
      {users, "DELETE", "/sessions/users", false},
      {users, "GET", "/usersx", false},
      {std::vector{Perm({{"users", "rw"}})}, "PUT", "/users/7", true},
      {std::vector{Perm({{"users", "rw"}})}, "PUT", "/x/users", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(urlPermissionCheck(c.method, c.path, c.perms), c.want) << c.method << " " << c.path;
  }
}

// A passing check leaves the identity in the request's context, where later steps read it.
TEST_F(MiddlewareTest, BearerCheckStoresTheIdentity) {
  std::string token = Login({Perm({{"/users", "rw"}})});
  Request r("GET", "/users/7");
  ASSERT_EQ(Outcome([&] { authenticateBearer(r.c, token, *sm_); }), std::make_pair(0, std::string()));
  // The user id is stored twice, as a number under "uid" and as text under "X-Auth-Uid"; both
  // forms have to stay in step.
  EXPECT_EQ(r.c.GetInt("uid"), 7);
  EXPECT_EQ(r.c.GetString("username"), "user7");
  EXPECT_EQ(r.c.GetString("X-Auth-Uid"), "7");
  EXPECT_EQ(r.c.GetString("X-Auth-Username"), "user7");
}

// Separates the two refusals: 401 when the token stands for no live session, 403 when the session
// is good but the request is not permitted.
TEST_F(MiddlewareTest, BearerCheckRefusals) {
  std::string limited = Login({Perm({{"/sessions", "ro"}})});
  // This user has no permissions at all, so whatever passes for it does so through the routes that
  // are open to each user for their own account.
  std::string mustChange = Login({}, 8);
  // Given full rights before it is revoked, so that its 401 can only come from the revocation.
  std::string revoked = Login({Perm({{"*", "rw"}})}, 9);
  sm_->RevokeToken(revoked);
  struct Case {
    std::string name;
    std::string token;
    std::string method, target;
    Headers headers;
    int status;
  };
  // The own-account routes are matched by method and normalised path together: GET and PUT on
  // "/users/me", PUT on "/users/me/password", "/auth/refresh" and "/auth/revoke". Text in a query
  // or fragment counts for nothing, so "/users/7?x=/users/me" is judged as "/users/7". A
  // front-server header that is present but empty is ignored, while one that cannot be decoded
  // refuses the request even if the real target would be permitted.
  const Case cases[] = {
      {"permitted", limited, "GET", "/sessions", {}, 0},
      {"permitted with a query", limited, "GET", "/sessions?userIds=3", {}, 0},
      {"not permitted", limited, "GET", "/users/7", {}, 403},
      {"alias in the query", limited, "DELETE", "/users/7?x=/users/me", {}, 403},
      {"permitted word in the query", limited, "GET", "/users/7?x=/sessions", {}, 403},
      {"permitted word in the fragment", limited, "GET", "/users/7#/sessions", {}, 403},
      {"dot segments out of a permitted path", limited, "GET", "/sessions/../users/7", {}, 403},
      {"dot segments out of the alias", limited, "GET", "/users/me/../7", {}, 403},
      {"escaped dot segments", limited, "GET", "/users/me%2F..%2F7", {}, 403},
      {"alias further down", limited, "GET", "/users/7/users/me", {}, 403},
      {"alias under another path", limited, "GET", "/roles/users/me", {}, 403},
      {"undecodable path", limited, "GET", "/sessions", {{"X-Original-URI", "/sessions%zz"}}, 403},
      {"own record", mustChange, "GET", "/users/me", {}, 0},
      {"own record changed", mustChange, "PUT", "/users/me", {}, 0},
      {"own password", mustChange, "PUT", "/users/me/password", {}, 0},
      {"own record escaped", mustChange, "GET", "/%75sers/me", {}, 0},
      {"own record with a query", mustChange, "GET", "/users/me?x=1", {}, 0},
      {"no such own route", mustChange, "POST", "/users/me", {}, 403},
      {"own password read", mustChange, "GET", "/users/me/password", {}, 403},
      {"own session refreshed", mustChange, "PUT", "/auth/refresh", {}, 0},
      {"own session ended", mustChange, "PUT", "/auth/revoke", {}, 0},
      {"own session ended through the front server",
       mustChange,
       "GET",
       "/auth",
       {{"X-Real-Method", "PUT"}, {"X-Original-URI", "/auth/revoke"}},
       0},
      {"no such own session route", mustChange, "DELETE", "/auth/revoke", {}, 403},
      {"websocket token is no own session route", mustChange, "GET", "/auth/websocket-token", {}, 403},
      {"front server's target wins",
       limited,
       "GET",
       "/auth",
       {{"X-Original-URI", "/users/7?x=/users/me"}},
       403},
      {"front server's target permitted", limited, "GET", "/auth", {{"X-Original-URI", "/sessions"}}, 0},
      {"front server's method wins", limited, "GET", "/sessions", {{"X-Real-Method", "DELETE"}}, 403},
      {"empty front-server headers fall back",
       limited,
       "GET",
       "/sessions",
       {{"X-Real-Method", ""}, {"X-Original-URI", ""}},
       0},
      {"revoked", revoked, "GET", "/sessions", {}, 401},
      {"garbage", "garbage", "GET", "/sessions", {}, 401},
  };
  for (const auto& c : cases) {
    // A new request for each case, so that an identity stored by a passing case cannot show up in
    // the next one.
    Request r(c.method, c.target, c.headers);
    auto [status, message] = Outcome([&] { authenticateBearer(r.c, c.token, *sm_); });
    EXPECT_EQ(status, c.status) << c.name;
    if (status == 403) {
      EXPECT_EQ(message, "forbidden") << c.name;
    }
    if (status == 401) {
      EXPECT_EQ(message, "invalid token") << c.name;
    }
    // A refused request must not carry an identity, or a later step could act on a user whose
    // request was turned down.
    if (status != 0) {
      EXPECT_EQ(r.c.GetString("X-Auth-Uid"), "") << c.name;
    }
  }
  // Passing through an own-account route leaves a trace in the log, which is where such a pass
  // differs from one given by a permission.
  EXPECT_TRUE(log_->Has("middleware bypass user me, method: GET, url: /users/me"));
}

// Zero stands for no session, both when there is no token and when the token is not valid, so
// callers get a number and no error.
TEST_F(MiddlewareTest, CurrentSession) {
  Request none("GET", "/sessions");
  EXPECT_EQ(GetCurrentSessionID(none.c, *sm_), 0);
  // This extra login takes id 1, so the expected 2 shows that the session is found by its token
  // and is not simply the first one.
  Login({});
  std::string token = Login({}, 8);
  Request mine("GET", "/sessions", {{"Authorization", "Bearer " + token}});
  EXPECT_EQ(GetCurrentSessionID(mine.c, *sm_), 2);
  Request bad("GET", "/sessions", {{"Authorization", "Bearer x.y.z"}});
  EXPECT_EQ(GetCurrentSessionID(bad.c, *sm_), 0);
}

// Covers the order of the steps: an OPTIONS request named by the front server passes before
// anything else is asked, and the body size is tested before the token, so an oversized request
// without a token gets 413 and not 401.
TEST_F(MiddlewareTest, CompositeCheck) {
  std::string rw = Login({Perm({{"*", "rw"}})});
  std::string ro = Login({Perm({{"*", "ro"}})}, 8);
  struct Case {
    std::string name;
    Headers headers;
    std::pair<int, std::string> want;
  };
  // The limit is inclusive: 100 bytes against a limit of 100 pass, 101 do not. A limit of "0" or
  // one that is not a plain number, such as "1e2", means no limit. Sec-WebSocket-Version sends the
  // request to the one-shot token check, where a bearer token with full rights does not help.
  const Case cases[] = {
      {"preflight without a token", {{"X-Real-Method", "OPTIONS"}}, {0, ""}},
      {"preflight is exact", {{"X-Real-Method", "options"}}, {401, "unknown token"}},
      {"no token", {}, {401, "unknown token"}},
      {"bearer", {{"Authorization", "Bearer " + rw}}, {0, ""}},
      {"cookie", {{"Cookie", "authorization-http=Bearer+" + rw}}, {0, ""}},
      {"unknown token", {{"Authorization", "Bearer a.b.c"}}, {401, "invalid token"}},
      {"permission of the client request",
       {{"Authorization", "Bearer " + ro}, {"X-Real-Method", "DELETE"}, {"X-Original-URI", "/users/3"}},
       {403, "forbidden"}},
      {"body larger than allowed",
       {{"Authorization", "Bearer " + rw}, {"Content-Length", "101"}, {"X-Auth-Content-Length", "100"}},
       {413, "content is too large"}},
      {"body as large as allowed",
       {{"Authorization", "Bearer " + rw}, {"Content-Length", "100"}, {"X-Auth-Content-Length", "100"}},
       {0, ""}},
      {"no length given",
       {{"Authorization", "Bearer " + rw}, {"X-Auth-Content-Length", "100"}},
       {0, ""}},
      {"no limit given",
       {{"Authorization", "Bearer " + rw}, {"Content-Length", "101"}, {"X-Auth-Content-Length", "0"}},
       {0, ""}},
      {"unreadable limit",
       {{"Authorization", "Bearer " + rw}, {"Content-Length", "101"}, {"X-Auth-Content-Length", "1e2"}},
       {0, ""}},
      {"length checked before the token",
       {{"Content-Length", "101"}, {"X-Auth-Content-Length", "100"}},
       {413, "content is too large"}},
      {"an upgrade needs its one-shot token",
       {{"Authorization", "Bearer " + rw}, {"Sec-WebSocket-Version", "13"}},
       {401, "unknown token"}},
  };
  for (const auto& c : cases) {
    Request r("GET", "/auth", c.headers);
    WebSocketTokens tokens(clock_);
    EXPECT_EQ(Outcome([&] { Authenticate(r.c, *sm_, tokens); }), c.want) << c.name;
    // A preflight passes without an identity and is left out here. The test looks at the first
    // header only, so a new preflight case must list X-Real-Method first. All other passing cases
    // use the first login, hence user 7 and session 1.
    if (c.want.first == 0 && c.headers.size() > 0 && c.headers[0].first != "X-Real-Method") {
      EXPECT_EQ(r.c.GetString("X-Auth-Uid"), "7") << c.name;
      EXPECT_EQ(r.c.GetInt("X-Auth-Session"), 1) << c.name;
    }
  }
}

// Each case is put to both entry points. A DELETE of "/users/7" whose headers name GET "/sessions"
// passes Authenticate, which judges what the headers say, and gets 403 from AuthenticateRequest,
// which judges the DELETE.
TEST_F(MiddlewareTest, TheRequestItselfIsTestedWhateverItsHeadersSay) {
  std::string limited = Login({Perm({{"/sessions", "ro"}})});
  std::string rw = Login({Perm({{"*", "rw"}})}, 8);
  struct Case {
    std::string name;
    std::string method, target;
    Headers headers;
    std::pair<int, std::string> forwarded;  // Authenticate
    std::pair<int, std::string> itself;     // AuthenticateRequest
  };
  const Headers asSessions = {{"X-Real-Method", "GET"}, {"X-Original-URI", "/sessions"}};
  // Takes the headers by value, so asSessions stays as it is for further cases.
  auto with = [](Headers h, std::string token) {
    h.emplace_back("Authorization", "Bearer " + token);
    return h;
  };
  // Authenticate recognises a preflight by X-Real-Method alone: a bare OPTIONS request gets 401
  // there but passes AuthenticateRequest. With the header on a POST the two results change places.
  const Case cases[] = {
      {"a permitted read", "GET", "/sessions", with({}, limited), {0, ""}, {0, ""}},
      {"headers naming a permitted request",
       "DELETE",
       "/users/7",
       with(asSessions, limited),
       {0, ""},
       {403, "forbidden"}},
      {"headers naming a path outside the target",
       "GET",
       "/sessions",
       with({{"X-Original-URI", "/users/7"}}, limited),
       {403, "forbidden"},
       {0, ""}},
      {"a preflight", "OPTIONS", "/users", {}, {401, "unknown token"}, {0, ""}},
      {"a header claiming a preflight",
       "POST",
       "/roles",
       {{"X-Real-Method", "OPTIONS"}},
       {0, ""},
       {401, "unknown token"}},
      {"no token", "GET", "/databases/backup", {}, {401, "unknown token"}, {401, "unknown token"}},
      {"a forged token",
       "PUT",
       "/auth-lock",
       with({}, "a.b.c"),
       {401, "invalid token"},
       {401, "invalid token"}},
      {"full rights", "DELETE", "/sessions?userIds=1", with({}, rw), {0, ""}, {0, ""}},
  };
  for (const auto& c : cases) {
    WebSocketTokens tokens(clock_);
    Request forwarded(c.method, c.target, c.headers);
    EXPECT_EQ(Outcome([&] { Authenticate(forwarded.c, *sm_, tokens); }), c.forwarded) << c.name;
    // Built afresh from the same data, because a passing check stores the identity in the context
    // and would colour the second result.
    Request itself(c.method, c.target, c.headers);
    EXPECT_EQ(Outcome([&] { AuthenticateRequest(itself.c, *sm_, tokens); }), c.itself) << c.name;
  }
}

// A browser attaches the cookie by itself, even to requests another site's page makes, so a
// changing request that relies on the cookie must have an Origin equal to the hub's own scheme,
// host and port. A bearer header has to be set on purpose and is exempt, as are GET requests and
// requests without an Origin.
TEST_F(MiddlewareTest, CrossSiteRequestsCarryingTheCookieAreRefused) {
  // Full rights, so that each 403 below comes from the origin and not from a missing permission.
  std::string token = Login({Perm({{"*", "rw"}})});
  const std::string cookie = "authorization-https=Bearer+" + token;
  struct Case {
    std::string name;
    std::string method;
    Headers headers;  // besides X-Scheme https
    int want;
  };
  auto site = [&](std::string host, std::string origin) {
    return Headers{{"Host", std::move(host)}, {"Origin", std::move(origin)}, {"Cookie", cookie}};
  };
  const Case cases[] = {
      {"another site", "POST", site("127.0.0.1", "https://evil.example"), 403},
      {"another site deleting", "DELETE", site("127.0.0.1", "https://evil.example"), 403},
      {"another site changing", "PUT", site("hub.example", "https://hub.example.evil"), 403},
      {"the hub's own", "POST", site("127.0.0.1", "https://127.0.0.1"), 0},
      {"the default port written out", "POST", site("hub.example:443", "https://HUB.example"), 0},
      {"a port of its own", "POST", site("hub.example:8443", "https://hub.example:8443"), 0},
      {"another port", "POST", site("hub.example", "https://hub.example:8443"), 403},
      {"another scheme", "POST", site("hub.example", "http://hub.example"), 403},
      {"an IPv6 literal", "PUT", site("[::1]:443", "https://[::1]"), 0},
      {"an opaque origin", "POST", site("127.0.0.1", "null"), 403},
      {"an origin with a path", "POST", site("127.0.0.1", "https://127.0.0.1/x"), 403},
      {"an origin with user information", "POST", site("127.0.0.1", "https://127.0.0.1@evil.example"), 403},
      {"an empty origin", "POST", site("127.0.0.1", ""), 403},
      {"no origin: not from a page", "POST", {{"Host", "127.0.0.1"}, {"Cookie", cookie}}, 0},
      {"a read from another site", "GET", site("127.0.0.1", "https://evil.example"), 0},
      {"a bearer header from another site",
       "POST",
       {{"Host", "127.0.0.1"}, {"Origin", "https://evil.example"}, {"Authorization", "Bearer " + token}},
       0},
      {"the host the front server names when there is no Host",
       "POST",
       {{"X-Host", "hub.example"}, {"Origin", "https://hub.example"}, {"Cookie", cookie}},
       0},
      {"a forged cookie from another site",
       "POST",
       {{"Host", "127.0.0.1"},
        {"Origin", "https://evil.example"},
        {"Cookie", "authorization-https=Bearer+x.y.z"}},
       403},
  };
  for (const auto& c : cases) {
    Headers headers = c.headers;
    headers.emplace_back("X-Scheme", "https");
    std::pair<int, std::string> want =
        c.want == 0 ? std::make_pair(0, std::string()) : std::make_pair(403, std::string("forbidden"));
    // As the front server asks about it, and as it reaches the API server.
    Headers asked = headers;
    // The question itself is a GET, which would be exempt as a read, so the method that counts has
    // to come from X-Real-Method.
    asked.insert(asked.end(), {{"X-Real-Method", c.method}, {"X-Original-URI", "/roles"}});
    Request forwarded("GET", "/auth", asked);
    WebSocketTokens tokens(clock_);
    EXPECT_EQ(Outcome([&] { Authenticate(forwarded.c, *sm_, tokens); }), want) << c.name;
    Request itself(c.method, "/roles", headers);
    EXPECT_EQ(Outcome([&] { AuthenticateRequest(itself.c, *sm_, tokens); }), want) << c.name;
  }
}

// The id already stored in the context is used first and the token only when there is none. Zero
// means no user, for a missing token as for an invalid one.
TEST_F(MiddlewareTest, CurrentUserComesFromTheCheckOrTheToken) {
  std::string token = Login({}, 8);
  Request none("PUT", "/users/me/password");
  EXPECT_EQ(CurrentUserID(none.c, *sm_), 0);
  Request bad("PUT", "/users/me/password", {{"Authorization", "Bearer x.y.z"}});
  EXPECT_EQ(CurrentUserID(bad.c, *sm_), 0);
  // No permission is needed, and the front server's headers change nothing.
  Request mine("PUT", "/users/3/password", {{"Authorization", "Bearer " + token}, {"X-Original-URI", "/x"}});
  EXPECT_EQ(CurrentUserID(mine.c, *sm_), 8);
  // Looking the user up by token also stores the identity, which is why the answer below outlives
  // the revocation.
  EXPECT_EQ(mine.c.GetString("X-Auth-Uid"), "8");
  sm_->RevokeToken(token);
  EXPECT_EQ(CurrentUserID(mine.c, *sm_), 8);  // stored for the rest of the request
  // A new request has nothing stored, so the revoked token is looked up again and gives no user.
  Request fresh("PUT", "/users/3/password", {{"Authorization", "Bearer " + token}});
  EXPECT_EQ(CurrentUserID(fresh.c, *sm_), 0);
}

// Adds a token store and the two halves of a WebSocket login: Issue gets a one-shot token through
// the bearer check, and Open presents one in an upgrade.
class WebSocketTest : public MiddlewareTest {
 protected:
  // A token issued in a request that passed the bearer check with these
  // permissions (and the one of the issuing route).
  std::string Issue(std::vector<model::Permission> perms) {
    // Without this permission the bearer check would refuse the issuing route itself, since it is
    // not among the routes open to everyone for their own account.
    perms.push_back(Perm({{"/auth/websocket-token", "ro"}}));
    // Each call logs user 7 in again, so every token belongs to a session of its own.
    std::string bearer = Login(std::move(perms));
    Request r("GET", "/auth/websocket-token");
    EXPECT_EQ(Outcome([&] { authenticateBearer(r.c, bearer, *sm_); }).first, 0);
    auto issued = GetWebSocketToken(r.c, tokens_);
    EXPECT_TRUE(issued.has_value());
    return issued ? issued->Token : "";
  }
  // Headers of a complete upgrade, with the given fields replacing those of the same name or added
  // to them.
  static Headers Upgrade(Headers extra = {}) {
    Headers h{{"Sec-WebSocket-Version", "13"},
              {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
              {"Upgrade", "websocket"},
              {"Connection", "keep-alive, Upgrade"}};
    for (auto& [name, value] : extra) {
      // The old field goes first, otherwise a case like "h2c" would send two Upgrade fields and
      // the valid one could still be found. Names are compared exactly, so callers must use the
      // same spelling.
      std::erase_if(h, [&](const auto& field) { return field.first == name; });
      h.emplace_back(name, value);
    }
    return h;
  }
  // With Subject::Forwarded a passing token stays live; with Subject::Itself it is spent. The
  // default is Forwarded, so a test about spending has to name the other.
  std::pair<int, std::string> Open(std::string_view target, const Headers& headers,
                                   std::string_view method = "GET", Subject subject = Subject::Forwarded) {
    Request r(method, target, headers);
    auto outcome = Outcome([&] { authenticateWebsocket(r.c, tokens_, subject); });
    // Holds because Issue logs in with the default uid; a token of another user would fail here.
    if (outcome.first == 0) {
      EXPECT_EQ(r.c.GetString("X-Auth-Uid"), "7");
      EXPECT_EQ(r.c.GetString("X-Auth-Username"), "user7");
    }
    return outcome;
  }

  // The callback tells the store whether the session behind a token still exists. It captures this
  // and reads sm_ only when called, because the store is built with the fixture, before SetUp
  // creates the session manager.
  WebSocketTokens tokens_{clock_, [this](int64_t id) { return sm_->GetSession(id).has_value(); }};
};

const std::pair<int, std::string> kPass{0, ""};
const std::pair<int, std::string> kUnknown{401, "unknown token"};

TEST_F(WebSocketTest, ATokenIsHexAndOpensOneUpgrade) {
  std::string token = Issue({Perm({{"*", "ro"}})});
  // 128 hexadecimal digits stand for 64 bytes.
  EXPECT_EQ(token.size(), 128u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(Open("/events?token=" + token, Upgrade(), "GET", Subject::Itself), kPass);
  EXPECT_EQ(Open("/events?token=" + token, Upgrade(), "GET", Subject::Itself), kUnknown);
}

TEST_F(WebSocketTest, TheFrontServersQuestionLeavesTheTokenToTheUpgrade) {
  std::string token = Issue({Perm({{"/events", "ro"}})});
  // Here the token travels in the query of X-Original-URI, as the target of the question is
  // "/auth" and has none.
  const Headers asked = Upgrade({{"X-Original-URI", "/events?token=" + token}});
  const Headers askedElsewhere = Upgrade({{"X-Original-URI", "/events?token=" + token}, {"X-Real-Method", "PUT"}});
  // The two lambdas are the two stages of one connection, and both use tokens_, so what one spends
  // is gone for the other.
  auto check = [&](const Headers& headers) {
    Request r("GET", "/auth", headers);
    return Outcome([&] { Authenticate(r.c, *sm_, tokens_); });
  };
  auto upgrade = [&](const std::string& target, Headers headers = Upgrade()) {
    Request r("GET", target, headers);
    return Outcome([&] { AuthenticateRequest(r.c, *sm_, tokens_); });
  };
  // Asked about twice, refused once for a method that is no upgrade: still live.
  EXPECT_EQ(check(asked), kPass);
  EXPECT_EQ(check(askedElsewhere), kUnknown);
  EXPECT_EQ(check(asked), kPass);
  // The upgrade itself is tested on its own target, whatever the front
  // server's headers say, and spends the token.
  EXPECT_EQ(upgrade("/events?token=" + token, Upgrade({{"X-Original-URI", "/users"}})), kPass);
  EXPECT_EQ(upgrade("/events?token=" + token), kUnknown);
  // Once the upgrade has spent the token, the question about it is refused too.
  EXPECT_EQ(check(asked), kUnknown);

  // This token is never asked about beforehand: the upgrade stands on its own check and does not
  // need an earlier question.
  std::string second = Issue({Perm({{"/events", "ro"}})});
  EXPECT_EQ(upgrade("/events?token=" + second), kPass);
  EXPECT_EQ(upgrade("/events?token=" + second), kUnknown);
  // A bearer token opens no upgrade, on either check.
  std::string bearer = Login({Perm({{"*", "rw"}})});
  EXPECT_EQ(upgrade("/events", Upgrade({{"Authorization", "Bearer " + bearer}})), kUnknown);
}

// Both tokens are issued at the same moment, as the clock moves only by Advance. One is used at 29
// seconds and passes, the other is first tried at 31 and is too old.
TEST_F(WebSocketTest, ATokenLivesThirtySeconds) {
  std::string late = Issue({Perm({{"*", "ro"}})});
  std::string inTime = Issue({Perm({{"*", "ro"}})});
  clock_->Advance(29s);
  EXPECT_EQ(Open("/events?token=" + inTime, Upgrade()), kPass);
  clock_->Advance(2s);
  EXPECT_EQ(Open("/events?token=" + late, Upgrade()), kUnknown);
}

// One token serves all the cases, so each refusal must also leave it live for the last line to
// pass. That line also shows that the Upgrade value is compared without regard to case.
TEST_F(WebSocketTest, OnlyARealUpgradeIsLetThrough) {
  std::string token = Issue({Perm({{"*", "rw"}})});
  const std::pair<std::string, Headers> refused[] = {
      {"no version", {{"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}}},
      {"other version", {{"Sec-WebSocket-Version", "8"}, {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}}},
      {"no key", {{"Sec-WebSocket-Version", "13"}}},
      {"short key", {{"Sec-WebSocket-Version", "13"}, {"Sec-WebSocket-Key", "c2hvcnQ="}}},
      {"another protocol", Upgrade({{"Upgrade", "h2c"}})},
      {"another method", Upgrade({{"X-Real-Method", "DELETE"}})},
  };
  for (const auto& [name, headers] : refused)
    EXPECT_EQ(Open("/events?token=" + token, headers), kUnknown) << name;
  // With no X-Real-Method header the request's own method decides, and only GET can be an upgrade.
  EXPECT_EQ(Open("/events?token=" + token, Upgrade(), "POST"), kUnknown);
  // None of those used the token up.
  EXPECT_EQ(Open("/events?token=" + token, Upgrade({{"Upgrade", "WebSocket"}})), kPass);
}

TEST_F(WebSocketTest, TheUpgradeGetsTheAskersPermissionsOnly) {
  std::string token = Issue({Perm({{"/users", "ro"}})});
  // The token is known, so the refusal is 403 and not 401. It is spent all the same: trying it on
  // a path it does not cover uses it up.
  EXPECT_EQ(Open("/events?token=" + token, Upgrade(), "GET", Subject::Itself),
            std::make_pair(403, std::string("forbidden")));
  EXPECT_EQ(Open("/events?token=" + token, Upgrade(), "GET", Subject::Itself), kUnknown);  // spent
  std::string second = Issue({Perm({{"/users", "ro"}})});
  // The path is normalised before the permission test, so this is judged as "/events" and the
  // right to "/users" does not help.
  EXPECT_EQ(Open("/users/../events?token=" + second, Upgrade()),
            std::make_pair(403, std::string("forbidden")));
  std::string third = Issue({Perm({{"/events", "ro"}})});
  EXPECT_EQ(Open("/auth", Upgrade({{"X-Original-URI", "/events?token=" + third}})), kPass);
  // Holds only the issuing route's permission that Issue adds, which does not reach "/events".
  std::string none = Issue({});
  EXPECT_EQ(Open("/events?token=" + none, Upgrade()), std::make_pair(403, std::string("forbidden")));
}

// A token is no credential for a plain request: only a full upgrade to a
// route that serves a WebSocket takes it, and anything else leaves it live.
TEST_F(WebSocketTest, ATokenOpensOnlyAFullUpgradeWhereAWebSocketIsServed) {
  // Full rights, so that no refusal below can be put down to a missing permission.
  std::string token = Issue({Perm({{"*", "rw"}})});
  struct Case {
    std::string name, target;
    Headers headers;
    Subject subject;
  };
  // Has a good version and key but lacks Upgrade and Connection, the fields that make the request
  // itself an upgrade.
  const Headers noUpgrade{{"Sec-WebSocket-Version", "13"}, {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  Headers noConnection = Upgrade();
  std::erase_if(noConnection, [](const auto& field) { return field.first == "Connection"; });
  // Connection is read as a list of whole options: "keep-alive, Upgrade" holds the option,
  // "upgrades" does not. The route must match exactly, unlike a permission pattern, so "/events/x"
  // is refused, and the backup route is refused even with a complete set of upgrade fields.
  const Case refused[] = {
      {"the backup without Upgrade", "/databases/backup?token=" + token, noUpgrade, Subject::Itself},
      {"the backup as a full upgrade", "/databases/backup?token=" + token, Upgrade(), Subject::Itself},
      {"the backup asked about", "/auth", Upgrade({{"X-Original-URI", "/databases/backup?token=" + token}}),
       Subject::Forwarded},
      {"the event log without Upgrade", "/events?token=" + token, noUpgrade, Subject::Itself},
      {"the event log without Connection", "/events?token=" + token, noConnection, Subject::Itself},
      {"Connection without upgrade", "/events?token=" + token, Upgrade({{"Connection", "keep-alive"}}),
       Subject::Itself},
      {"Connection naming a longer option", "/events?token=" + token, Upgrade({{"Connection", "upgrades"}}),
       Subject::Itself},
      {"below the event log", "/events/x?token=" + token, Upgrade(), Subject::Itself},
  };
  for (const auto& c : refused) EXPECT_EQ(Open(c.target, c.headers, "GET", c.subject), kUnknown) << c.name;
  // The front server's question comes without the hop-by-hop fields.
  EXPECT_EQ(Open("/auth", {{"Sec-WebSocket-Version", "13"},
                           {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                           {"X-Original-URI", "/events?monitor&token=" + token}}),
            kPass);
  // The question above left the token live, so this upgrade can still spend it. The token is found
  // in the query even behind a parameter without a value.
  EXPECT_EQ(Open("/events?monitor&token=" + token, Upgrade({{"Connection", "Upgrade"}}), "GET", Subject::Itself),
            kPass);
}

// A token is bound to the session that asked for it, not to the account, and the binding is tested
// on each use through the callback given to tokens_.
TEST_F(WebSocketTest, ATokenDiesWithTheSessionThatAskedForIt) {
  // One token per way a session ends; each is asked about by the front
  // server (which leaves it) and then spent by the upgrade.
  struct Case {
    const char* name;
    std::function<void()> end;
  };
  const Case cases[] = {
      {"the account's sessions ended", [&] { sm_->RevokeSessionByUser(7); }},
      {"that session revoked",
       [&] {
         for (const auto& s : sm_->GetSessionByUser(7)) sm_->RevokeSession(s.ID);
       }},
  };
  for (const auto& tc : cases) {
    std::string token = Issue({Perm({{"*", "ro"}})});
    EXPECT_EQ(Open("/events?monitor=1&token=" + token, Upgrade()), kPass) << tc.name;
    tc.end();
    EXPECT_EQ(Open("/events?monitor=1&token=" + token, Upgrade()), kUnknown) << tc.name;
    // Nothing has spent the token up to here, so this refusal too comes from the ended session.
    EXPECT_EQ(Open("/events?monitor=1&token=" + token, Upgrade(), "GET", Subject::Itself), kUnknown) << tc.name;
  }
  // The end of another session of the same account leaves the token alone.
  std::string kept = Issue({Perm({{"*", "ro"}})});
  // The loop above ended every earlier session of user 7, so the one left is the session that
  // asked for this token. The check also guards the front() call below, which needs a list that is
  // not empty.
  ASSERT_EQ(sm_->GetSessionByUser(7).size(), 1u);
  const int64_t keptSession = sm_->GetSessionByUser(7).front().ID;
  // A second session of the same user, ended again just below, while the first one stays.
  Login({Perm({{"*", "ro"}})});
  for (const auto& s : sm_->GetSessionByUser(7)) {
    if (s.ID != keptSession) sm_->RevokeSession(s.ID);
  }
  Request r("GET", "/events?monitor=1&token=" + kept, Upgrade());
  EXPECT_EQ(Outcome([&] { authenticateWebsocket(r.c, tokens_, Subject::Itself); }), kPass);
  EXPECT_EQ(r.c.GetInt("X-Auth-Session"), keptSession)
      << "the upgrade knows the session its stream lives under";
}

TEST_F(WebSocketTest, UnknownAndMissingTokens) {
  // Puts a live token in the store, so the refusals below are not merely those of an empty one.
  Issue({Perm({{"*", "rw"}})});
  EXPECT_EQ(Open("/events", Upgrade()), kUnknown);
  EXPECT_EQ(Open("/events?token=", Upgrade()), kUnknown);
  EXPECT_EQ(Open("/events?token=abc", Upgrade()), kUnknown);
  // An undecodable path gives 401 here, where the bearer check answers 403.
  EXPECT_EQ(Open("/auth", Upgrade({{"X-Original-URI", "/events/%zz?token=abc"}})), kUnknown);
}

// Expiry alone does not shrink the store: after 61 seconds both old tokens are still counted, and
// the next issue removes them and adds its own, leaving one.
TEST_F(WebSocketTest, ExpiredTokensAreSweptByALaterIssue) {
  Issue({});
  Issue({});
  clock_->Advance(61s);
  EXPECT_EQ(tokens_.Size(), 2u);
  Issue({});
  EXPECT_EQ(tokens_.Size(), 1u);
}

}  // namespace
}  // namespace hub::auth::middleware
