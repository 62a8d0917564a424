/*
 * Runs a real Server on a loopback port and checks what its clients see. A test puts its routes on
 * the fixture's router, starts the server on a port the system picks, then talks to it with curl
 * for whole exchanges or with a raw client where exact bytes, timing or reuse of a connection
 * matter. Handlers, hooks and the error log run on the server's threads, so what they share with
 * the test thread goes through mutexes, atomics or promises. The fixture destroys the server
 * first, which joins those threads before the router and the log go away.
 */
#include "common/http/server.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/asio/write.hpp>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/http/binding.hpp"
#include "common/http/hijack.hpp"
#include "common/http/router.hpp"
#include "common/http/test_client.hpp"
#include "common/testing/daemon.hpp"
#include "common/testing/tempdir.hpp"

namespace common::http {
namespace {

using namespace std::chrono_literals;
using testing::RequestText;
using testing::TestClient;

// Routes go on router_ before StartServer, because the server's threads read the router without a
// lock once requests arrive.
class ServerTest : public ::testing::Test {
 protected:
  // Replaces whatever errorLog the caller put in the options, so Log() sees the server's messages.
  // A failed ASSERT leaves this function only: the test body still goes on after it.
  void StartServer(ServerOptions options = {}) {
    // Called on server threads while the test thread may be copying the log, hence the lock. The
    // view is copied into a string because the log keeps it beyond the call.
    options.errorLog = [this](std::string_view line) {
      std::lock_guard lock(logMutex_);
      log_.emplace_back(line);
    };
    // The handler reaches the router through `this`, so router_ must outlive the server's threads;
    // the member order below sees to that.
    server_ = std::make_unique<Server>(std::move(options), [this](Context& c) { router_.Dispatch(c); });
    auto started = server_->Start();
    ASSERT_TRUE(started) << started.error().message;
    // The default options ask for port 0, so Port() has to report the number the system chose, not
    // the one that was asked for.
    ASSERT_NE(server_->Port(), 0);
  }

  // The address is the default of ServerOptions::address; a test that changed it could not use
  // this.
  std::string Url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(server_->Port()) + std::string(path);
  }

  // curl's body followed by "|<status>".
  std::string Curl(std::vector<std::string> args) {
    // The defaults go in front so that a case's own arguments come later. curl takes the last -w
    // given, which lets a case replace "|%{http_code}" with a format of its own.
    args.insert(args.begin(), {"-s", "-w", "|%{http_code}"});
    auto result = common::testing::RunProgram({.program = "/usr/bin/curl", .args = std::move(args)}, 20s);
    // Without -f curl exits with 0 on a 404 or 500 too, so a nonzero status here means the
    // transfer itself failed or ran out of its 20 seconds.
    EXPECT_EQ(result.status, 0) << result.output;
    return result.output;
  }

  // Hands out a copy, so the caller can look at the lines without the lock while server threads go
  // on adding to the log.
  std::vector<std::string> Log() {
    std::lock_guard lock(logMutex_);
    return log_;
  }

  Router router_;
  // Guards log_.
  std::mutex logMutex_;
  std::vector<std::string> log_;
  std::unique_ptr<Server> server_;  // last: stopped before what its threads use goes
};

// The target of the JSON binding in AnswersCurl.
struct Item {
  std::string name;
  int count = 0;
  static auto Binding() {
    using namespace binding;
    // A body of {"count":0} breaks both rules, the missing name and the minimum of 1; the test
    // expects the answer to speak of the name.
    return Record(Field("name", &Item::name, Required), Field("count", &Item::count, Min(1)));
  }
};

TEST_F(ServerTest, AnswersCurl) {
  router_.GET("/hello", [](Context& c) { c.String(200, "hello " + std::string(c.Query("who"))); });
  // A braced list of key and value pairs becomes a JSON object, so this gives {"id":"7"} for
  // /users/7. The parameter stays a string.
  router_.GET("/users/:id", [](Context& c) { c.JSON(200, {{"id", c.Param("id")}}); });
  router_.POST("/items", [](Context& c) {
    Item item;
    // On failure the binding's own message is the body, which is how the cases below can check its
    // wording.
    if (auto bound = ShouldBindJSON(c, item); !bound) return c.String(400, bound.error().message);
    // The JSON library keeps object keys sorted, so the answer reads "count" before "name"
    // whatever the order here.
    c.JSON(201, {{"name", item.name}, {"count", item.count}});
  });
  StartServer();
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // Each expectation is the body, a bar and the status. A known path with another method, even
  // PROPFIND, is a plain 404. The trailing slash gives a 301 that keeps the query; that row's own
  // -w prints the target, and the -L row follows it to the real answer.
  const std::vector<Case> cases = {
      {{Url("/hello?who=you")}, "hello you|200"},
      {{Url("/users/7")}, R"({"id":"7"}|200)"},
      {{"-H", "Content-Type: application/json", "-d", R"({"name":"bolt","count":3})", Url("/items")},
       R"({"count":3,"name":"bolt"}|201)"},
      {{"-H", "Content-Type: application/json", "-d", R"({"count":0})", Url("/items")},
       R"(field "name" is required|400)"},
      // curl's -d alone says application/x-www-form-urlencoded.
      {{"-d", R"({"name":"bolt","count":3})", Url("/items")},
       "request Content-Type isn't application/json|400"},
      {{Url("/nowhere")}, "404 page not found|404"},
      {{"-X", "PUT", Url("/hello")}, "404 page not found|404"},
      {{"-X", "PROPFIND", Url("/hello")}, "404 page not found|404"},
      {{"-w", "%{http_code} %{redirect_url}", Url("/hello/?who=x")}, "301 " + Url("/hello?who=x")},
      {{"-L", Url("/hello/?who=x")}, "hello x|200"},
  };
  for (const auto& c : cases) EXPECT_EQ(Curl(c.args), c.want);
}

TEST_F(ServerTest, KeepsConnectionsAliveAndStartsEachRequestAfresh) {
  router_.GET("/echo", [](Context& c) {
    // Set for the first request only, so that finding X-Mark on the second answer would mean
    // response state leaked from one request to the next.
    if (c.Query("mark") == "yes") c.Header("X-Mark", "1");
    // The client's port stands for the connection: two answers with the same port came over the
    // same one.
    c.String(200, std::string(c.Query("v")) + "@" + std::to_string(c.request().remotePort()));
  });
  router_.POST("/echo", [](Context& c) { c.String(200, std::string(c.Body())); });
  StartServer();
  TestClient client(server_->Port());
  ASSERT_TRUE(client.connected());

  std::set<std::string> ports;
  // Cuts "1@54321" down to "@54321". A body without an '@' would make substr throw, so this suits
  // the GET route only.
  auto port = [](const std::string& body) { return body.substr(body.find('@')); };
  ASSERT_TRUE(client.Send(RequestText("GET", "/echo?v=1&mark=yes")));
  auto first = client.Read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Header("X-Mark"), "1");
  EXPECT_TRUE(first->keepAlive);
  ports.insert(port(first->body));

