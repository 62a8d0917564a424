#include <openssl/evp.h>

#include <ctime>
#include <nlohmann/json.hpp>

#include "common/base64/base64.hpp"
#include "common/json/encode.hpp"
#include "hub/pkg/quarn/broker/client.hpp"

namespace hub::quarn::broker {

namespace {

// Local time with seconds and the zone offset, "Z" for UTC (RFC 3339).
std::string Timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[40];
  std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out(text, n);
  long offset = local.tm_gmtoff;
  if (offset == 0) return out + "Z";
  char zone[32];
  long minutes = (offset < 0 ? -offset : offset) / 60;
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  return out + zone;
}

}  // namespace

// What the notice and the monitor show of a connection; never its password.
nlohmann::ordered_json ClientInfo(const Client& client) {
  nlohmann::ordered_json willMsg;
  willMsg["topicName"] = client.willTopic();
  if (auto payload = client.willPayload()) {
    willMsg["payload"] = common::base64::Encode(payload->bytes());
  } else {
    willMsg["payload"] = nullptr;
  }
  nlohmann::ordered_json info;
  info["clientId"] = client.clientID();
  info["username"] = client.username();
  info["keepalive"] = client.keepalive();
  info["willMsg"] = std::move(willMsg);
  return info;
}

// The body of the online/offline notice.
std::string OnlineOfflineMsg(const Client& client, bool online) {
  nlohmann::ordered_json msg;
  msg["clientID"] = client.clientID();
  msg["online"] = online;
  msg["timestamp"] = Timestamp();
  msg["info"] = ClientInfo(client);
  msg["lastMsg"] = client.lastMsgTime();
  return common::json::Encode(msg);
}

}  // namespace hub::quarn::broker
