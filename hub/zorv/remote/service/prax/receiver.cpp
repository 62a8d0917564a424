/*
 * Turns each device message into a trace, a record update, a bus message or a mix of these, chosen
 * by the last level of its topic. Messages enter through the subscription's handler, pass the
 * gate, and parseMessage hands them to one handler per type with the canonical device id. Status
 * and profile messages read, change and save the device record under its lock; status, log and job
 * replies are passed on unchanged to "dm/device/<id>/..." topics. Telemetry is only traced.
 */
#include "hub/zorv/remote/service/prax/receiver.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "hub/zorv/device/manager/manager.hpp"
#include "hub/zorv/device/sdk/schema/record_lock.hpp"
#include "hub/zorv/remote/service/prax/jsonpath.hpp"
#include "hub/zorv/remote/service/prax/profile.hpp"
#include "hub/zorv/remote/service/prax/protocol.hpp"

// Last: it declares hub::common, which inside namespace hub would hide
// ::common from any header included after it.
#include "hub/pkg/common/version.hpp"

namespace hub::remote::prax {

namespace {

using nlohmann::json;

ipc::Payload Bytes(std::string_view payload) {
  return ipc::Payload(std::vector<std::uint8_t>(payload.begin(), payload.end()));
}

// The members of a device message, each taken when it has its type.
struct ReceiverReponse {
  // Stays empty when the message is malformed or the member is not a string, and an empty action
  // matches no branch in deviceHandler.
  std::string action;
  json payload;  // null when missing or not an object
  json response = json::object();
  std::string error;  // why (part of) the message did not decode
};

// Decodes as much as it can instead of failing as a whole. For {"action":"reboot","response":5}
// the action is kept, the response stays an empty object and the error names the response member.
ReceiverReponse DecodeResponse(std::string_view bytes) {
  ReceiverReponse out;
  auto parsed = ParseMessage(bytes);
  if (!parsed) {
    out.error = parsed.error();
    return out;
  }
  const json& message = *parsed;
  if (!message.is_object()) {
    out.error = fmt::format("cannot decode a JSON {} into a message", message.type_name());
    return out;
  }
  auto member = [&](const char* key, json::value_t want, auto&& take) {
    auto it = message.find(key);
    // A missing or null member is no error; the field keeps its default.
    if (it == message.end() || it->is_null()) return;
    if (it->type() != want) {
      // The first mismatch is the one reported; later members are still tried.
      if (out.error.empty()) out.error = fmt::format("member {} is a JSON {}", key, it->type_name());
      return;
    }
    take(*it);
  };
  member("action", json::value_t::string, [&](const json& v) { out.action = v.get<std::string>(); });
  member("payload", json::value_t::object, [&](const json& v) { out.payload = v; });
  member("response", json::value_t::object, [&](const json& v) { out.response = v; });
  return out;
}

}  // namespace

PraxReceiver::PraxReceiver(std::shared_ptr<Connection> client, logging::LoggerPtr logger,
                           std::shared_ptr<device::manager::DeviceManager> dmMgr, ipc::ClientPtr ipc,
                           Clock clock)
    : client_(std::move(client)),
      logger_(std::move(logger)),
      dmMgr_(std::move(dmMgr)),
      ipc_(std::move(ipc)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })) {}

// Taking the mutex waits for a delivery that is inside the gate, and clearing the pointer turns
// away those that follow. The receiver must therefore not be destroyed from within one of its own
// deliveries, which already holds this mutex.
PraxReceiver::~PraxReceiver() {
  std::lock_guard lock(gate_->mutex);
  gate_->receiver = nullptr;
}

// Without a connection this does nothing, and messages can still be handed to parseMessage
// directly.
void PraxReceiver::init() {
  if (!client_) return;
  {
    // The gate is opened before subscribing, since a message that arrived earlier would find no
    // receiver and be dropped.
    std::lock_guard lock(gate_->mutex);
    gate_->receiver = this;
  }
  std::vector<std::string> filters(std::begin(kSubscriptions), std::end(kSubscriptions));
  // Messages come one at a time from the client's delivery task, so the
  // gate only ever waits for the destructor.
  client_->Subscribe(std::move(filters), [gate = gate_](const std::string& topic, const std::string& payload) {
    std::lock_guard lock(gate->mutex);
    if (gate->receiver) gate->receiver->onMessageReceived(topic, payload);
  });
}