  ASSERT_TRUE(client.Send(RequestText("GET", "/echo?v=2")));
  auto second = client.Read();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body.substr(0, 2), "2@");
  EXPECT_FALSE(second->HasHeader("X-Mark"));
  ports.insert(port(second->body));

  // Pipelined: three requests in one write, answered in order.
  ASSERT_TRUE(client.Send(RequestText("POST", "/echo", {}, "body-a") + RequestText("GET", "/echo?v=3") +
                          RequestText("POST", "/echo", {}, "body-b")));
  // Read in the order sent: the bodies differ, so an answer out of turn shows up as a wrong body
  // below.
  auto a = client.Read();
  auto b = client.Read();
  auto d = client.Read();
  ASSERT_TRUE(a && b && d);
  EXPECT_EQ(a->body, "body-a");
  EXPECT_EQ(b->body.substr(0, 2), "3@");
  ports.insert(port(b->body));
  EXPECT_EQ(d->body, "body-b");
  EXPECT_EQ(ports.size(), 1u);  // one connection served them all
}

TEST_F(ServerTest, ConnectionsPastTheLimitAreClosedAtOnce) {
  router_.GET("/", [](Context& c) { c.String(200, "ok"); });
  ServerOptions options;
  options.maxConnections = 2;
  StartServer(options);
  // One request and its answer, with the connection left open. A connection the server closed
  // makes either the send or the read fail, and both count as not served.
  auto served = [](TestClient& client) {
    if (!client.Send(RequestText("GET", "/"))) return false;
    auto response = client.Read();
    return response && response->status == 200;
  };
  TestClient first(server_->Port());
  TestClient second(server_->Port());
  // A connect can succeed before the server has accepted it. A full exchange on both proves that
  // they are counted before the third one arrives.
  ASSERT_TRUE(served(first));
  ASSERT_TRUE(served(second));
  TestClient third(server_->Port());
  EXPECT_TRUE(third.WaitClosed()) << "a third connection is closed";
  EXPECT_TRUE(served(first)) << "the open ones go on";
  first.Close();
  // Once the server has seen the close, there is room again.
  bool again = false;
  // The server learns of the close on its own threads, so the place frees up a little later. Up to
  // 100 tries with 10 ms between them give it about a second; a refused client is destroyed before
  // the next try.
  for (int i = 0; i < 100 && !again; ++i) {
    TestClient next(server_->Port());
    again = served(next);
    if (!again) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(again);
}

TEST_F(ServerTest, ClosesWhenTheClientAsks) {
  router_.GET("/", [](Context& c) { c.String(200, "ok"); });
  router_.GET("/bye", [](Context& c) {
    c.Header("Connection", "close");
    c.String(200, "bye");
  });
  StartServer();
  struct Case {
    std::string name;
    std::string request;
    bool keptAlive;
  };
  // HTTP/1.1 keeps the connection unless someone says close, HTTP/1.0 closes it unless the client
  // asks for keep-alive. The HTTP/1.0 requests are written out by hand, and they need no Host
  // field.
  const Case cases[] = {
      {"close", RequestText("GET", "/", {{"Connection", "close"}}), false},
      {"handler says close", RequestText("GET", "/bye"), false},
      {"http/1.0", "GET / HTTP/1.0\r\n\r\n", false},
      {"http/1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
      {"http/1.1", RequestText("GET", "/"), true},
  };
  for (const auto& c : cases) {
    TestClient client(server_->Port());
    ASSERT_TRUE(client.Send(c.request)) << c.name;
    auto response = client.Read();
    ASSERT_TRUE(response) << c.name;
    EXPECT_EQ(response->status, 200) << c.name;
    EXPECT_EQ(response->keepAlive, c.keptAlive) << c.name;
    // The keepAlive flag is what the answer claims; this checks what the connection does, either
    // by waiting for its end or by using it once more.
    if (!c.keptAlive) {
      EXPECT_TRUE(client.WaitClosed()) << c.name;
    } else {
      ASSERT_TRUE(client.Send(c.request)) << c.name;
      EXPECT_TRUE(client.Read()) << c.name;
    }
  }
}

TEST_F(ServerTest, RefusesBadAndOversizedRequests) {
  router_.POST("/", [](Context& c) { c.String(200, std::to_string(c.Body().size())); });
  ServerOptions options;
  options.headerLimit = 1024;
  options.bodyLimit = 1000;
  StartServer(options);
  struct Case {
    std::string name;
    std::string wire;
    int status;
    std::string body;
  };
  // The sizes sit just past the limits set above. The header row has a 2000-byte field against
  // 1024. The declared body is 1001 bytes against 1000. The chunked body has no declared length: a
  // chunk of 3e8, which is 1000 in hex, just fits and the next chunk of one byte goes over.
  const Case cases[] = {
      {"garbage", "GARBAGE\r\n\r\n", 400, "400 Bad Request"},
      {"bad version", "GET / HTTP/3.0\r\n\r\n", 400, "400 Bad Request"},
      {"bad escape", "GET /%zz HTTP/1.1\r\n\r\n", 400, "400 Bad Request"},
      {"field without colon", "GET / HTTP/1.1\r\nBroken\r\n\r\n", 400, "400 Bad Request"},
      {"header too large", RequestText("GET", "/", {{"X-Big", std::string(2000, 'a')}}), 431,
       "431 Request Header Fields Too Large"},
      {"declared body too large", RequestText("POST", "/", {}, std::string(1001, 'b')), 413,
       "413 Request Entity Too Large"},
      {"chunked body too large",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n" + std::string(1000, 'c') +
           "\r\n1\r\nc\r\n0\r\n\r\n",
       413, "413 Request Entity Too Large"},
  };
  for (const auto& c : cases) {
    TestClient client(server_->Port());
    // The result is not checked, since the server may answer and close before it has taken all the
    // bytes; what counts is the answer.
    client.Send(c.wire);
    auto response = client.Read();
    ASSERT_TRUE(response) << c.name;
    EXPECT_EQ(response->status, c.status) << c.name;
    EXPECT_EQ(response->body, c.body) << c.name;
    EXPECT_EQ(response->Header("Content-Type"), "text/plain; charset=utf-8") << c.name;
    // After a malformed or oversized request the rest of the input cannot be taken for a next
    // request, so each of these answers ends the connection.
    EXPECT_FALSE(response->keepAlive) << c.name;
    EXPECT_TRUE(client.WaitClosed()) << c.name;
  }
  // Exactly at the limit is fine.
  TestClient client(server_->Port());
  client.Send(RequestText("POST", "/", {}, std::string(1000, 'b')));
  auto response = client.Read();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "1000");
}

TEST_F(ServerTest, LargeUploadWithExpectContinue) {
  // Size and hash stand in for the content: the answer stays short, yet a lost, doubled or swapped
  // block would change it.
  router_.POST("/upload", [](Context& c) {
    c.String(200,
             std::to_string(c.Body().size()) + ":" + std::to_string(std::hash<std::string_view>()(c.Body())));
  });
  StartServer();
  common::testing::TempDir dir;
  std::string content;
  // Counts upward so that no two stretches of the content are alike, and ends with the first
  // number that brings it to 3 MiB, 3145728 bytes, or more.
  for (int i = 0; content.size() < 3 * 1024 * 1024; ++i) content += std::to_string(i) + ",";
  common::testing::WriteFile(dir / "big", content);
  // The handler hashes a string_view and this a string; the standard guarantees equal hashes for
  // equal content.
  std::string want =
      std::to_string(content.size()) + ":" + std::to_string(std::hash<std::string>()(content)) + "|200";
  // --data-binary sends the file byte for byte, where -d would strip line breaks. The explicit
  // Expect field makes curl hold the body back for the interim answer.
  EXPECT_EQ(
      Curl({"-H", "Expect: 100-continue", "--data-binary", "@" + (dir / "big").string(), Url("/upload")}),
      want);
}

TEST_F(ServerTest, DisconnectsSilentAndSlowClients) {
  router_.GET("/", [](Context& c) { c.String(200, "ok"); });
  ServerOptions options;
  options.idleTimeout = 300ms;
  options.readTimeout = 300ms;
  StartServer(options);

  // Sends nothing, so idleTimeout ends it. The 5 seconds allowed here and below are far above the
  // 300 ms under test and leave room for a busy machine.
  TestClient silent(server_->Port());
  EXPECT_TRUE(silent.WaitClosed(5s));
  EXPECT_EQ(silent.raw(), "");

  TestClient slow(server_->Port());
  // Stops in the middle of a header field. From the first byte on readTimeout counts, and the
  // connection ends without any error answer.
  slow.Send("GET / HTTP/1.1\r\nHost: local");
  EXPECT_TRUE(slow.WaitClosed(5s));
  EXPECT_EQ(slow.raw(), "");

  // Served once, then quiet: the idle time starts again after a response.
  TestClient idle(server_->Port());
  idle.Send(RequestText("GET", "/"));
  ASSERT_TRUE(idle.Read());
  EXPECT_TRUE(idle.WaitClosed(5s));

  // The server still serves after all of that.
  TestClient fine(server_->Port());
  fine.Send(RequestText("GET", "/"));
  auto response = fine.Read();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "ok");
}

