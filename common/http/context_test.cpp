/*
 * Exercises a Context without a socket: tests fill the request in memory, call what a handler
 * would call, and read the outcome from the accessors, response() or a returned error. Request
 * tests start from Prepare, while response tests begin with a bare Context, since writing an
 * answer needs no request. Headers, status and the settled proof live in the Context, so cases get
 * a fresh one unless carry-over is what is being checked. The proxy tests reach server-side
 * settings through detail::ContextAccess, where a proof is set first, then settled, and only then
 * is ClientIP read.
 */
#include "common/http/context.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "common/http/context_access.hpp"
#include "common/testing/tempdir.hpp"

namespace common::http {
namespace {

// Headers are added, not set, so a list that repeats a name reaches the request as separate
// fields, which the cookie and proof tests rely on. The ASSERT returns from this helper only: on a
// bad target the calling test goes on with headers, body and peer unset. The peer set here is not
// trusted by default, so a test about a proxy on the same host calls SetRemote afterwards.
void Prepare(Context& c, std::string_view target,
             std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = {}) {
  c.request().SetMethod("GET");
  ASSERT_TRUE(c.request().SetTarget(target));
  for (const auto& [n, v] : headers) c.request().headers().Add(n, v);
  c.request().mutableBody() = std::move(body);
  c.request().SetRemote("192.0.2.7", 40000);
}

TEST(ContextRequest, QueryValues) {
  Context c;
  // In sp the plus sign decodes to a space and %21 to an exclamation mark, while rawQuery below
  // keeps the bytes as they came.
  Prepare(c, "/x?a=1&empty=&a=2&sp=a+b%21");
  EXPECT_EQ(c.GetQuery("a"), "1");
  EXPECT_EQ(c.GetQuery("empty"), "");
  // Present but empty differs from absent: GetQuery gives an empty text for one and nullopt for
  // the other, so DefaultQuery falls back to 20 only for the missing name.
  EXPECT_EQ(c.GetQuery("missing"), std::nullopt);
  EXPECT_EQ(c.Query("sp"), "a b!");
  EXPECT_EQ(c.DefaultQuery("missing", "20"), "20");
  EXPECT_EQ(c.DefaultQuery("empty", "20"), "");
  EXPECT_EQ(c.QueryArray("a"), (std::vector<std::string_view>{"1", "2"}));
  // Pairs are counted, not names: a comes twice, which makes four.
  EXPECT_EQ(c.Queries().size(), 4u);
  EXPECT_EQ(c.request().rawQuery(), "a=1&empty=&a=2&sp=a+b%21");
  EXPECT_EQ(c.request().path(), "/x");
}

TEST(ContextRequest, TargetForms) {
  struct Case {
    std::string_view target;
    bool ok;
    std::string_view path, query;
  };
  // The path is decoded and the query is not: %20 becomes a space in /a%20b/c but survives in
  // x=%20. An absolute target loses its scheme and host, and one without a path yields a single
  // slash. A broken escape and an escaped NUL byte are both refused.
  const Case cases[] = {
      {"/a%20b/c?x=%20", true, "/a b/c", "x=%20"},
      {"http://host:8080/p/q?z=1", true, "/p/q", "z=1"},
      {"http://host", true, "/", ""},
      {"/?", true, "/", ""},
      {"*", false, "", ""},
      {"", false, "", ""},
      {"/bad%zz", false, "", ""},
      {"/nul%00", false, "", ""},
  };
  for (const auto& c : cases) {
    Request r;
    auto result = r.SetTarget(c.target);
    EXPECT_EQ(result.has_value(), c.ok) << c.target;
    if (!result) {
      EXPECT_EQ(result.error().status, 400);
      // The path and query columns of a refused case are only fillers, so they are not compared.
      continue;
    }
    EXPECT_EQ(r.path(), c.path) << c.target;
    EXPECT_EQ(r.rawQuery(), c.query) << c.target;
  }
}

TEST(ContextRequest, HeadersAndContentType) {
  Context c;
  Prepare(c, "/", {{"Content-Type", "application/json; charset=utf-8"}, {"X-Token", "abc"}});
  EXPECT_EQ(c.GetHeader("x-token"), "abc");
  EXPECT_EQ(c.GetHeader("missing"), "");
  // The parameters after the semicolon are dropped, so a handler can compare the bare type.
  EXPECT_EQ(c.ContentType(), "application/json");
}

TEST(ContextRequest, ClientIPTrustsForwardedHeadersOnlyFromATrustedPeer) {
  struct Case {
    std::string peer;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;
  };
  const Case cases[] = {
      // A proxy on the same host (the default trust) tells the address.
      {"127.0.0.1", {}, "127.0.0.1"},
      {"127.0.0.1", {{"X-Forwarded-For", "203.0.113.5, 10.0.0.1"}}, "203.0.113.5"},
      {"127.0.0.1", {{"X-Forwarded-For", " 2001:db8::1 "}}, "2001:db8::1"},
      {"127.0.0.1",
       {{"X-Forwarded-For", "203.0.113.5, not-an-ip"}, {"X-Real-IP", "198.51.100.2"}},
       "198.51.100.2"},
      {"127.0.0.1", {{"X-Forwarded-For", ""}, {"X-Real-IP", "bogus"}}, "127.0.0.1"},
      {"127.0.0.1", {{"X-Real-IP", "198.51.100.2"}}, "198.51.100.2"},
      {"127.8.9.10", {{"X-Real-IP", "198.51.100.2"}}, "198.51.100.2"},
      {"::1", {{"X-Real-IP", "198.51.100.2"}}, "198.51.100.2"},
      {"::ffff:127.0.0.1", {{"X-Real-IP", "198.51.100.2"}}, "198.51.100.2"},
      // Any other peer is the client itself, whatever it claims.
      {"192.0.2.7", {}, "192.0.2.7"},
      {"192.0.2.7", {{"X-Forwarded-For", "203.0.113.5, 10.0.0.1"}}, "192.0.2.7"},
      {"192.0.2.7", {{"X-Real-IP", "127.0.0.1"}}, "192.0.2.7"},
      {"2001:db8::7", {{"X-Forwarded-For", "127.0.0.1"}}, "2001:db8::7"},
      {"::ffff:192.0.2.7", {{"X-Real-IP", "198.51.100.2"}}, "::ffff:192.0.2.7"},
      {"128.0.0.1", {{"X-Real-IP", "198.51.100.2"}}, "128.0.0.1"},
  };
  for (const auto& tc : cases) {
    Context c;
    Prepare(c, "/", tc.headers);
    // Has to follow Prepare, which sets the peer to 192.0.2.7.
    c.request().SetRemote(tc.peer, 40000);
    EXPECT_EQ(c.ClientIP(), tc.want) << tc.peer;
  }

  // A server may name its own proxies.
  TrustedProxyFunc gateway = [](std::string_view peer) { return peer == "192.0.2.7"; };
  Context trusting;
  Prepare(trusting, "/", {{"X-Real-IP", "198.51.100.2"}});
  detail::ContextAccess::SetTrustedProxy(trusting, &gateway);
  EXPECT_EQ(trusting.ClientIP(), "198.51.100.2");
  trusting.request().SetRemote("127.0.0.1", 40000);
  EXPECT_EQ(trusting.ClientIP(), "127.0.0.1");

  Context c;
  Prepare(c, "/");
  EXPECT_EQ(c.request().remoteAddr(), "192.0.2.7:40000");
  // An IPv6 address gets brackets, which keep its own colons apart from the one before the port.
  c.request().SetRemote("::1", 8080);
  EXPECT_EQ(c.request().remoteAddr(), "[::1]:8080");
}

// With a proof asked for, a trusted peer's forwarding headers count only on
// a request that carries the proof once and exactly; the field is gone
// before any handler could see it, right or wrong.
TEST(ContextRequest, ForwardedAddressesNeedTheProof) {
  const ForwardProof proof{"X-Front-Proof", "0123456789abcdef"};
  using Fields = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string name;
    std::string peer;
    Fields headers;
    std::string want;
  };
  // Both headers name the same address, so the outcome of a row depends on the proof and the peer,
  // not on which header is preferred.
  const Fields forwarded = {{"X-Real-IP", "192.0.2.50"}, {"X-Forwarded-For", "192.0.2.50"}};
  // Works on a copy, so forwarded stays unchanged for the rows that use it alone.
  auto with = [&](Fields extra) {
    Fields all = forwarded;
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  };
  // The wrong values differ from the proof as little as possible: the last letter in upper case,
  // one character short, one character long. Two copies fail even when both are right. A failed
  // proof does not refuse the request; ClientIP merely returns the peer.
  const Case cases[] = {
      {"right", "127.0.0.1", with({{"X-Front-Proof", "0123456789abcdef"}}), "192.0.2.50"},
      {"name in another case", "::1", with({{"x-front-proof", "0123456789abcdef"}}), "192.0.2.50"},
      {"missing", "127.0.0.1", forwarded, "127.0.0.1"},
      {"wrong", "127.0.0.1", with({{"X-Front-Proof", "0123456789abcdeF"}}), "127.0.0.1"},
      {"a prefix", "127.0.0.1", with({{"X-Front-Proof", "0123456789abcde"}}), "127.0.0.1"},
      {"longer", "127.0.0.1", with({{"X-Front-Proof", "0123456789abcdef0"}}), "127.0.0.1"},
      {"empty", "127.0.0.1", with({{"X-Front-Proof", ""}}), "127.0.0.1"},
      {"twice right", "127.0.0.1",
       with({{"X-Front-Proof", "0123456789abcdef"}, {"X-Front-Proof", "0123456789abcdef"}}), "127.0.0.1"},
      {"right and wrong", "127.0.0.1",
       with({{"X-Front-Proof", "guess"}, {"X-Front-Proof", "0123456789abcdef"}}), "127.0.0.1"},
      // The proof does not make an untrusted peer a proxy.
      {"right from afar", "192.0.2.7", with({{"X-Front-Proof", "0123456789abcdef"}}), "192.0.2.7"},
  };
  for (const auto& tc : cases) {
    Context c;
    Prepare(c, "/auth", tc.headers);
    c.request().SetRemote(tc.peer, 40000);
    detail::ContextAccess::SetForwardProof(c, &proof);
    // Settling examines the headers and takes the proof field out, so it comes after they are
    // filled and before ClientIP is read.
    detail::ContextAccess::SettleForwardProof(c);
    EXPECT_EQ(c.ClientIP(), tc.want) << tc.name;
    EXPECT_FALSE(c.request().headers().Has("X-Front-Proof")) << tc.name;
    // The forwarding headers remain readable whether or not they count; only ClientIP leaves them
    // out of account.
    EXPECT_EQ(c.GetHeader("X-Real-IP"), "192.0.2.50") << tc.name;
  }

