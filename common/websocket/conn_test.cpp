/*
 * Runs Conn against a real HTTP server and a Beast client over loopback. The server's handler
 * upgrades a request, hands the Conn to the test thread through connPromise_, and reports the end
 * through closed_. Both promises can be set only once, so a test may upgrade just one connection.
 * The client calls block, while the server works on its own threads.
 */
#include "common/websocket/conn.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <future>

#include "common/http/hijack.hpp"
#include "common/http/server.hpp"
#include "common/websocket/handshake.hpp"

namespace common::websocket {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// A server whose every request is upgraded; the test reaches the
// connection through `conn`.
class ConnTest : public ::testing::Test {
 protected:
  void Start(ConnOptions options = {}) {
    options_ = std::move(options);
    // Replaces any onClose given by the test, so closed_ is the way to see the end.
    options_.onClose = [this] { closed_.set_value(); };
    server_ = std::make_unique<http::Server>(http::ServerOptions{}, [this](http::Context& c) {
      auto accept = CheckUpgrade(c.request());
      if (!accept) return c.String(accept.error().status, accept.error().message);
      // The key is copied into the callback because accept is local to the request handler.
      c.Hijack([this, key = *accept](http::Hijacked&& taken) {
        auto conn = Conn::Accept(std::move(taken), key, options_);
        connPromise_.set_value(conn);
      });
    });
    ASSERT_TRUE(server_->Start());
  }

  // A Beast client connected and upgraded.
  std::unique_ptr<ws::stream<tcp::socket>> Client() {
    auto client = std::make_unique<ws::stream<tcp::socket>>(io_);
    client->next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server_->Port()));
    client->handshake("127.0.0.1", "/events?monitor");
    // The client can see the 101 answer before the handler has set the promise, so this waits for
    // it.
    conn_ = connPromise_.get_future().get();
    return client;
  }

  std::string Read(ws::stream<tcp::socket>& client) {
    beast::flat_buffer buffer;
    client.read(buffer);
    return beast::buffers_to_string(buffer.data());
  }

  // The connection goes before the server whose io_context serves it.
  void TearDown() override {
    // The server may still be needed after this: ~Conn posts its work to the server's executor.
    conn_.reset();
    server_.reset();
  }

  net::io_context io_;
  ConnOptions options_;
  std::promise<std::shared_ptr<Conn>> connPromise_;
  std::promise<void> closed_;
  std::shared_ptr<Conn> conn_;
  std::unique_ptr<http::Server> server_;
};

TEST_F(ConnTest, SendsTextFromAnyThreadInOrder) {
  Start();
  auto client = Client();
  std::thread sender([&] {
    // The largest frame is 12 bytes, 10 of text and 2 of header, so 100 of them stay far below the
    // default limit of 1048576 and no send is refused.
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(conn_->SendText("message " + std::to_string(i)));
  });
  sender.join();
  for (int i = 0; i < 100; ++i) EXPECT_EQ(Read(*client), "message " + std::to_string(i));
  EXPECT_TRUE(client->got_text());
}

TEST_F(ConnTest, AnswersPingsAndHandsOverMessages) {
  std::promise<std::string> got;
  Start(ConnOptions{.onMessage = [&](std::string_view m, bool text) {
    if (text) got.set_value(std::string(m));
  }});
  auto client = Client();
  std::string pong;
  // Beast calls this only while the client is reading, so the pong is noticed during the later
  // Read.
  client->control_callback([&](ws::frame_type kind, beast::string_view payload) {
    if (kind == ws::frame_type::pong) pong = std::string(payload);
  });
  client->ping("are you there");
  client->write(net::buffer(std::string("hello")));
  // Waiting here fixes the order: the ping came before "hello", so its pong is queued before
  // "after" and has been seen once "after" is read.
  EXPECT_EQ(got.get_future().get(), "hello");
  ASSERT_TRUE(conn_->SendText("after"));
  EXPECT_EQ(Read(*client), "after");
  EXPECT_EQ(pong, "are you there");
}

TEST_F(ConnTest, ClientCloseIsEchoedAndEndsTheConnection) {
  Start();
  auto client = Client();
  // Returns once the server's echo has arrived, but onClose may run a little later, hence the
  // timed wait.
  client->close(ws::close_reason(ws::close_code::going_away));
  EXPECT_EQ(closed_.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(conn_->Closed());
  EXPECT_FALSE(conn_->SendText("late"));
}

TEST_F(ConnTest, ServerCloseCompletesTheHandshake) {
  Start();
  auto client = Client();
  conn_->Close(kCloseGoingAway, "stopping");
  beast::flat_buffer buffer;
  beast::error_code ec;
  // Beast answers the close frame by itself and then reports it as error::closed, which is why a
  // failing read is the expected result.
  client->read(buffer, ec);
  EXPECT_EQ(ec, ws::error::closed);
  EXPECT_EQ(client->reason().code, ws::close_code::going_away);
  EXPECT_EQ(std::string(client->reason().reason.c_str()), "stopping");
  EXPECT_EQ(closed_.get_future().wait_for(5s), std::future_status::ready);
}

TEST_F(ConnTest, AMessageOverTheLimitClosesWith1009) {
  Start(ConnOptions{.maxMessage = 100});
  auto client = Client();
  // One byte over the limit in a single frame: ParseClientFrame refuses it from the length in the
  // header.
  client->write(net::buffer(std::string(101, 'x')));
  beast::flat_buffer buffer;
  beast::error_code ec;
  client->read(buffer, ec);
  EXPECT_EQ(ec, ws::error::closed);
  EXPECT_EQ(client->reason().code, ws::close_code::too_big);
  EXPECT_EQ(closed_.get_future().wait_for(5s), std::future_status::ready);
}

TEST_F(ConnTest, AClientThatDoesNotReadIsDroppedAtTheQueueLimit) {
  Start(ConnOptions{.maxQueuedBytes = 64 * 1024});
  auto client = Client();  // never reads
  std::string chunk(16 * 1024, 'q');
  bool refused = false;
  // The kernel's socket buffers take data before the outbox fills, so the number of successful
  // sends is not predictable; the loop bound only keeps a failing test finite.
  for (int i = 0; i < 100000 && !refused; ++i) refused = !conn_->SendText(chunk);
  EXPECT_TRUE(refused);
  // The refused send only posts the End, so the close has to be waited for.
  EXPECT_EQ(closed_.get_future().wait_for(5s), std::future_status::ready);
}

TEST_F(ConnTest, RefusedUpgradesAreAnsweredOverHttp) {
  Start();
  // Client() is of no use here: its handshake would throw on the refusal, and connPromise_ is
  // never set because the handler returns before Hijack.
  ws::stream<tcp::socket> client(io_);
  client.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server_->Port()));
  client.set_option(
      ws::stream_base::decorator([](ws::request_type& r) { r.set("Origin", "http://elsewhere"); }));
  ws::response_type response;
  beast::error_code ec;
  client.handshake(response, "127.0.0.1", "/", ec);
  EXPECT_TRUE(ec);
  // The overload with a response keeps the refusal, so its status and body can be compared.
  EXPECT_EQ(response.result_int(), 403u);
  EXPECT_EQ(response.body(), "websocket: request origin not allowed by Upgrader.CheckOrigin");
}

}  // namespace
}  // namespace common::websocket
