#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

// The device webhook: a device's status or a notification it sent, posted as
// {"deviceId":..., "data":...} to LWM2M_SORQ_G2_WEBHOOK.
namespace lwm2m::event {

struct Event {
  std::string DeviceID;
};

struct EventWithSData : Event {
  std::string Data;

  // The JSON document: the two string members in this order, with <, > and &
  // written as \u003c, \u003e and \u0026.
  std::string JSON() const;
  // One POST (65 s for the whole exchange); a status of 400 or above fails
  // with "request failed with status code: %d".
  std::expected<void, std::string> Send() const;
};

// None (after a warning) when the id is not a UUID.
std::optional<EventWithSData> NewSData(std::string_view deviceID, std::string_view data);

// Send of an event that may be none: none is dropped as delivered.
std::expected<void, std::string> Send(const std::optional<EventWithSData>& event);

// The package logger ("package" = "event").
void SetUp();

}  // namespace lwm2m::event
