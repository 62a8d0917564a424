#pragma once

// Cluster links: the listener for peer brokers, the link to the discovery
// server and the links this broker opens to the peers it lists. Links are few
// and bounded; each reads on a thread of its own and writes from a bounded
// queue of its own on another.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/mqtt/codec.hpp"

namespace hub::quarn::broker {

class BrokerImpl;

class Cluster {
 public:
  // The discovery topic: information messages out, peer lists in.
  static constexpr std::string_view kInfoTopic = "broker000100101info";

  explicit Cluster(BrokerImpl& broker);
  ~Cluster();

  // The cluster listener (when a cluster port is set) and the discovery link
  // (when a discovery address is set); neither blocks.
  void Start();
  void Stop();
  std::uint16_t ListenPort() const { return listenPort_.load(); }

  // A local client's SUBSCRIBE or UNSUBSCRIBE, written as it is to every peer
  // connected to the cluster listener.
  void ForwardSubscribe(const common::mqtt::Subscribe& subscribe);
  void ForwardUnsubscribe(const common::mqtt::Unsubscribe& unsubscribe);
  // A message published here, written to every link whose peer subscribed to
  // its topic.
  void Forward(const common::mqtt::Publish& message);

  enum class Kind { kRouter, kRemote, kDiscovery };
  struct Link;

 private:
  void AcceptLoop(std::stop_token stop);
  void DiscoveryLoop(std::stop_token stop);
  void ReadLoop(const std::shared_ptr<Link>& link, std::stop_token stop);
  void PingLoop(const std::shared_ptr<Link>& link, std::stop_token stop);
  void Handle(const std::shared_ptr<Link>& link, common::mqtt::Packet& packet);
  void processRouterSubscribe(const std::shared_ptr<Link>& link, const common::mqtt::Subscribe& subscribe);
  void processRouterUnSubscribe(const std::shared_ptr<Link>& link,
                                const common::mqtt::Unsubscribe& unsubscribe);
  void ProcessInfo(const common::mqtt::Publish& publish);
  bool CheckRemoteExist(const std::string& id, const std::string& address);
  void connectRouter(std::string id, std::string address, std::stop_token stop);
  void Closed(const std::shared_ptr<Link>& link);
  // A link and the thread that writes its queue.
  std::shared_ptr<Link> NewLink(Kind kind, int fd);
  void WriteLoop(const std::shared_ptr<Link>& link, std::stop_token stop);
  // Queues a packet on the link; a link whose queue is over its bound is
  // closed, and so is one already broken: false.
  bool Write(const std::shared_ptr<Link>& link, std::shared_ptr<const std::vector<std::uint8_t>> bytes);
  bool Write(const std::shared_ptr<Link>& link, std::span<const std::uint8_t> bytes);
  bool Write(const std::shared_ptr<Link>& link, const common::mqtt::Packet& packet);
  // Every filter of this broker's clients, to a peer just connected.
  void SendLocalSubsToRouter(const std::shared_ptr<Link>& link);
  // Encoded once, to every peer connected to the cluster listener.
  void WriteToRouters(const common::mqtt::Packet& packet);
  void Spawn(std::function<void(std::stop_token)> task);
  void SpawnLocked(std::function<void(std::stop_token)> task);
  // Waits up to `delay`; false when the cluster stops meanwhile.
  bool Sleep(std::stop_token stop, std::chrono::milliseconds delay);

  BrokerImpl& broker_;
  int listenFd_ = -1;
  std::atomic<std::uint16_t> listenPort_{0};
  std::string localIP_;  // of the discovery link, for the information message

  std::mutex mu_;                                         // guards the members below
  std::map<std::string, std::shared_ptr<Link>> routes_;   // by client identifier
  std::map<std::string, std::shared_ptr<Link>> remotes_;  // by link identifier
  std::shared_ptr<Link> discovery_;
  std::map<std::string, std::string> nodes_;  // peer identity -> address
  std::set<std::string> connecting_;          // addresses being dialled
  std::size_t routerConns_ = 0;               // open connections at the cluster listener
  std::set<std::string> selfUrls_;            // addresses found to lead back here: never dialled again
  std::list<std::jthread> tasks_;
  std::vector<std::list<std::jthread>::iterator> ended_;  // tasks that returned, still to be joined
  bool stopping_ = false;

  std::mutex sleepMu_;
  std::condition_variable_any wake_;
};

}  // namespace hub::quarn::broker
