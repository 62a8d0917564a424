// The server: its listening socket, its event loops and threads, and its
// stop. Each accepted connection is a session (session.hpp).
#include "common/http/server.hpp"

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/http/server_core.hpp"

namespace common::http {

// The threads run in pairs, each pair its own event loop, and connections go
// to the loops in turn: a loop's queue and timers are shared by two threads
// instead of all, and a handler that blocks leaves its loop's other thread
// serving the loop's other connections.
struct Server::Impl : serving::Core {
  Impl(ServerOptions o, HandlerFunc h) : Core(std::move(o), std::move(h)) {}

  static constexpr unsigned kThreadsPerLoop = 2;
  // Gives one loop per full pair of threads, and at least one: 8 threads make 4 loops, 5 make 2,
  // and 0 or 1 make 1. An odd thread joins an existing loop in Start.
  static std::vector<std::unique_ptr<serving::net::io_context>> Loops(unsigned threads) {
    std::vector<std::unique_ptr<serving::net::io_context>> loops;
    for (unsigned i = 0; i < std::max(1u, threads / kThreadsPerLoop); ++i) {
      loops.push_back(std::make_unique<serving::net::io_context>(kThreadsPerLoop));
    }
    return loops;
  }

  // Gives the new socket its own strand on the next loop, so the handlers of one connection do not
  // run on both of the loop's threads at once. One accept is outstanding at a time; its completion
  // starts the next.
  void Accept() {
    acceptor.async_accept(serving::net::make_strand(*loops[nextLoop++ % loops.size()]),
                          [this](serving::beast::error_code ec, serving::tcp::socket socket) {
                            OnAccept(ec, std::move(socket));
                          });
  }

  void OnAccept(serving::beast::error_code ec, serving::tcp::socket socket) {
    // An accept may have completed just before Stop closed the acceptor, so `stopping` is checked
    // as well as the error. Returning without a new Accept ends the chain.
    if (ec == serving::net::error::operation_aborted || stopping) return;
    if (ec) {
      // Out of descriptors, typically: try again shortly instead of spinning.
      Log("accept failed: " + ec.message());
      acceptRetry.expires_after(std::chrono::milliseconds(50));
      acceptRetry.async_wait([this](serving::beast::error_code waitError) {
        // The wait may already have expired when Stop cancels it and then arrives without an
        // error, hence the second check.
        if (!waitError && !stopping) Accept();
      });
      return;
    }
    // With no room left, the connection is taken and closed at once instead of waiting in the
    // listen queue.
    if (!RoomForOneMore()) {
      serving::beast::error_code ignored;
      socket.close(ignored);
      Accept();
      return;
    }
    serving::StartSession(*this, std::move(socket));
    Accept();
  }

  // An exception thrown by a handler leaves run(), which may be called again without a restart, so
  // one failure does not cost the loop a thread. A normal return means the loop is stopped or out
  // of work.
  void RunThread(serving::net::io_context& ioc) {
    while (true) {
      try {
        ioc.run();
        break;
      } catch (const std::exception& e) {
        Log(std::string("server thread: ") + e.what());
      } catch (...) {
        Log("server thread: unknown exception");
      }
    }
    {
      std::lock_guard lock(runMutex);
      ++finishedThreads;
    }
    runDone.notify_all();
  }

  std::mutex lifecycleMutex;  // guards state, port and threads (Start and Stop)
  enum class State { Idle, Running, Stopped } state = State::Idle;
  std::uint16_t port = 0;

  std::mutex runMutex;  // guards finishedThreads
  std::condition_variable runDone;
  std::size_t finishedThreads = 0;