TEST_F(ServerTest, HeaderTimeoutBoundsTheHeadAndLeavesTheRestForTheBody) {
  router_.POST("/", [](Context& c) { c.String(200, std::string(c.Body())); });
  ServerOptions options;
  // With no idle limit, a close in this test can only come from the header or the read time.
  options.idleTimeout = 0ms;
  options.headerTimeout = 300ms;
  options.readTimeout = 5s;
  StartServer(options);

  // Header bytes trickling in: closed once the header time is up, though
  // the whole request would still have seconds.
  TestClient trickle(server_->Port());
  trickle.Send("POST / HTTP/1.1\r\n");
  // The second piece arrives halfway through the 300 ms. The time counts from the request's first
  // byte, so more bytes do not extend it.
  std::this_thread::sleep_for(150ms);
  trickle.Send("Host: x\r\n");
  // Waits 3 seconds, less than the 5 of readTimeout, so a close within that span is the work of
  // headerTimeout.
  EXPECT_TRUE(trickle.WaitClosed(3s));
  EXPECT_EQ(trickle.raw(), "");

  // A head in time and a body that comes later than the header time: the
  // body has the rest of the read time.
  TestClient slowBody(server_->Port());
  slowBody.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nab");
  // 600 ms is twice the header time but well inside the read time: it would end the connection if
  // the header limit still ran during the body.
  std::this_thread::sleep_for(600ms);
  slowBody.Send("cd");
  auto response = slowBody.Read();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "abcd");
}

TEST_F(ServerTest, ZeroTimeoutsMeanNoLimit) {
  router_.GET("/", [](Context& c) { c.String(200, "ok"); });
  ServerOptions options;
  options.idleTimeout = 0ms;
  options.readTimeout = 0ms;
  options.writeTimeout = 0ms;
  StartServer(options);
  TestClient client(server_->Port());
  // Silence before the first byte tries the idle limit, the pause inside the head below tries the
  // read limit. A zero taken literally would close the connection at once. headerTimeout is zero
  // by default.
  std::this_thread::sleep_for(500ms);
  client.Send("GET / HTTP/1.1\r\n");
  std::this_thread::sleep_for(200ms);
  client.Send("Host: x\r\n\r\n");
  auto response = client.Read();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "ok");
}

