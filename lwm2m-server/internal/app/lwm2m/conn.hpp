#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What the device operations need of a device's CoAP connection. The CoAP
// listener implements it; every call may come from any thread and waits at
// most until its deadline.
namespace lwm2m::app {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// CoAP codes as class * 32 + detail.
namespace code {
inline constexpr std::uint8_t kGET = 1, kPOST = 2, kPUT = 3, kDELETE = 4;
inline constexpr std::uint8_t kCreated = 65, kDeleted = 66, kChanged = 68, kContent = 69;
inline constexpr std::uint8_t kBadRequest = 128, kNotFound = 132;
inline constexpr std::uint8_t kInternalServerError = 160, kServiceUnavailable = 163;
}  // namespace code

// The names of CoAP codes in logs and error texts ("Content", "NotFound",
// "Code(77)").
std::string CodeName(std::uint8_t code);
// The error of an operation answered with another code than it needs:
// "<what>: <path>, unexpected response code: <name>".
std::string UnexpectedCode(std::string_view what, std::string_view path, std::uint8_t code);
std::string TypeName(int type);  // "Confirmable", ...

namespace format {
inline constexpr std::uint16_t kText = 0, kLinkFormat = 40, kOctetStream = 42, kSenMLJSON = 110;
}

struct Request {
  std::uint8_t code = code::kGET;
  std::string path;  // "/3/0/1"
  std::vector<std::string> queries;
  std::optional<std::uint16_t> contentFormat;
  std::optional<std::uint16_t> accept;
  std::string payload;
};

struct Response {
  std::uint8_t code = 0;
  std::string payload;
};

// A running observation: notifications reach the handler given to Observe.
class Observation {
 public:
  virtual ~Observation() = default;
  virtual std::expected<void, std::string> Cancel(Deadline deadline) = 0;
  virtual bool Canceled() const = 0;
};

using NotifyFunc = std::function<void(const Response&)>;

class Conn {
 public:
  virtual ~Conn() = default;
  // One confirmable request and its answer. Fails with the transport's
  // error: "context deadline exceeded", "connection closed", ... Takes the
  // request whole: its payload (a file up to megabytes) is not copied.
  virtual std::expected<Response, std::string> Exchange(Request request, Deadline deadline) = 0;
  // GET with Observe 0; `notify` runs for the first answer and for every
  // notification, on the transport's thread (it must not block).
  virtual std::expected<std::shared_ptr<Observation>, std::string> Observe(const Request& request,
                                                                           Deadline deadline, NotifyFunc notify) = 0;
  virtual std::string RemoteAddress() const = 0;
  virtual bool Closed() const = 0;
  // Ends the connection (the device must connect again, through the key
  // lookup); requests waiting on it fail with "connection closed".
  virtual void Close() = 0;
};

}  // namespace lwm2m::app
