#include "hub/pkg/quarn/broker/broker.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <future>

#include "common/mqtt/topic.hpp"
#include "hub/pkg/quarn/broker/broker_impl.hpp"
#include "hub/pkg/quarn/broker/client.hpp"

namespace hub::quarn::broker {

namespace asio = boost::asio;
using asio::ip::tcp;

std::string OnlineOfflineMsg(const Client& client, bool online);

std::optional<std::pair<std::string_view, std::string_view>> SplitShared(std::string_view filter) {
  constexpr std::string_view kPrefix = "$share/";
  if (!filter.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = filter.substr(kPrefix.size());
  std::size_t slash = rest.find('/');
  if (slash == 0 || slash == std::string_view::npos) return std::nullopt;
  std::string_view group = rest.substr(0, slash);
  for (char c : group) {
    bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
    if (!ok) return std::nullopt;
  }
  std::string_view proper = rest.substr(slash + 1);
  if (!common::mqtt::ValidateTopicFilter(proper)) return std::nullopt;
  return std::pair{group, proper};
}

const Config& DefaultConfig() {
  static const Config config;
  return config;
}

std::string GenUniqueId() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) return "00000000-0000-0000-0000-000000000000";
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
      b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

// ---------------------------------------------------------------- BrokerImpl

BrokerImpl::BrokerImpl(Config c, topics::Manager topics, sessions::Manager sessions)
    : config(std::move(c)),
      id(GenUniqueId()),
      log(config.LogSink),
      topicsMgr(std::move(topics)),
      sessionMgr(std::move(sessions)) {}

BrokerImpl::~BrokerImpl() { Stop(); }

void BrokerImpl::Start() {
  if (started_) return;
  started_ = true;
  unsigned threads = config.Limits.IoThreads;
  if (threads == 0) {
    threads = std::max(1u, std::thread::hardware_concurrency());
    threads = static_cast<unsigned>(std::clamp<int>(config.Worker, 1, static_cast<int>(threads)));
  }
  if (shards_.empty()) {
    shards_.push_back(std::make_unique<Shard>(io, config.Limits.MaxPacketSize));
    for (unsigned i = 1; i < threads; ++i) {
      moreIo.push_back(std::make_unique<asio::io_context>(1));
      shards_.push_back(std::make_unique<Shard>(*moreIo.back(), config.Limits.MaxPacketSize));
    }
  }
  for (auto& shard : shards_) work_.emplace_back(shard->io.get_executor());
  if (!config.Port.empty()) {
    auto l = std::make_unique<Listener>();
    l->host = config.Host;
    l->port = config.Port;
    listeners_.push_back(std::move(l));
  }
  if (!config.TlsPort.empty() && tlsConfig) {
    auto l = std::make_unique<Listener>();
    l->tls = true;
    l->host = config.TlsHost;
    l->port = config.TlsPort;
    listeners_.push_back(std::move(l));
  }
  for (auto& l : listeners_) {
    l->retry.emplace(io);
    Listen(*l);
  }
  if (!wpool) wpool = pool::New(config.Worker);
  for (auto& shard : shards_) threads_.emplace_back([&io = shard->io] { io.run(); });
  if (!config.HTTPPort.empty()) InitHTTPMoniter();
  if (!config.Cluster.Port.empty() || !config.Router.empty()) {
    if (!cluster) cluster = std::make_unique<Cluster>(*this);
    cluster->Start();
  }
}

void BrokerImpl::Stop() {
  if (!started_) return;
  started_ = false;
  StopHTTPMoniter();
  if (cluster) cluster->Stop();
  asio::post(io, [this] {
    for (auto& l : listeners_) {
      boost::system::error_code ignored;
      if (l->acceptor) l->acceptor->close(ignored);
      l->retry->cancel();
    }
  });
  std::vector<std::shared_ptr<Client>> all;
  {
    std::lock_guard lock(clientsMu_);
    for (auto& [key, client] : clients_) all.push_back(client);
  }
  for (auto& client : all) client->Close();
  all.clear();
  // A close is posted to its shard: let each shard run what came before the
  // stop, or a stopped broker keeps its clients' sockets open and they never
  // learn it is gone.
  for (auto& shard : shards_) {
    auto drained = std::make_shared<std::promise<void>>();
    auto done = drained->get_future();
    asio::post(shard->io, [drained] { drained->set_value(); });
    done.wait_for(std::chrono::seconds(5));
  }
  work_.clear();
  for (auto& shard : shards_) shard->io.stop();
  threads_.clear();
  if (wpool) wpool->Stop();
  {
    std::lock_guard lock(clientsMu_);
    clients_.clear();
  }
}

void BrokerImpl::Listen(Listener& l) {
  std::string hp = fmt::format("{}:{}", l.host, l.port);
  boost::system::error_code error;
  auto address = asio::ip::make_address(l.host.empty() ? "0.0.0.0" : l.host, error);
  unsigned long port = 0;
  if (!error) {
    try {
      std::size_t used = 0;
      port = std::stoul(l.port, &used);
      if (used != l.port.size() || port > 65535) error = asio::error::invalid_argument;
    } catch (const std::exception&) {
      error = asio::error::invalid_argument;
    }
  }
  if (!error) {
    tcp::endpoint endpoint(address, static_cast<std::uint16_t>(port));
    l.acceptor.emplace(io);
    l.acceptor->open(endpoint.protocol(), error);
    if (!error) l.acceptor->set_option(tcp::acceptor::reuse_address(true), error);
    if (!error) l.acceptor->bind(endpoint, error);
    if (!error) l.acceptor->listen(asio::socket_base::max_listen_connections, error);
  }
  log.Log(Level::kInfo, l.tls ? "Start TLS Listening client on " : "Start Listening client on ",
          {{"hp", hp}});
  if (error) {
    log.Log(Level::kError, "Error listening on ", {{"error", error.message()}, {"hp", hp}});
    l.acceptor.reset();
    l.retry->expires_after(std::chrono::seconds(1));
    l.retry->async_wait([this, &l](const boost::system::error_code& e) {
      if (!e) Listen(l);
    });
    return;
  }
  l.bound = l.acceptor->local_endpoint().port();
  Accept(l);
}

void BrokerImpl::Accept(Listener& l) {
  // Connections go to the shards in turn.
  Shard& shard = *shards_[nextShard_++ % shards_.size()];
  l.acceptor->async_accept(shard.io, [this, &l, &shard](const boost::system::error_code& error,
                                                        Client::Socket socket) {
    if (error == asio::error::operation_aborted || !l.acceptor || !l.acceptor->is_open()) return;
    if (error) {
      int code = error.value();
      bool temporary = code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
      if (!temporary) {
        log.Log(Level::kError, "Accept error", {{"error", error.message()}});
        return Accept(l);
      }
      auto delay = l.backoff;
      log.Log(Level::kWarn,
              fmt::format("Temporary Client Accept Error({}), sleeping {}ms", error.message(), delay.count()),
              {{"error", error.message()}, {"sleeping", std::to_string(delay.count())}});
      l.backoff = std::min<std::chrono::milliseconds>(l.backoff * 2, std::chrono::seconds(10));
      l.retry->expires_after(delay);
      l.retry->async_wait([this, &l](const boost::system::error_code& e) {
        if (!e) Accept(l);
      });
      return;
    }
    l.backoff = std::chrono::milliseconds(100);
    auto client = std::make_shared<Client>(*this, shard, std::move(socket), l.tls ? &*tlsConfig : nullptr);
    client->Start();
    Accept(l);
  });
}

bool BrokerImpl::CheckConnectAuth(std::string_view clientID, std::string_view username,
                                  std::string_view password) const {
  if (!config.Plugin.Auth) return true;
  if (!config.Plugin.Auth->MayBlock() || !wpool) {
    return config.Plugin.Auth->CheckConnect(clientID, username, password);
  }
  bool ok = false;
  wpool->Blocking([&] { ok = config.Plugin.Auth->CheckConnect(clientID, username, password); });
  return ok;
}

bool BrokerImpl::CheckTopicAuth(std::string_view action, std::string_view clientID, std::string_view username,
                                std::string_view ip, std::string_view topic) const {
  if (!config.Plugin.Auth) return true;
  if (topic.starts_with("$SYS/broker/connection/clients/")) return true;
  if (action == "1" && topic.starts_with("$share/")) {
    auto shared = SplitShared(topic);
    if (!shared) return false;
    topic = shared->second;
  }
  if (!config.Plugin.Auth->MayBlock() || !wpool) {
    return config.Plugin.Auth->CheckACL(action, clientID, username, ip, topic);
  }
  // A check that waits holds only this client's queue of the workers.
  bool ok = false;
  wpool->Blocking([&] { ok = config.Plugin.Auth->CheckACL(action, clientID, username, ip, topic); });
  return ok;
}

bool BrokerImpl::Publish(const Elements& e) const {
  if (!config.Plugin.Bridge) return false;
  auto taken = config.Plugin.Bridge->Publish(e);
  if (!taken) {
    log.Log(Level::kError, "send message to mq error.", {{"error", taken.error()}});
    return false;
  }
  return *taken;
}

void BrokerImpl::BridgeEvent(std::string_view action, std::string_view clientID, std::string_view username,
                             std::string_view topic, std::string_view payload) const {
  if (!config.Plugin.Bridge) return;
  Publish(Elements{std::string(clientID), std::string(username), std::string(action),
                   static_cast<std::int64_t>(std::time(nullptr)), std::string(payload), std::string(topic)});
}

std::shared_ptr<Client> BrokerImpl::Register(const std::shared_ptr<Client>& client) {
  std::lock_guard lock(clientsMu_);
  auto& slot = clients_[client->clientID()];
  return std::exchange(slot, client);
}

void BrokerImpl::CloseIdentity(std::string_view pskIdentity) {
  const std::string owner = ConnectionOwner(pskIdentity);
  // Counted before the look at the table: a connection registered after
  // the look sees the count changed.
  revocations_.fetch_add(1);
  std::vector<std::shared_ptr<Client>> closing;
  {
    std::lock_guard lock(clientsMu_);
    for (const auto& [key, client] : clients_) {
      if (client->owner() == owner) closing.push_back(client);
    }
  }
  for (const auto& client : closing) {
    log.Log(Level::kInfo, "key withdrawn, close client", {{"clientID", client->clientID()}});
    client->CloseAfterWrites();
  }
}

void BrokerImpl::removeClient(const Client* client) {
  std::shared_ptr<Client> removed;
  std::lock_guard lock(clientsMu_);
  auto it = clients_.find(client->clientID());
  if (it != clients_.end() && it->second.get() == client) {
    removed = std::move(it->second);
    clients_.erase(it);
  }
}

std::expected<std::pair<sessions::SessionPtr, bool>, std::string> BrokerImpl::getSession(
    const std::string& clientID, bool clean, sessions::ConnectPtr connect, const std::string& owner) {
  std::lock_guard lock(sessionsMu_);
  if (auto found = sessionMgr.Get(clientID); found) {
    // A client identifier stays with the identity that holds it: without
    // this anyone could take a device's connection and session over by
    // naming its identifier, on the plain port or with another key.
    if ((*found)->Owner() != owner) return std::unexpected(std::string(kIdentifierTaken));
    // A clean session ends with its connection; one still open is not
    // resumed.
    if (!clean && !(*found)->CleanSession()) {
      if (auto updated = (*found)->Update(connect); !updated) return std::unexpected(updated.error());
      return std::pair{std::move(*found), true};
    }
  }
  auto made = sessionMgr.New(clientID);
  if (!made) return std::unexpected(made.error());
  (*made)->SetOwner(owner);
  if (auto init = (*made)->Init(std::move(connect)); !init) return std::unexpected(init.error());
  return std::pair{std::move(*made), false};
}

void BrokerImpl::EndSession(const std::string& clientID, const sessions::SessionPtr& session) {
  std::lock_guard lock(sessionsMu_);
  auto found = sessionMgr.Get(clientID);
  if (found && *found == session) sessionMgr.Del(clientID);
}

void BrokerImpl::Fanout(const MessagePtr& message, std::vector<topics::Subscriber>& subs,
                        std::vector<std::uint8_t>& qoss) {
  if (!DeliverLocal(message, subs, qoss)) return;
  if (cluster) cluster->Forward(*message);
}

void BrokerImpl::FanoutLocal(const MessagePtr& message) {
  std::vector<topics::Subscriber> subs;
  std::vector<std::uint8_t> qoss;
  DeliverLocal(message, subs, qoss);
}

bool BrokerImpl::DeliverLocal(const MessagePtr& message, std::vector<topics::Subscriber>& subs,
                              std::vector<std::uint8_t>& qoss) {
  auto found = topicsMgr.Subscribers(message->topic, static_cast<std::uint8_t>(message->qos), subs, qoss);
  if (!found) {
    log.Log(Level::kError, "Error retrieving subscribers list: ", {{"error", found.error()}});
    return false;
  }
  for (std::size_t i = 0; i < subs.size(); ++i) {
    static_cast<Client*>(subs[i].get())->Deliver(message, static_cast<common::mqtt::QoS>(qoss[i]), false);
  }
  // The lists keep no connection alive between messages.
  subs.clear();
  return true;
}

void BrokerImpl::OnlineOfflineNotification(const Client& client, bool online) {
  auto message = std::make_shared<common::mqtt::Publish>();
  message->topic = "$SYS/broker/connection/clients/" + client.clientID();
  message->payload = common::mqtt::Payload(OnlineOfflineMsg(client, online));
  std::vector<topics::Subscriber> subs;
  std::vector<std::uint8_t> qoss;
  Fanout(message, subs, qoss);
}

// ---------------------------------------------------------------- Broker

Broker::Broker(std::shared_ptr<BrokerImpl> impl) : impl_(std::move(impl)) {}
Broker::~Broker() { impl_->Stop(); }

void Broker::Start() { impl_->Start(); }
void Broker::Stop() { impl_->Stop(); }

std::uint16_t Broker::PlainPort() const {
  // The plain listener, when configured, is the first.
  if (impl_->config.Port.empty()) return 0;
  return impl_->ListenerPort(false);
}
std::uint16_t Broker::TlsPort() const { return impl_->ListenerPort(true); }
const std::string& Broker::id() const { return impl_->id; }
void Broker::CloseIdentity(std::string_view pskIdentity) { impl_->CloseIdentity(pskIdentity); }

bool Broker::CheckConnectAuth(std::string_view clientID, std::string_view username,
                              std::string_view password) const {
  return impl_->CheckConnectAuth(clientID, username, password);
}
bool Broker::CheckTopicAuth(std::string_view action, std::string_view clientID, std::string_view username,
                            std::string_view ip, std::string_view topic) const {
  return impl_->CheckTopicAuth(action, clientID, username, ip, topic);
}
bool Broker::Publish(const Elements& e) const { return impl_->Publish(e); }

std::expected<std::unique_ptr<Broker>, Error> NewBroker(std::optional<Config> config) {
  Logger log(config ? config->LogSink : nullptr);
  auto topics = topics::NewManager("mem");
  if (!topics) {
    log.Log(Level::kError, "new topic manager error", {{"error", topics.error()}});
    return std::unexpected(Error{topics.error()});
  }
  auto sessions = sessions::NewManager("mem");
  if (!sessions) {
    log.Log(Level::kError, "new session manager error", {{"error", sessions.error()}});
    return std::unexpected(Error{sessions.error()});
  }
  auto impl = std::make_shared<BrokerImpl>(config ? std::move(*config) : DefaultConfig(), std::move(*topics),
                                           std::move(*sessions));
  impl->wpool = pool::New(impl->config.Worker);
  if (!impl->config.TlsPort.empty()) {
    auto tls = NewTLSConfig(impl->config.TlsInfo);
    if (!tls) {
      impl->log.Log(Level::kError, "new tlsConfig error", {{"error", tls.error().message}});
      return std::unexpected(tls.error());
    }
    impl->tlsConfig.emplace(std::move(*tls));
  }
  return std::unique_ptr<Broker>(new Broker(std::move(impl)));
}

}  // namespace hub::quarn::broker