TEST_F(ServerTest, HandlerExceptionsAnswer500AndServingGoesOn) {
  // The response is already written when the exception leaves, and must be thrown away: the client
  // gets the 500 and nothing of "partial".
  router_.GET("/boom", [](Context& c) {
    c.String(200, "partial");
    throw std::runtime_error("boom");
  });
  // Not derived from std::exception, so there is no text to log; the log line says "unknown
  // exception" instead.
  router_.GET("/int", [](Context&) { throw 7; });
  // A 500 is still possible here only because nothing of the stream goes out before the handler
  // has returned.
  router_.GET("/stream-then-throw", [](Context& c) {
    auto writer = c.Stream(200, "text/plain");
    writer->Write("never sent");
    throw std::runtime_error("late");
  });
  router_.GET("/ok", [](Context& c) { c.String(200, "ok"); });
  // Stop joins the server's threads, and a handler runs on one of them, so waiting would never
  // end. Stop throws instead, which then counts as any other failure of a handler.
  router_.GET("/stop", [this](Context&) { server_->Stop(); });
  StartServer();
  TestClient client(server_->Port());
  // All five go over one connection, with the working route last, so its answer shows that the
  // failures hurt neither the connection nor the server. The log is checked in this order.
  for (std::string_view path : {"/boom", "/int", "/stream-then-throw", "/stop", "/ok"}) {
    client.Send(RequestText("GET", path));
    auto response = client.Read();
    ASSERT_TRUE(response) << path;
    if (path == "/ok") {
      EXPECT_EQ(response->status, 200);
      EXPECT_EQ(response->body, "ok");
    } else {
      EXPECT_EQ(response->status, 500) << path;
      EXPECT_EQ(response->body, "500 Internal Server Error") << path;
      EXPECT_TRUE(response->keepAlive) << path;
    }
  }
  auto log = Log();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0], "handler of GET /boom failed: boom");
  EXPECT_EQ(log[1], "handler of GET /int failed: unknown exception");
  EXPECT_EQ(log[2], "handler of GET /stream-then-throw failed: late");
  EXPECT_EQ(log[3], "handler of GET /stop failed: Server::Stop called from one of the server's threads");
}

TEST_F(ServerTest, StreamsEventsToCurl) {
  std::jthread producer;
  router_.GET("/events", [&producer](Context& c) {
    c.Header("Cache-Control", "no-cache");
    auto writer = c.Stream(200, "text/event-stream");
    // The writer is captured by value: this copy keeps the stream usable after the handler has
    // returned, while the events are still being written.
    producer = std::jthread([writer] {
      for (int i = 1; i <= 3; ++i) {
        ASSERT_TRUE(writer->Write("data: event " + std::to_string(i) + "\n\n"));
        std::this_thread::sleep_for(20ms);
      }
      // Ends the chunked body. Without it curl would go on waiting for more events until its time
      // ran out.
      writer->Close();
    });
  });
  StartServer();
  // -N turns off curl's output buffering. The status after the bar comes once curl has seen the
  // stream end properly.
  EXPECT_EQ(Curl({"-N", Url("/events")}), "data: event 1\n\ndata: event 2\n\ndata: event 3\n\n|200");
}