  // Declared before the acceptor, which is built from the first loop, and so destroyed after it
  // and after the threads have been joined.
  const std::vector<std::unique_ptr<serving::net::io_context>> loops = Loops(options.threads);
  std::size_t nextLoop = 0;  // used by the accepting handler only
  // Keeps run() from returning while a loop has no connections.
  std::vector<serving::net::executor_work_guard<serving::net::io_context::executor_type>> work;
  // Accepting, the retry timer and the close in Stop all go through this one strand.
  serving::tcp::acceptor acceptor{serving::net::make_strand(*loops.front())};
  serving::net::steady_timer acceptRetry{acceptor.get_executor()};
  std::vector<std::jthread> threads;
};

Server::Server(ServerOptions options, HandlerFunc handler)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(handler))) {}

Server::~Server() { Stop(); }

// On failure the acceptor is closed and the state stays Idle, so Start may be tried again. After
// Stop it is refused for good.
std::expected<void, Error> Server::Start() {
  namespace net = serving::net;
  std::lock_guard lock(impl_->lifecycleMutex);
  if (impl_->state == Impl::State::Running) return std::unexpected(Error{500, "server already started"});
  if (impl_->state == Impl::State::Stopped) return std::unexpected(Error{500, "server stopped"});
  const ServerOptions& o = impl_->options;
  std::string where = "listen tcp " +
                      (o.address.find(':') != std::string::npos ? "[" + o.address + "]" : o.address) + ":" +
                      std::to_string(o.port) + ": ";
  serving::beast::error_code ec;
  auto address = net::ip::make_address(o.address, ec);
  if (ec) return std::unexpected(Error{500, where + "invalid address"});
  serving::tcp::endpoint endpoint(address, o.port);
  auto& acceptor = impl_->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  // Each step runs only if the previous one succeeded, so `ec` keeps the first error for the
  // message.
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    serving::beast::error_code ignored;
    acceptor.close(ignored);
    return std::unexpected(Error{500, where + ec.message()});
  }
  // Read back after binding, because port 0 lets the system choose one.
  impl_->port = acceptor.local_endpoint(ec).port();
  // Must come before the threads start: a loop without work would let run() return immediately.
  for (auto& loop : impl_->loops) impl_->work.push_back(serving::net::make_work_guard(*loop));
  impl_->Accept();
  for (unsigned i = 0; i < std::max(1u, o.threads); ++i) {
    auto* loop = impl_->loops[i % impl_->loops.size()].get();
    impl_->threads.emplace_back([impl = impl_.get(), loop] { impl->RunThread(*loop); });
  }
  impl_->state = Impl::State::Running;
  return {};
}

std::uint16_t Server::Port() const {
  std::lock_guard lock(impl_->lifecycleMutex);
  return impl_->port;
}

// Shuts down in stages: no new connections, then sessions, then a bounded wait, then a forced
// stop. Called before Start, it only marks the server as stopped.
void Server::Stop() {
  namespace net = serving::net;
  std::lock_guard lock(impl_->lifecycleMutex);
  if (impl_->state != Impl::State::Running) {
    impl_->state = Impl::State::Stopped;
    return;
  }
  // A server thread would end up joining itself below. The check comes before anything is changed,
  // so the server keeps running after the throw.
  for (auto& loop : impl_->loops) {
    if (loop->get_executor().running_in_this_thread()) {
      throw std::logic_error("Server::Stop called from one of the server's threads");
    }
  }
  impl_->stopping = true;
  // Posted to the strand because an acceptor must not be used from two threads at once.
  net::post(impl_->acceptor.get_executor(), [impl = impl_.get()] {
    serving::beast::error_code ec;
    impl->acceptor.close(ec);
    impl->acceptRetry.cancel();
  });
  for (auto& session : impl_->LiveSessions()) session->Shutdown();
  impl_->work.clear();
  {
    std::unique_lock runLock(impl_->runMutex);
    impl_->runDone.wait_for(runLock, impl_->options.stopTimeout,
                            [&] { return impl_->finishedThreads == impl_->threads.size(); });
  }
  // Makes run() return in threads still busy after the timeout. A handler already executing is not
  // interrupted, and clearing the jthreads waits for it.
  for (auto& loop : impl_->loops) loop->stop();
  impl_->threads.clear();
  impl_->state = Impl::State::Stopped;
}

}  // namespace common::http