void PraxReceiver::onMessageReceived(const std::string& topic, const std::string& payload) {
  parseMessage(topic, payload);
}

// Topics that do not parse are dropped without a trace. The id passed on is lower-case, so a
// device that writes its id in capitals still reaches the same record and the same bus topics.
void PraxReceiver::parseMessage(std::string_view topic, std::string_view payload) {
  auto parts = ParseTopic(topic);
  if (!parts) return;
  Trace(fmt::format("Receiver parseMessage\nTopic: {}\n", topic));
  Trace(fmt::format("Action: {}\nMessage: {}\n", parts->type, payload));
  const std::string& type = parts->type;
  if (type == kTypeDevice) {
    deviceHandler(payload, parts->deviceId);
  } else if (type == kTypeServer) {
    // The hub's own requests, back through its subscription.
  } else if (type == kTypeStatus) {
    statusHandler(payload, parts->deviceId);
  } else if (type == kTypeTelemetry) {
    telemetryHandler(payload, parts->deviceId);
  } else if (type == kTypeLog) {
    logHandler(payload, parts->deviceId);
  } else {
    Trace(fmt::format("unknown action: {}\n", type));
  }
}

// Without a bus client the message is dropped; otherwise the payload goes out byte for byte, never
// re-encoded.
void PraxReceiver::Relay(const std::string& topic, std::string_view payload) {
  if (ipc_) ipc_->Publish(topic, Bytes(payload));
}

// Only the first byte counts: "1" and "10" mean online, while "0", "true" and an empty payload
// mean offline.
void PraxReceiver::statusHandler(std::string_view payload, const std::string& deviceId) {
  bool online = !payload.empty() && payload.front() == '1';
  {
    // Read, change and save under the record's lock, so that no other
    // writer's change made in between is lost.
    auto lock = device::schema::LockDeviceRecord(deviceId);
    // A missing manager is treated like an unknown device, so the save below can use dmMgr_
    // without another check.
    auto device = dmMgr_ ? dmMgr_->GetDeviceById(deviceId) : std::nullopt;
    if (!device) {
      logger_->Error("failed to get device by id: ", deviceId);
      return;
    }
    auto now = clock_();
    // An existing prax part is kept, because it also holds the profile and the time of the
    // opposite transition.
    if (!device->protocolData.prax) device->protocolData.prax.emplace();
    auto& prax = *device->protocolData.prax;
    prax.online = online;
    prax.updatedAt = now;
    if (online) {
      prax.connectedAt = now;
    } else {
      prax.disconnectedAt = now;
    }
    (void)dmMgr_->UpdateDeviceData(deviceId, *device);
  }
  // Sent after the save and outside the lock, so a subscriber that reads the record on this
  // message does not see the state from before it.
  Relay(fmt::format("dm/device/{}/status", deviceId), payload);
  logger_->Infof("[{}] UpdateDeviceStatus online: {}", deviceId, online);
}

void PraxReceiver::telemetryHandler(std::string_view payload, const std::string& deviceId) {
  auto parsed = ParseMessage(payload);
  std::string error = parsed ? "" : parsed.error();
  const json message = parsed ? std::move(*parsed) : json();
  // value() throws on anything but an object, hence the check; a missing member gives null, which
  // counts as no entries.
  json entries = message.is_object() ? message.value("telemetry", json()) : json();
  if (error.empty() && !message.is_object())
    error = fmt::format("cannot decode a JSON {}", message.type_name());
  if (error.empty() && !entries.is_array() && !entries.is_null()) error = "member telemetry is not an array";
  // Gives 0 for a missing, null or unsuitable number, and notes an error only for the last. An
  // unsigned value above INT64_MAX, such as 9223372036854775808, is refused because the conversion
  // would turn it negative.
  auto integer = [&](const json& value, const char* key) -> std::int64_t {
    auto it = value.find(key);
    if (it == value.end() || it->is_null()) return 0;
    if (it->is_number_integer() && (!it->is_number_unsigned() || it->get<std::uint64_t>() <= INT64_MAX))
      return it->get<std::int64_t>();
    if (error.empty()) error = fmt::format("member {} is not a 64-bit integer", key);
    return 0;
  };
  std::vector<std::string> reports;
  if (entries.is_array()) {
    for (const auto& entry : entries) {
      if (!entry.is_object()) continue;
      auto key = entry.find("key");
      if (key == entry.end() || !key->is_string() || key->get<std::string>() != "cellular") continue;
      auto value = entry.find("value");
      json usage = value != entry.end() && value->is_object() ? *value : json::object();
      // With txByte 1 and rxByte 2 the report reads {1 2}.
      reports.push_back(fmt::format("{{{} {}}}", integer(usage, "txByte"), integer(usage, "rxByte")));
    }
  }
  // An error does not cancel the reports: a bad counter is traced here and its entry still appears
  // below with 0.
  if (!error.empty()) Trace(fmt::format("unmarshall telemetry error: {}\n", error));
  for (const auto& report : reports) Trace(fmt::format("[{}] AddDataUsageReport: {}\n", deviceId, report));
}

