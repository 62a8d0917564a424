#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/mqtt/codec.hpp"
#include "common/mqtt/session.hpp"

namespace common::mqtt::detail {

class BrokerCore;

// One outside client's TCP connection. Everything but Write and Close runs on
// the connection's strand, so its members need no lock.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(BrokerCore& broker, boost::asio::ip::tcp::socket socket);

  void Start();
  // Any thread: runs the write loop if it is not running.
  void Write();
  // Any thread: closes the connection with that reason.
  void Close(std::string reason, bool publish_will);
  // Any thread: a newer connection of the same client identifier replaces
  // this one, which handles no further packet.
  void TakeOver();

 private:
  void DoRead();
  void OnRead(const boost::system::error_code& error, std::size_t bytes);
  void OnDecodeError(const Error& error);
  void Handle(Packet packet);
  void HandleConnect(Connect& connect);
  void HandlePublish(Publish& publish);
  void HandleSubscribe(const Subscribe& subscribe);
  void HandleUnsubscribe(const Unsubscribe& unsubscribe);
  void SendControl(const Packet& packet);
  void Refuse(ConnectReturnCode code, std::string reason);

  void DoWrite();
  void OnWritten(const boost::system::error_code& error);
  void ResumeReading();

  void ArmTimer();
  void OnTimer(const boost::system::error_code& error);

  void CloseNow(std::string reason, bool publish_will);
  std::string Who() const;

  BrokerCore& broker_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer timer_;
  std::string peer_;
  Decoder decoder_;
  std::unique_ptr<std::uint8_t[]> read_buffer_;

  std::shared_ptr<Session> session_;
  std::string client_id_;
  std::uint8_t protocol_level_ = 4;
  std::optional<Will> will_;
  bool connected_ = false;  // CONNECT accepted
  bool closing_ = false;    // no more packets are read or handled
  bool closed_ = false;
  bool read_paused_ = false;
  std::atomic<bool> taken_over_ = false;

  std::chrono::steady_clock::time_point last_packet_;
  std::chrono::milliseconds idle_limit_;

  // The write in flight: its packets, their encoded headers, and the
  // buffers pointing into both.
  std::vector<Outgoing> batch_;
  std::vector<std::uint8_t> headers_;
  std::vector<std::pair<std::size_t, std::size_t>> header_spans_;
  std::vector<boost::asio::const_buffer> buffers_;
  std::vector<std::uint8_t> control_;
};

}  // namespace common::mqtt::detail
