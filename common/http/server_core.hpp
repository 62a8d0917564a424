#pragma once

// What the HTTP/1.1 server's connections share with the server, and how
// an accepted connection begins. Private to the server; server.cpp needs
// no more of a session than this, so that it parses none of Beast's HTTP.

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/http/server.hpp"

namespace common::http::serving {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

class SessionBase {
 public:
  virtual ~SessionBase() = default;
  virtual void Shutdown() = 0;
};

// What sessions share with the server.
struct Core {
  Core(ServerOptions o, HandlerFunc h) : options(std::move(o)), handler(std::move(h)) {}

  void Log(std::string_view line) const {
    if (!options.errorLog) return;
    try {
      options.errorLog(line);
    } catch (...) {
      // A failing log must not take a connection down with it.
    }
  }

  void Register(const std::shared_ptr<SessionBase>& session) {
    std::lock_guard lock(sessionsMutex);
    sessions.emplace(session.get(), session);
  }

  // Whether one more connection stays under maxConnections.
  bool RoomForOneMore() {
    if (options.maxConnections == 0) return true;
    std::lock_guard lock(sessionsMutex);
    return sessions.size() < options.maxConnections;
  }

  void Deregister(SessionBase* session) {
    std::lock_guard lock(sessionsMutex);
    sessions.erase(session);
  }

  std::vector<std::shared_ptr<SessionBase>> LiveSessions() {
    std::vector<std::shared_ptr<SessionBase>> out;
    std::lock_guard lock(sessionsMutex);
    for (auto& [raw, weak] : sessions) {
      if (auto s = weak.lock()) out.push_back(std::move(s));
    }
    return out;
  }

  // A place for one more spooled body, or false when all are taken.
  bool TakeSpoolSlot() {
    unsigned held = spooled.load();
    do {
      if (held >= options.maxSpooledBodies) return false;
    } while (!spooled.compare_exchange_weak(held, held + 1));
    return true;
  }
  void ReleaseSpoolSlot() { spooled.fetch_sub(1); }

  const ServerOptions options;
  const HandlerFunc handler;
  std::atomic<bool> stopping{false};
  std::atomic<unsigned> spooled{0};  // spool slots taken

  std::mutex sessionsMutex;  // guards sessions
  std::unordered_map<SessionBase*, std::weak_ptr<SessionBase>> sessions;
};

// Serves an accepted connection (session.cpp) until it ends; the connection
// registers itself with `core`.
void StartSession(Core& core, tcp::socket socket);

}  // namespace common::http::serving