TEST_F(ServerTest, StreamSendsEachChunkWhenWritten) {
  // Carries the writer from the handler's thread to the test's. A promise takes one value, so the
  // route may be requested once.
  std::promise<std::shared_ptr<StreamWriter>> handed;
  router_.GET("/stream", [&handed](Context& c) {
    c.String(200, "first;");  // written before streaming: goes out as the first chunk
    handed.set_value(c.Stream(200, "text/plain"));
  });
  StartServer();
  TestClient client(server_->Port());
  client.Send(RequestText("GET", "/stream"));
  auto writer = handed.get_future().get();
  ASSERT_TRUE(client.ReadUntil("\r\n\r\n"));
  EXPECT_NE(client.raw().find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  // HTTP/1.1 keeps connections by default, so a stream that leaves the connection open needs no
  // Connection field.
  EXPECT_EQ(client.raw().find("Connection:"), std::string::npos);
  // The type of the text written first stands.
  EXPECT_NE(client.raw().find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
  // A chunk is its size in hex, a line break, the data and another line break: "first;" is 6
  // bytes.
  EXPECT_TRUE(client.ReadUntil("6\r\nfirst;\r\n"));
  ASSERT_TRUE(writer->Write("one"));
  EXPECT_TRUE(client.ReadUntil("3\r\none\r\n"));
  ASSERT_TRUE(writer->Write(std::string(300, 'x')));
  // 300 bytes are 12c in hex, which tells a hex size from a decimal one; the short chunks could
  // not.
  EXPECT_TRUE(client.ReadUntil("12c\r\n" + std::string(300, 'x') + "\r\n"));
  EXPECT_TRUE(writer->Write(""));  // ignored, would end the body otherwise
  writer->Close();
  EXPECT_FALSE(writer->Write("late"));
  // The chunk of size zero marks the end of the body.
  EXPECT_TRUE(client.ReadUntil("\r\n0\r\n\r\n"));
  // Nothing follows the end mark, so the write refused after Close left no bytes behind.
  EXPECT_TRUE(client.raw().ends_with("\r\n0\r\n\r\n"));
  EXPECT_FALSE(client.WaitClosed(200ms));  // kept for the next request
}

// The connection outlives a stream only when the chunked coding marked the end
// of the body and neither side asked to close.
TEST_F(ServerTest, StreamKeepsTheConnectionUnlessEitherSideEndsIt) {
  router_.GET("/stream", [](Context& c) {
    if (c.Query("close") == "1") c.Header("Connection", "close");
    auto writer = c.Stream(200, "text/plain");
    writer->Write("part");
    writer->Close();
  });
  router_.GET("/next", [](Context& c) { c.String(200, "next-body"); });
  StartServer();
  struct Case {
    const char* name;
    std::string request;
    bool kept;
  };
  // HTTP/1.0 has no chunks, so the end of the connection is the only end mark its stream can have,
  // even when the client asks for keep-alive.
  const Case cases[] = {
      {"http/1.1", RequestText("GET", "/stream"), true},
      {"client asks to close", RequestText("GET", "/stream", {{"Connection", "close"}}), false},
      {"handler asks to close", RequestText("GET", "/stream?close=1"), false},
      {"http/1.0 has no chunked coding", "GET /stream HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false},
  };
  for (const auto& tc : cases) {
    TestClient client(server_->Port());
    // The second request is pipelined behind the stream: it must be neither
    // lost nor answered in the middle of the stream.
    client.Send(tc.request + RequestText("GET", "/next"));
    if (tc.kept) {
      ASSERT_TRUE(client.ReadUntil("next-body")) << tc.name;
      auto end = client.raw().find("\r\n0\r\n\r\n");
      ASSERT_NE(end, std::string::npos) << tc.name;
      // The search starts at 1 to step over the status line of the stream itself, at offset 0, and
      // so finds that of the second answer. It must come after the stream's end mark.
      EXPECT_LT(end, client.raw().find("HTTP/1.1 200 OK", 1)) << tc.name;
      EXPECT_EQ(client.raw().find("Connection: close"), std::string::npos) << tc.name;
    } else {
      EXPECT_TRUE(client.WaitClosed()) << tc.name;
      EXPECT_NE(client.raw().find("Connection: close\r\n"), std::string::npos) << tc.name;
      EXPECT_NE(client.raw().find("part"), std::string::npos) << tc.name;
      // A connection that ends with the stream drops the request waiting behind it, without an
      // answer.
      EXPECT_EQ(client.raw().find("next-body"), std::string::npos) << tc.name;
    }
  }
}

TEST_F(ServerTest, ARequestSentWhileTheStreamRunsIsAnsweredAfterIt) {
  std::promise<std::shared_ptr<StreamWriter>> handed;
  router_.GET("/stream", [&handed](Context& c) { handed.set_value(c.Stream(200, "text/plain")); });
  router_.GET("/next", [](Context& c) { c.String(200, "next-body"); });
  StartServer();
  TestClient client(server_->Port());
  client.Send(RequestText("GET", "/stream"));
  auto writer = handed.get_future().get();
  ASSERT_TRUE(client.ReadUntil("\r\n\r\n"));
  client.Send(RequestText("GET", "/next"));
  std::this_thread::sleep_for(50ms);  // let the server read it while streaming
  ASSERT_TRUE(writer->Write("during"));
  ASSERT_TRUE(client.ReadUntil("during\r\n"));
  // The chunk written after the second request has arrived, yet no answer to that request: the
  // server holds it back until the stream is closed.
  EXPECT_EQ(client.raw().find("next-body"), std::string::npos);
  writer->Close();
  EXPECT_TRUE(client.ReadUntil("next-body"));
}

TEST_F(ServerTest, StreamNoticesTheClientLeaving) {
  std::promise<std::shared_ptr<StreamWriter>> handed;
  std::promise<void> closed;
  router_.GET("/stream", [&](Context& c) {
    auto writer = c.Stream(200, "text/event-stream");
    // Runs on a server thread, so it signals through a promise. Setting the promise twice would
    // throw, so this also relies on the callback running once.
    writer->OnClose([&closed] { closed.set_value(); });
    handed.set_value(writer);
  });
  StartServer();
  // The client lives inside this lambda and closes its connection on return, while the writer is
  // handed out and outlives it.
  auto writer = [&] {
    TestClient client(server_->Port());
    client.Send(RequestText("GET", "/stream"));
    auto w = handed.get_future().get();
    EXPECT_TRUE(client.ReadUntil("\r\n\r\n"));
    return w;
  }();  // the client is gone here
  // Nothing was written since the client left: the server must notice the closed connection by
  // itself, not by a failed write.
  EXPECT_EQ(closed.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(writer->Closed());
  EXPECT_FALSE(writer->Write("anyone?"));
  bool calledAtOnce = false;
  // On a stream that is already closed the callback runs inside OnClose, so a plain bool read
  // right afterwards is enough.
  writer->OnClose([&calledAtOnce] { calledAtOnce = true; });
  EXPECT_TRUE(calledAtOnce);
}

TEST_F(ServerTest, SlowStreamReaderIsDropped) {
  std::promise<std::shared_ptr<StreamWriter>> handed;
  router_.GET("/stream", [&](Context& c) { handed.set_value(c.Stream(200, "application/octet-stream")); });
  ServerOptions options;
  // Room for four of the 16 KiB blocks below.
  options.streamBufferLimit = 64 * 1024;
  StartServer(options);
  TestClient client(server_->Port());  // never reads
  client.Send(RequestText("GET", "/stream"));
  auto writer = handed.get_future().get();
  std::string block(16 * 1024, 'z');
  bool refused = false;
  // The socket buffers take some megabytes before the server's own queue fills.
  for (int i = 0; i < 20000 && !refused; ++i) refused = !writer->Write(block);
  // The loop gives up after 20000 blocks, about 312 MiB. A server that queued without a limit
  // would get there and fail here.
  EXPECT_TRUE(refused);
  // A refused write ends the whole stream: with a block missing, the client could not make sense
  // of the rest.
  EXPECT_TRUE(writer->Closed());
}

TEST_F(ServerTest, HijackHandsTheConnectionOver) {
  router_.GET("/upgrade", [](Context& c) {
    // Hijacking discards the response written so far; the client sees only what the callback
    // sends.
    c.String(200, "never sent");
    c.Hijack([](Hijacked&& taken) {
      std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: " +
                          std::string(taken.request.headers().Get("Upgrade")) +
                          "\r\nConnection: Upgrade\r\n\r\nbuffered=" + taken.buffered + "\n";
      // With an error code the write reports a lost client here, where the overload without one
      // would throw out of the callback.
      boost::beast::error_code ec;
      boost::asio::write(taken.stream, boost::asio::buffer(reply), ec);
    });
  });
  StartServer();
  TestClient client(server_->Port());
  // The head announces no body, so "EXTRA" belongs to the next protocol. The server has read it
  // along with the head and must pass it on in `buffered`, or it would be lost.
  client.Send(RequestText("GET", "/upgrade", {{"Connection", "Upgrade"}, {"Upgrade", "echo"}}) + "EXTRA");
  // The callback keeps nothing of the connection, so it closes once the reply is out.
  EXPECT_TRUE(client.WaitClosed());
  EXPECT_EQ(
      client.raw(),
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\nbuffered=EXTRA\n");
}

TEST_F(ServerTest, MultipartUploadFromCurl) {
  router_.POST("/upload", [](Context& c) {
    // Fails when the request is not multipart, which the last check of this test uses.
    auto file = c.FormFile("file");
    if (!file) return c.String(400, file.error().message);
    auto form = c.MultipartForm();
    c.JSON(200, {{"note", form->get().Value("note").value_or("-")},
                 {"filename", file->get().filename},
                 {"type", file->get().header.Get("Content-Type")},
                 {"size", file->get().size()},
                 {"content", file->get().content}});
  });
  StartServer();
  common::testing::TempDir dir;
  common::testing::WriteFile(dir / "local-name.bin", "firmware-bytes");
  // ";filename=" sends another name than the one on disk, so the answer must show the name from
  // the form. "firmware-bytes" is 14 bytes long.
  EXPECT_EQ(Curl({"-F", "note=hello world", "-F",
                  "file=@" + (dir / "local-name.bin").string() + ";filename=fw.bin", Url("/upload")}),
            R"({"content":"firmware-bytes","filename":"fw.bin","note":"hello world","size":14,)"
            R"("type":"application/octet-stream"}|200)");
  EXPECT_EQ(Curl({"-d", "a=b", Url("/upload")}), "request Content-Type isn't multipart/form-data|400");
}

// What a body plan in the style of an API server says: small bodies in
// memory for every route, large multipart uploads spooled for /upload.
ServerOptions PlannedOptions(const std::filesystem::path& spoolDir, unsigned maxSpooled = 4) {
  ServerOptions options;
  options.bodyLimit = 64 * 1024 * 1024;
  options.maxSpooledBodies = maxSpooled;
  // The folder is captured by value because the plan is called on server threads long after this
  // function has returned.
  options.bodyPlan = [spoolDir](const Request& r) {
    // The first value is the body limit, the second the folder to spool into; an empty folder
    // keeps the body in memory.
    if (r.path() == "/upload") return BodyPlan{8 * 1024 * 1024, spoolDir};
    if (r.path() == "/huge") return BodyPlan{~std::uint64_t{0}, {}};  // cut to bodyLimit
    return BodyPlan{1024 * 1024, {}};
  };
  return options;
}

TEST_F(ServerTest, BodyPlanRefusesLongBodiesBeforeReadingThem) {
  router_.POST("/json", [](Context& c) { c.String(200, std::to_string(c.Body().size())); });
  router_.POST("/huge", [](Context& c) { c.String(200, std::to_string(c.Body().size())); });
  common::testing::TempDir dir;
  StartServer(PlannedOptions(dir.path()));
  // Exactly what the plan allows for /json, 1048576 bytes: sent as it is, it passes, and one byte
  // more is refused.
  const std::string mib(1024 * 1024, 'j');
  struct Case {
    std::string name;
    std::string wire;  // sent whole; a declared body may be missing
    int status;
    std::string body;
  };
  std::string chunked = "POST /json HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  // 16 chunks of hex 10000, or 65536 bytes, add up to exactly 1 MiB. The single byte after the
  // loop is the one too many.
  for (int i = 0; i < 16; ++i) chunked += "10000\r\n" + std::string(0x10000, 'c') + "\r\n";
  chunked += "1\r\nc\r\n0\r\n\r\n";
  // /huge asks for the largest number there is, so 67108865, one byte over 64 MiB, shows that
  // bodyLimit still cuts the plan.
  const Case cases[] = {
      // Only the head is sent: the answer cannot have waited for the body.
      {"declared length over the plan",
       "POST /json HTTP/1.1\r\nContent-Length: " + std::to_string(mib.size() + 1) + "\r\n\r\n", 413,
       "413 Request Entity Too Large"},
      {"declared 200 MiB", "POST /json HTTP/1.1\r\nContent-Length: 209715200\r\n\r\n", 413,
       "413 Request Entity Too Large"},
      {"declared length over the server's limit", "POST /huge HTTP/1.1\r\nContent-Length: 67108865\r\n\r\n",
       413, "413 Request Entity Too Large"},
      {"chunked body that grows past the plan", chunked, 413, "413 Request Entity Too Large"},
      {"at the plan's limit", RequestText("POST", "/json", {}, mib), 200, std::to_string(mib.size())},
  };
  for (const auto& c : cases) {
    TestClient client(server_->Port());
    client.Send(c.wire);
    auto response = client.Read();
    ASSERT_TRUE(response) << c.name;
    EXPECT_EQ(response->status, c.status) << c.name;
    EXPECT_EQ(response->body, c.body) << c.name;
  }
}

TEST_F(ServerTest, TheHeadCheckAnswersBeforeAnyBodyIsRead) {
  common::testing::TempDir dir;
  // With a single spool place, one refused upload that kept it would make the admitted upload at
  // the end answer 503.
  ServerOptions options = PlannedOptions(dir / "spool", 1);
  std::atomic<int> planned{0};
  // Wraps the plan set by PlannedOptions. The capture copies the old function before the
  // assignment replaces it. The counter is atomic because plans run on server threads.
  options.bodyPlan = [plan = options.bodyPlan, &planned](const Request& r) {
    ++planned;
    return plan(r);
  };
  options.admit = [](Context& c) {
    if (c.GetHeader("X-Key") == "open sesame") {
      c.Set("holder", std::string("key holder"));
      return true;
    }
    c.Header("WWW-Authenticate", "Key");
    c.String(401, "no key");
    return false;
  };
  // This test builds the server itself, not through StartServer, so it has to connect the log too.
  options.errorLog = [this](std::string_view line) {
    std::lock_guard lock(logMutex_);
    log_.emplace_back(line);
  };
  // Not through the router, which starts each dispatch afresh: the handler
  // itself sees what the check stored.
  server_ = std::make_unique<Server>(std::move(options), [](Context& c) {
    auto holder = c.Get("holder");
    // The plan puts a body either in memory or in a file and the other size is zero, so the sum is
    // the length in both cases.
    c.String(200, std::string(holder ? std::any_cast<std::string>(*holder) : "nobody") + " sent " +
                      std::to_string(c.Body().size() + c.request().spooledBody().size()));
  });
  ASSERT_TRUE(server_->Start());
  // Ends after a field, without the blank line, so that a case can add more fields before it
  // closes the head.
  const std::string upload =
      "POST /upload HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: "
      "200000000\r\n";
  struct Case {
    std::string name;
    std::string head;  // sent alone; the body it announces never comes
    bool closes;       // the connection ends after the answer
  };
  // The first four announce a body and must close, because its bytes could still arrive and would
  // be taken for the next request. The last one announces none, so its connection can go on.
  const Case cases[] = {
      {"an upload of 200 MB", upload + "\r\n", true},
      {"an upload that waits for 100 Continue", upload + "Expect: 100-continue\r\n\r\n", true},
      {"a JSON body of 200 MB", "POST /json HTTP/1.1\r\nContent-Length: 200000000\r\n\r\n", true},
      {"a chunked body", "POST /json HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", true},
      {"no body", "GET /json HTTP/1.1\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    TestClient client(server_->Port());
    ASSERT_TRUE(client.Send(c.head)) << c.name;
    auto refused = client.Read(3s);
    ASSERT_TRUE(refused) << c.name << ": no answer while the body was not sent";
    EXPECT_EQ(refused->status, 401) << c.name;
    EXPECT_EQ(refused->body, "no key") << c.name;
    EXPECT_EQ(refused->Header("WWW-Authenticate"), "Key") << c.name;
    // raw() holds all that was received, so this also catches an interim answer sent ahead of the
    // 401.
    EXPECT_EQ(client.raw().find("100 Continue"), std::string::npos) << c.name;
    EXPECT_EQ(refused->keepAlive, !c.closes) << c.name;
    if (c.closes) {
      EXPECT_TRUE(client.WaitClosed(3s)) << c.name;
    } else {
      // The connection serves the next request.
      ASSERT_TRUE(client.Send(RequestText("POST", "/json", {{"X-Key", "open sesame"}}, "{}"))) << c.name;
      auto next = client.Read();
      ASSERT_TRUE(next) << c.name;
      EXPECT_EQ(next->body, "key holder sent 2") << c.name;
    }
  }
  // No refused request was planned for (the one admitted was), and none held
  // the only spool place.
  EXPECT_EQ(planned, 1);
  TestClient holder(server_->Port());
  // Planned as an upload, so its 5 bytes go through the one spool place. They are no valid
  // multipart form, which does not matter as the handler only counts them.
  ASSERT_TRUE(holder.Send(
      "POST /upload HTTP/1.1\r\nX-Key: open sesame\r\nContent-Type: multipart/form-data; boundary=b\r\n"
      "Content-Length: 5\r\n\r\nhello"));
  auto admitted = holder.Read();
  ASSERT_TRUE(admitted);
  EXPECT_EQ(admitted->status, 200);
  EXPECT_EQ(admitted->body, "key holder sent 5");
  EXPECT_EQ(planned, 2);
  // A refusal is a normal answer, not a failure, so it leaves no line in the log.
  EXPECT_TRUE(Log().empty());
}

TEST_F(ServerTest, AHeadCheckThatThrowsAnswers500) {
  ServerOptions options;
  options.admit = [](Context& c) -> bool {
    if (c.request().path() == "/fine") return true;
    throw std::runtime_error("session store gone");
  };
  router_.POST("/fine", [](Context& c) { c.String(200, std::string(c.Body())); });
  StartServer(std::move(options));
  TestClient client(server_->Port());
  // The body never comes, so the 500 has to be sent without waiting for it.
  ASSERT_TRUE(client.Send("POST /broken HTTP/1.1\r\nContent-Length: 200000000\r\n\r\n"));
  auto failed = client.Read(3s);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(failed->body, "500 Internal Server Error");
  // The log names the head check, not the handler, as the source of the failure.
  EXPECT_EQ(Log(), std::vector<std::string>{"head check of POST /broken failed: session store gone"});
  // A new connection, since the first one still has an announced body outstanding.
  TestClient fine(server_->Port());
  ASSERT_TRUE(fine.Send(RequestText("POST", "/fine", {}, "body")));
  auto served = fine.Read();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->body, "body");
}

TEST_F(ServerTest, SpooledBodiesLiveInAnUnnamedPrivateFile) {
  common::testing::TempDir dir;
  const std::filesystem::path spool = dir / "spool";
  std::mutex seenMutex;
  std::vector<std::string> seen;  // what each handler found
  router_.POST("/upload", [&](Context& c) {
    const SpooledBody& spooled = c.request().spooledBody();
    struct stat st {};
    // The file has no name to look up, so its mode is read through the descriptor. The mask
    // removes the file type bits and leaves the permissions: 0600 is read and write for the owner
    // alone.
    bool privateFile = spooled.fd() >= 0 && ::fstat(spooled.fd(), &st) == 0 && (st.st_mode & 0777) == 0600;
    std::size_t names = 0;
    // Counts what is in the folder while the body's file is still open: zero means that the file
    // has no entry there even during the request.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(spool)) ++names;
    auto file = c.FormFile("file");
    // For a spooled upload this reads "0 1 1 0": nothing in memory, a body in the file, the file
    // private, no names in the folder.
    std::string line = std::to_string(c.Body().size()) + " " + std::to_string(spooled.size() > 0) + " " +
                       std::to_string(privateFile) + " " + std::to_string(names);
    {
      std::lock_guard lock(seenMutex);
      seen.push_back(line);
    }
    if (!file) return c.String(400, file.error().message);
    c.String(200, std::to_string(file->get().size()) + ":" +
                      std::to_string(std::hash<std::string_view>()(file->get().content)));
  });
  router_.POST("/json", [](Context& c) {
    c.String(200, std::to_string(c.Body().size()) + " " + std::to_string(c.request().spooledBody().fd()));
  });
  StartServer(PlannedOptions(spool));
  std::string content;
  for (int i = 0; content.size() < 3 * 1024 * 1024; ++i) content += std::to_string(i) + ";";
  common::testing::WriteFile(dir / "image.bin", content);
  std::string want = std::to_string(content.size()) + ":" + std::to_string(std::hash<std::string>()(content));
  EXPECT_EQ(Curl({"-F", "file=@" + (dir / "image.bin").string(), Url("/upload")}), want + "|200");
  // Held in memory, not spooled: the route's plan says so.
  EXPECT_EQ(Curl({"--data-binary", "x=1", Url("/json")}), "3 -1|200");
  // Over the upload route's own limit.
  common::testing::WriteFile(dir / "too-big.bin", std::string(8 * 1024 * 1024, 'z'));
  // The file alone is exactly the 8 MiB allowed; the multipart boundaries and part headers around
  // it push the body over.
  EXPECT_EQ(Curl({"-F", "file=@" + (dir / "too-big.bin").string(), Url("/upload")}),
            "413 Request Entity Too Large|413");
  std::lock_guard lock(seenMutex);
  // One entry for two uploads: the one that was too big did not get as far as the handler.
  EXPECT_EQ(seen, std::vector<std::string>{"0 1 1 0"});
  // Nothing stays behind in the spool folder.
  EXPECT_TRUE(std::filesystem::is_empty(spool));
}

TEST_F(ServerTest, SpooledBodiesBeyondTheLimitAnswer503UntilAPlaceIsFree) {
  common::testing::TempDir dir;
  router_.POST("/upload",
               [](Context& c) { c.String(200, std::to_string(c.request().spooledBody().size())); });
  StartServer(PlannedOptions(dir.path(), 1));
  const std::string head =
      "POST /upload HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: 100\r\n\r\n";
  TestClient first(server_->Port());
  std::string expecting = head;
  // The head ends with the line break of its last field and the empty line. Inserting 2 bytes
  // before the end puts the new field ahead of that empty line.
  expecting.insert(expecting.size() - 2, "Expect: 100-continue\r\n");
  ASSERT_TRUE(first.Send(expecting));
  // The server took the place before it asked for the body.
  ASSERT_TRUE(first.ReadUntil("100 Continue"));
  // 10 of the 100 announced bytes, so the request stays unfinished and keeps its place.
  ASSERT_TRUE(first.Send("part of it"));
  // The first body holds the only place until its request ends.
  TestClient second(server_->Port());
  second.Send(head + std::string(100, 'x'));
  auto refused = second.Read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, "503 Service Unavailable");
  // Bodies that are not spooled never wait for a place.
  TestClient plain(server_->Port());
  plain.Send(RequestText("POST", "/other", {}, "{}"));
  auto answered = plain.Read();
  ASSERT_TRUE(answered);
  // No route has this path, so the 404 shows that the request got past the spool limit to the
  // router.
  EXPECT_EQ(answered->status, 404);
  first.Close();  // hangs up in the middle of its body
  std::optional<testing::TestResponse> later;
  // The place is given back when the server notices the hang-up, some time after Close. Each try
  // sends a complete upload and goes on while the answer is 503 or missing, for up to 50 tries.
  for (int attempt = 0; attempt < 50; ++attempt) {
    TestClient third(server_->Port());
    third.Send(head + std::string(100, 'y'));
    later = third.Read();
    if (later && later->status != 503) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(later);
  EXPECT_EQ(later->status, 200);
  EXPECT_EQ(later->body, "100");
}

TEST_F(ServerTest, ServesFiles) {
  common::testing::TempDir dir;
  std::string content;
  for (int i = 0; content.size() < 200 * 1024; ++i) content += "line " + std::to_string(i) + "\n";
  common::testing::WriteFile(dir / "big.txt", content);
  router_.GET("/file", [&](Context& c) { c.File(dir / "big.txt"); });
  router_.HEAD("/file", [&](Context& c) { c.File(dir / "big.txt"); });
  router_.GET("/missing", [&](Context& c) { c.File(dir / "nope.txt"); });
  StartServer();

  TestClient client(server_->Port());
  client.Send(RequestText("GET", "/file"));
  auto got = client.Read();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->Header("Content-Type"), "text/plain; charset=utf-8");
  // Compared as a bool, so that a mismatch does not print both copies of 200 KiB.
  EXPECT_TRUE(got->body == content);

  client.Send(RequestText("HEAD", "/file"));
  // The answer to HEAD gives the file's length but no body, so the reader must be told not to wait
  // for one.
  auto head = client.Read(5s, true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Header("Content-Length"), std::to_string(content.size()));
  EXPECT_EQ(head->body, "");
  client.Send(RequestText("GET", "/missing"));  // the HEAD answer carried no body
  auto missing = client.Read();
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "404 page not found");
}

TEST_F(ServerTest, StartFailsClearly) {
  router_.GET("/", [](Context& c) { c.String(200, "ok"); });
  StartServer();
  // The second Start fails without harm to the running server, which still holds its port for the
  // next check.
  EXPECT_EQ(server_->Start().error().message, "server already started");

  ServerOptions taken;
  // Asks for the very port the fixture's server listens on, so that binding has to fail.
  taken.port = server_->Port();
  Server second(taken, [](Context&) {});
  auto failed = second.Start();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message,
            "listen tcp 127.0.0.1:" + std::to_string(server_->Port()) + ": Address already in use");

  ServerOptions bad;
  bad.address = "not-an-address";
  Server third(bad, [](Context&) {});
  // The message shows port 0 as it was asked for, since no port was picked.
  EXPECT_EQ(third.Start().error().message, "listen tcp not-an-address:0: invalid address");

  server_->Stop();
  // Stopping is final for a server, unlike a failed start, which can be tried again.
  EXPECT_EQ(server_->Start().error().message, "server stopped");
  // A failed start may be retried once the port is free.
  auto retried = second.Start();
  ASSERT_TRUE(retried) << retried.error().message;
  TestClient client(second.Port());
  client.Send(RequestText("GET", "/"));
  auto response = client.Read();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);  // its handler writes nothing
  EXPECT_EQ(response->body, "");
}

TEST_F(ServerTest, StopFinishesRunningRequestsAndClosesTheRest) {
  std::promise<void> entered;
  std::promise<void> release;
  // The handler waits on this shared future, so the test decides when the slow request ends.
  auto released = release.get_future().share();
  router_.GET("/slow", [&](Context& c) {
    entered.set_value();
    // Holds one of the server's 4 default threads; the other connections are served by the rest.
    released.wait();
    c.String(200, "finished");
  });
  router_.GET("/", [](Context& c) { c.String(200, "ok"); });
  std::promise<void> streamClosed;
  router_.GET("/stream", [&](Context& c) {
    // The handler keeps no writer, yet the stream stays open after it returns: the client below
    // still waits on it until Stop ends it.
    c.Stream(200, "text/plain")->OnClose([&streamClosed] { streamClosed.set_value(); });
  });
  StartServer();

  TestClient idle(server_->Port());
  idle.Send(RequestText("GET", "/"));
  ASSERT_TRUE(idle.Read());
  TestClient streaming(server_->Port());
  streaming.Send(RequestText("GET", "/stream"));
  ASSERT_TRUE(streaming.ReadUntil("\r\n\r\n"));
  TestClient busy(server_->Port());
  busy.Send(RequestText("GET", "/slow"));
  // Stop must find the slow request already in its handler; called earlier, it could close that
  // connection as an idle one.
  entered.get_future().wait();

  // Stop waits for running handlers, so it needs a thread of its own while this one checks the
  // clients and releases the handler.
  std::jthread stopper([this] { server_->Stop(); });
  // These two end while the slow handler is still held, so Stop does not wait for it before
  // closing the others.
  EXPECT_TRUE(idle.WaitClosed());
  EXPECT_TRUE(streaming.WaitClosed());
  EXPECT_EQ(streamClosed.get_future().wait_for(5s), std::future_status::ready);
  // Released well within the 5 seconds of the default stopTimeout, so the answer can still be
  // sent.
  release.set_value();
  auto response = busy.Read();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "finished");
  // The answer itself tells the client that the connection ends, although the request did not ask
  // for that.
  EXPECT_FALSE(response->keepAlive);
  EXPECT_TRUE(busy.WaitClosed());
  // Once Stop has returned nothing listens on the port any more, so the connection attempt below
  // has to fail.
  stopper.join();
  TestClient late(server_->Port());
  EXPECT_FALSE(late.connected());
}

}  // namespace
}  // namespace common::http