  // A proven request does not vouch for the next one on the connection.
  Context c;
  Prepare(c, "/auth", with({{"X-Front-Proof", "0123456789abcdef"}}));
  c.request().SetRemote("127.0.0.1", 40000);
  detail::ContextAccess::SetForwardProof(c, &proof);
  detail::ContextAccess::SettleForwardProof(c);
  ASSERT_EQ(c.ClientIP(), "192.0.2.50");
  // Reset forgets that the last request was proven but keeps the demand for a proof. Were the
  // demand dropped too, the loopback peer's headers would count again and the next check would see
  // 192.0.2.50.
  detail::ContextAccess::Reset(c);
  Prepare(c, "/auth", forwarded);
  c.request().SetRemote("127.0.0.1", 40000);
  // Read before settling on purpose: a request that has not been settled yet counts as unproven.
  EXPECT_EQ(c.ClientIP(), "127.0.0.1");
  detail::ContextAccess::SettleForwardProof(c);
  EXPECT_EQ(c.ClientIP(), "127.0.0.1");

  // Without a proof asked for, the peer's address alone decides, and the
  // field is the client's like any other.
  const ForwardProof none;
  Context open;
  Prepare(open, "/auth", with({{"X-Front-Proof", "anything"}}));
  open.request().SetRemote("127.0.0.1", 40000);
  detail::ContextAccess::SetForwardProof(open, &none);
  detail::ContextAccess::SettleForwardProof(open);
  EXPECT_EQ(open.ClientIP(), "192.0.2.50");
  EXPECT_EQ(open.GetHeader("X-Front-Proof"), "anything");
}

TEST(ContextRequest, Cookies) {
  Context c;
  // Both Cookie fields are searched. Values decode like a query, so x%2By+z reads as x+y z, and
  // surrounding quotes are removed. A cookie with a broken escape is still present but empty,
  // unlike a missing name, which gives an error.
  Prepare(c, "/", {{"Cookie", "a=1; token=x%2By+z; q=\"quoted\""}, {"Cookie", "late=2; bad=%zz"}});
  EXPECT_EQ(c.Cookie("a").value(), "1");
  EXPECT_EQ(c.Cookie("token").value(), "x+y z");
  EXPECT_EQ(c.Cookie("q").value(), "quoted");
  EXPECT_EQ(c.Cookie("late").value(), "2");
  EXPECT_EQ(c.Cookie("bad").value(), "");
  EXPECT_EQ(c.Cookie("missing").error().message, "http: named cookie not present");
}

TEST(ContextParams, SetParamsCopiesEvenFromItself) {
  Context c;
  std::string key = "id", value = "a-rather-long-identifier-value-0123456789";
  PathParam params[] = {{key, value}, {"x", "1"}};
  c.SetParams(params);
  // Overwriting the sources after the call shows that Param reads text the Context owns.
  key = "changed";
  value = "changed";
  EXPECT_EQ(c.Param("id"), "a-rather-long-identifier-value-0123456789");
  EXPECT_EQ(c.Param("x"), "1");
  EXPECT_EQ(c.Param("missing"), "");
  // Hands the Context's own entries back to it, so the new copy must be complete before the old
  // text is given up. The size check below shows that the list is replaced, not extended.
  std::vector<PathParam> same(c.Params().begin(), c.Params().end());
  c.SetParams(same);
  EXPECT_EQ(c.Param("id"), "a-rather-long-identifier-value-0123456789");
  ASSERT_EQ(c.Params().size(), 2u);
}

TEST(ContextStore, TypedReadsNeverFail) {
  Context c;
  EXPECT_TRUE(c.Keys().empty());
  c.Set("text", std::string("hello"));
  c.Set("number", 42);
  // GetInt accepts a long as well as an int. A value of another type reads like a missing key: 0
  // for GetInt, an empty text for GetString.
  c.Set("wide", 7L);
  EXPECT_EQ(c.GetString("text"), "hello");
  EXPECT_EQ(c.GetString("number"), "");
  EXPECT_EQ(c.GetInt("number"), 42);
  EXPECT_EQ(c.GetInt("wide"), 7);
  EXPECT_EQ(c.GetInt("text"), 0);
  EXPECT_EQ(c.GetInt("missing"), 0);
  EXPECT_EQ(c.GetAs<int>("number"), 42);
  // GetAs does not convert: the stored int is not offered as a double.
  EXPECT_EQ(c.GetAs<double>("number"), std::nullopt);
  EXPECT_FALSE(c.Get("missing").has_value());
  EXPECT_EQ(c.Keys().size(), 3u);
}

TEST(ContextStore, UsableFromOtherThreads) {
  Context c;
  {
    // A jthread joins when destroyed, so the end of this block waits for the writers and the final
    // reads see finished work.
    std::vector<std::jthread> writers;
    for (int t = 0; t < 4; ++t) {
      // t is copied because the loop changes it while the threads run; the Context is shared by
      // reference.
      writers.emplace_back([&c, t] {
        for (int i = 0; i < 200; ++i) {
          // Threads write separate keys but all read k0, so reads and writes of one store overlap.
          // The last i is 199, the value expected for each key.
          c.Set("k" + std::to_string(t), i);
          (void)c.GetInt("k0");
        }
      });
    }
  }
  for (int t = 0; t < 4; ++t) EXPECT_EQ(c.GetInt("k" + std::to_string(t)), 199);
}

TEST(ContextResponse, JsonEscapesHtmlAndPureJsonDoesNot) {
  // nlohmann::json sorts object keys by default, so a is written before b although b is given
  // first.
  nlohmann::json value = {{"b", "<a href=\"x\">&</a>"}, {"a", 1}};
  Context c;
  c.JSON(201, value);
  EXPECT_EQ(c.ResponseStatus(), 201);
  EXPECT_EQ(c.response().headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(c.response().body, R"({"a":1,"b":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e"})");
  EXPECT_EQ(c.ResponseSize(), static_cast<std::int64_t>(c.response().body.size()));

  Context p;
  // PureJSON also ends the body with a newline, which JSON does not.
  p.PureJSON(200, value);
  EXPECT_EQ(p.response().body, "{\"a\":1,\"b\":\"<a href=\\\"x\\\">&</a>\"}\n");
}

TEST(ContextResponse, InvalidUtf8IsReplacedNotThrown) {
  Context c;
  // The byte 0xff cannot occur in UTF-8, and the library's dump throws on it by default. The
  // expected bytes ef bf bd are U+FFFD, the replacement character.
  c.JSON(200, nlohmann::json{{"k", std::string("a\xff")}});
  EXPECT_EQ(c.response().body, "{\"k\":\"a\xef\xbf\xbd\"}");
}

TEST(ContextResponse, StatusesWithoutBodySendOnlyHeaders) {
  // HTTP allows no body with these statuses. The value is dropped, yet the answer counts as
  // written, with a size of 0.
  for (int status : {204, 304, 101}) {
    Context c;
    c.JSON(status, nlohmann::json{{"a", 1}});
    EXPECT_EQ(c.ResponseStatus(), status);
    EXPECT_EQ(c.response().body, "");
    EXPECT_TRUE(c.Written());
    EXPECT_EQ(c.ResponseSize(), 0);
  }
}

TEST(ContextResponse, FirstWriteFixesTheStatus) {
  Context c;
  // A size of -1 means that not even the header has been written, which keeps this state apart
  // from an empty answer.
  EXPECT_EQ(c.ResponseSize(), -1);
  EXPECT_EQ(c.ResponseStatus(), 200);
  c.Status(202);
  c.Status(400);
  EXPECT_EQ(c.ResponseStatus(), 400);
  // Up to here a later Status replaces an earlier one. Afterwards the 500 given to String is
  // ignored while its text is still appended: 4 bytes and then 5 make 9.
  c.WriteHeaderNow();
  c.String(500, "text");
  EXPECT_EQ(c.ResponseStatus(), 400);
  EXPECT_EQ(c.response().body, "text");
  c.String(200, " more");
  EXPECT_EQ(c.response().body, "text more");
  EXPECT_EQ(c.ResponseSize(), 9);
}

TEST(ContextResponse, ContentTypeSetByHandlerWins) {
  Context c;
  c.Header("Content-Type", "application/problem+json");
  // JSON supplies its own Content-Type only when the field is absent.
  c.JSON(400, nlohmann::json::object());
  EXPECT_EQ(c.response().headers.Get("Content-Type"), "application/problem+json");
  c.Header("X-Gone", "1");
  // An empty value removes the field instead of sending it blank.
  c.Header("X-Gone", "");
  EXPECT_FALSE(c.response().headers.Has("X-Gone"));
}

TEST(ContextResponse, DataAndRedirect) {
  Context c;
  // The length is given because the text starts with a NUL byte; without it the string would end
  // up empty.
  c.Data(200, "application/octet-stream", std::string("\0\1\2", 3));
  EXPECT_EQ(c.response().body, std::string("\0\1\2", 3));
  EXPECT_EQ(c.response().headers.Get("Content-Type"), "application/octet-stream");

  Context r;
  r.Redirect(302, "/elsewhere");
  EXPECT_EQ(r.ResponseStatus(), 302);
  EXPECT_EQ(r.response().headers.Get("Location"), "/elsewhere");
  EXPECT_TRUE(r.Written());
}

TEST(ContextResponse, SetCookieFormats) {
  Context c;
  // In the value a space becomes a plus sign and an ampersand %26; an empty path is sent as a
  // slash.
  c.SetCookie("session", "a b&c", 3600, "", "example.com", true, true);
  // A negative age is written as Max-Age=0, which makes the client drop the cookie.
  c.SetCookie("gone", "", -1, "/x", "", false, false);
  // A space is not allowed in a cookie name, so this call adds no field and two lines remain.
  c.SetCookie("bad name", "v", 0, "", "", false, false);
  auto lines = c.response().headers.Values("Set-Cookie");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "session=a+b%26c; Path=/; Domain=example.com; Max-Age=3600; HttpOnly; Secure");
  EXPECT_EQ(lines[1], "gone=; Path=/x; Max-Age=0");
}