// Decoding serves only the trace. The payload is relayed even when it is not JSON, and the device
// is not looked up, so logs of unknown devices pass too.
void PraxReceiver::logHandler(std::string_view payload, const std::string& deviceId) {
  auto message = ParseMessage(payload);
  json records = json::array();
  if (!message) {
    Trace(fmt::format("unmarshall log error: {}\n", message.error()));
  } else if (!message->is_object()) {
    Trace(fmt::format("unmarshall log error: cannot decode a JSON {}\n", message->type_name()));
  } else if (auto it = message->find("log"); it != message->end() && it->is_array()) {
    records = std::move(*it);
  } else if (it != message->end() && !it->is_null()) {
    Trace("unmarshall log error: member log is not an array\n");
  }
  Relay(fmt::format("dm/device/{}/log", deviceId), payload);
  Trace(fmt::format("[{}] AddFirewallLog: {}\n", deviceId, DefaultText(records)));
}

void PraxReceiver::deviceHandler(std::string_view payload, const std::string& deviceId) {
  auto message = DecodeResponse(payload);
  // Not a reason to stop: what did decode is still acted on, so a reboot reply with a bad response
  // member is traced here and relayed below.
  if (!message.error.empty())
    Trace(fmt::format("deviceHandler unmarshall message error: {}\n{}", message.error, payload));
  const std::string& action = message.action;
  bool profile = action == "update" || action == "initial";
  bool jobReply = action == "backup" || action == "reboot" || action == "restore" || action == "firmware";

  // Taken before the lookup so that a profile is applied to the record as it stands and saved
  // before another holder of the lock can change it.
  auto lock = device::schema::LockDeviceRecord(deviceId);
  auto device = dmMgr_ ? dmMgr_->GetDeviceById(deviceId) : std::nullopt;
  if (!device) {
    logger_->Infof("device [{}] not found", deviceId);
    return;
  }
  if (profile) {
    auto now = clock_();
    if (action == "update") {
      // The payload again as text, its members in ascending key order.
      Trace(fmt::format("[{}] deviceHandler_update profile: {}\n", deviceId,
                        message.payload.dump(-1, ' ', false, json::error_handler_t::replace)));
      parseUpdatePayloadToDevice(*device, message.payload, now);
    } else {
      json initial = message.payload;
      // Normalised before parsing, so the record's version and the stored profile agree: "v1.2
      // build 3" becomes "V1.2.0" in both.
      jsonpath::Set(initial, "general.firmwareVersion",
                    common::VersionPadding(jsonpath::ValueText(initial, "general.firmwareVersion")));
      Trace(fmt::format("[{}] deviceHandler_initial profile: {}\n", deviceId,
                        initial.dump(-1, ' ', false, json::error_handler_t::replace)));
      parseInitialPayloadToDevice(*device, std::move(initial), now);
    }
    (void)dmMgr_->UpdateDeviceData(deviceId, *device);
    return;
  }
  // Job replies do not touch the record, so the lock is not held while they are logged and
  // published.
  lock.unlock();
  if (jobReply) {
    // The code decides only which line is logged; both outcomes are relayed.
    if (jsonpath::TextValue(message.response, "code") == "200") {
      logger_->Infof("device: {}, {} job success", deviceId, action);
    } else {
      logger_->Infof("device: {}, {} job response: {}", deviceId, action, DefaultText(message.response));
    }
    Relay(fmt::format("dm/device/{}/job", deviceId), payload);
  }
}

}  // namespace hub::remote::prax
