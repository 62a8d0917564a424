#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hub/pkg/quarn/pool/small_mutex.hpp"

namespace common::mqtt {
struct Connect;
struct Publish;
}  // namespace common::mqtt

namespace hub::quarn::sessions {

// Packets are shared with the broker's connections, never copied, and never
// changed once handed over: the broker reads them without the session's lock.
using ConnectPtr = std::shared_ptr<const common::mqtt::Connect>;
using PublishPtr = std::shared_ptr<const common::mqtt::Publish>;

// What the broker keeps of one client identifier across its connections.
// Every operation takes the session's own lock. A broker holds one per
// connected client, so it is kept small: a lock of one word, and no map
// until the client subscribes.
class Session {
 public:
  explicit Session(std::string id) : id_(std::move(id)) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Keeps the CONNECT and builds the will from it; only once.
  std::expected<void, std::string> Init(ConnectPtr msg);
  // Replaces the CONNECT of the latest connection; the rest stays.
  std::expected<void, std::string> Update(ConnectPtr msg);
  std::expected<void, std::string> RetainMessage(PublishPtr msg);
  // Filter as the client sent it and its QoS (0 to 2).
  std::expected<void, std::string> AddTopic(std::string_view topic, std::uint8_t qos);
  std::expected<void, std::string> RemoveTopic(std::string_view topic);
  // Filters and their QoS, position by position.
  std::expected<std::pair<std::vector<std::string>, std::vector<std::uint8_t>>, std::string> Topics() const;

  // The client identifier of the kept CONNECT; empty without one.
  std::string ID() const;
  // The session's own identifier: its key until Init, then the CONNECT's
  // client identifier.
  std::string Id() const;
  ConnectPtr Cmsg() const;
  PublishPtr Will() const;
  PublishPtr Retained() const;
  bool WillFlag() const;
  bool CleanSession() const;
  // Who the session belongs to, as the broker names its clients' proven
  // identities (empty: none proven); set when the session is made.
  void SetOwner(std::string owner);
  std::string Owner() const;
  // Overrides the will flag of the kept CONNECT until the next one arrives.
  // The packet itself stays as it came, since the broker reads it unlocked.
  void SetWillFlag(bool flag);

 private:
  mutable pool::SmallMutex mu_;  // guards every member below
  ConnectPtr cmsg_;
  PublishPtr will_;
  PublishPtr retained_;
  std::unique_ptr<std::map<std::string, std::uint8_t, std::less<>>> topics_;  // none while empty
  bool initted_ = false;
  bool willFlag_ = false;
  std::string id_;
  std::string owner_;
};

using SessionPtr = std::shared_ptr<Session>;

class SessionsProvider {
 public:
  virtual ~SessionsProvider() = default;

  virtual std::expected<void, std::string> Close() = 0;
  virtual std::size_t Count() = 0;
  virtual void Del(const std::string& key) = 0;
  virtual std::expected<SessionPtr, std::string> Get(const std::string& key) = 0;
  // A new, uninitialised session under `key`, replacing any stored there.
  virtual std::expected<SessionPtr, std::string> New(const std::string& key) = 0;
  virtual std::expected<void, std::string> Save(const std::string& key) = 0;
};

using ProviderFactory = std::function<std::unique_ptr<SessionsProvider>()>;

// Adds a provider under `name` (the process starts with "mem"); a name given
// twice is a fault of the program and throws std::logic_error.
void Register(const std::string& name, ProviderFactory factory);

// One broker's session store over a provider of its own.
class Manager {
 public:
  explicit Manager(std::unique_ptr<SessionsProvider> p) : p_(std::move(p)) {}

  // An empty key is replaced by a generated one (sessionId).
  std::expected<SessionPtr, std::string> New(const std::string& key);
  std::expected<SessionPtr, std::string> Get(const std::string& key) { return p_->Get(key); }
  void Del(const std::string& key) { p_->Del(key); }
  std::expected<void, std::string> Save(const std::string& key) { return p_->Save(key); }
  std::size_t Count() { return p_->Count(); }
  std::expected<void, std::string> Close() { return p_->Close(); }

  // 15 random bytes in URL-safe base64 (20 characters); empty when the
  // system's random source fails.
  static std::string sessionId();

 private:
  std::unique_ptr<SessionsProvider> p_;
};

// A manager over a new provider of the registered name; an unknown name gives
// "session: unknown provider" and the name in quotes.
std::expected<Manager, std::string> NewManager(std::string_view providerName);

}  // namespace hub::quarn::sessions