TEST(ContextResponse, FileOrNotFound) {
  common::testing::TempDir dir;
  common::testing::WriteFile(dir / "page.html", "<p>hi</p>");
  Context c;
  c.File(dir / "page.html");
  ASSERT_TRUE(c.response().file.has_value());
  // The content is 9 bytes long, and ResponseSize counts them although they belong to the attached
  // file.
  EXPECT_EQ(c.response().file->size(), 9u);
  EXPECT_EQ(c.response().headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(c.ResponseSize(), 9);

  // A directory is answered like a missing path.
  for (const auto& path : {dir / "missing", dir.path()}) {
    Context m;
    m.File(path);
    EXPECT_EQ(m.ResponseStatus(), 404);
    EXPECT_EQ(m.response().body, "404 page not found");
    EXPECT_FALSE(m.response().file.has_value());
  }
}

// Builds one plain field and one file whose name carries directories. The first delimiter opens
// the body without a CRLF; the later ones start with a CRLF that belongs to the delimiter and not
// to the content before it.
std::string Multipart(std::string_view boundary) {
  return "--" + std::string(boundary) +
         "\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n--" + std::string(boundary) +
         "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"../../fw.bin\"\r\n"
         "Content-Type: application/octet-stream\r\n\r\nBINARY\r\n--" +
         std::string(boundary) + "--\r\n";
}

TEST(ContextForm, MultipartFieldsFilesAndSaving) {
  Context c;
  Prepare(c, "/", {{"Content-Type", "multipart/form-data; boundary=zz"}}, Multipart("zz"));
  auto form = c.MultipartForm();
  ASSERT_TRUE(form) << form.error().message;
  EXPECT_EQ(form->get().Value("note"), "hello");
  auto file = c.FormFile("file");
  ASSERT_TRUE(file);
  // Only the last element of ../../fw.bin is kept.
  EXPECT_EQ(file->get().filename, "fw.bin");
  // note is in the form, but as a field, so a search for files does not find it.
  EXPECT_EQ(c.FormFile("note").error().message, "http: no such file");

  common::testing::TempDir dir;
  // Neither new nor sub exists yet, so saving has to create both.
  auto target = dir / "new/sub/fw.bin";
  ASSERT_TRUE(Context::SaveUploadedFile(file->get(), target));
  EXPECT_EQ(common::testing::ReadFile(target), "BINARY");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  // The earlier content is longer than BINARY, so a save that did not truncate would leave its
  // tail behind.
  common::testing::WriteFile(target, "a much longer earlier content");
  ASSERT_TRUE(Context::SaveUploadedFile(file->get(), target));
  EXPECT_EQ(common::testing::ReadFile(target), "BINARY");

  // The parent of this path is a regular file, so no directory can be made there; that is a local
  // failure and gives 500.
  auto failed = Context::SaveUploadedFile(file->get(), target / "under-a-file");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().status, 500);
}

TEST(ContextForm, ErrorsAreKept) {
  Context json;
  Prepare(json, "/", {{"Content-Type", "application/json"}}, "{}");
  EXPECT_EQ(json.MultipartForm().error().message, "request Content-Type isn't multipart/form-data");
  // FormFile passes on why the form could not be read instead of reporting a missing file.
  EXPECT_EQ(json.FormFile("file").error().message, "request Content-Type isn't multipart/form-data");

  Context broken;
  // The delimiter is well formed, but the header line after it never ends.
  Prepare(broken, "/", {{"Content-Type", "multipart/form-data; boundary=zz"}}, "--zz\r\nno end");
  EXPECT_EQ(broken.MultipartForm().error().status, 400);
}

TEST(ContextChain, NextRunsNothingWithoutAChain) {
  Context c;
  c.Next();
  EXPECT_FALSE(c.IsAborted());
  // Aborting needs no chain either; the flag is set on the Context itself.
  c.Abort();
  EXPECT_TRUE(c.IsAborted());
}

TEST(ContextRequest, CrossSiteWrites) {
  struct Case {
    const char* method;
    std::vector<std::pair<std::string, std::string>> headers;
    bool crossSite;
  };
  // GET, HEAD and OPTIONS pass here whatever their headers say. For the other methods
  // Sec-Fetch-Site decides when present: same-origin and none pass, same-site does not. Without
  // it, Origin needs http or https and has to match Host, port included, ignoring case.
  const Case cases[] = {
      {"POST", {}, false},  // curl, a server-side caller
      {"POST", {{"Sec-Fetch-Site", "cross-site"}}, true},
      {"DELETE", {{"Sec-Fetch-Site", "same-site"}}, true},
      {"PUT", {{"Sec-Fetch-Site", "Same-Origin"}}, false},
      {"POST", {{"Sec-Fetch-Site", "none"}}, false},
      {"GET", {{"Sec-Fetch-Site", "cross-site"}}, false},
      {"HEAD", {{"Origin", "null"}}, false},
      {"OPTIONS", {{"Origin", "http://evil.example"}, {"Host", "api:8000"}}, false},
      {"POST", {{"Origin", "http://api:8000"}, {"Host", "API:8000"}}, false},
      {"POST", {{"Origin", "HTTPS://api:8000"}, {"Host", "api:8000"}}, false},
      {"POST", {{"Origin", "http://evil.example"}, {"Host", "api:8000"}}, true},
      {"POST", {{"Origin", "http://api:8000"}}, true},  // no Host to match
      {"POST", {{"Origin", "null"}, {"Host", "api:8000"}}, true},
      {"POST", {{"Origin", "file://api:8000"}, {"Host", "api:8000"}}, true},
      // Sec-Fetch-Site outranks a matching Origin.
      {"POST", {{"Sec-Fetch-Site", "cross-site"}, {"Origin", "http://api:8000"}, {"Host", "api:8000"}}, true},
  };
  for (const auto& k : cases) {
    Context c;
    Prepare(c, "/x", k.headers);
    // Replaces the GET that Prepare sets, so the order matters.
    c.request().SetMethod(k.method);
    // The guard keeps headers[0] from being read on a row without headers.
    EXPECT_EQ(CrossSiteWrite(c), k.crossSite) << k.method << " " << (k.headers.empty() ? "" : k.headers[0].second);
  }
}

}  // namespace
}  // namespace common::http
