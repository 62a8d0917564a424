/*
 * Posts a device's data as a small JSON document to the webhook named in the environment, using
 * libcurl. NewSData checks the id and builds the event; Send encodes it, posts it on the calling
 * thread's own curl handle and blocks until the exchange ends. Failures are logged here and also
 * returned, so a caller need not log them again.
 */
#include "lwm2m-server/internal/app/event/event.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>

#include "common/json/encode.hpp"
#include "common/log/log.hpp"
#include "common/uuid/uuid.hpp"

namespace lwm2m::event {

namespace {

::common::log::Logger& Log() {
  static ::common::log::Logger log = ::common::log::Default().WithField("package", "event");
  return log;
}

// Claims the whole reply as consumed; a smaller count would make libcurl abort the transfer with a
// write error.
size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

// Each thread that posts keeps its handle, and with it the connection to the
// webhook for the next post: no TCP (and TLS) set-up per notification.
CURL* ThreadHandle() {
  thread_local std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
  // Clears the options of the previous post, whose body and header pointers are dead by now, but
  // keeps open connections.
  if (handle) curl_easy_reset(handle.get());
  return handle.get();
}

}  // namespace

void SetUp() { Log() = ::common::log::Default().WithField("package", "event"); }

std::string EventWithSData::JSON() const {
  return ::common::json::Encode(nlohmann::ordered_json{{"deviceId", DeviceID}, {"data", Data}});
}

std::optional<EventWithSData> NewSData(std::string_view deviceID, std::string_view data) {
  if (!::common::uuid::Parse(deviceID)) {
    Log().Warnf("event device id: {}, is not a UUID", deviceID);
    return std::nullopt;
  }
  EventWithSData event;
  event.DeviceID = std::string(deviceID);
  event.Data = std::string(data);
  return event;
}

std::expected<void, std::string> EventWithSData::Send() const {
  std::string prefix = fmt::format("-----[{}]", DeviceID);
  auto fail = [&](std::string error) -> std::expected<void, std::string> {
    Log().Warnf("{}error: {}-----", prefix, error);
    return std::unexpected(std::move(error));
  };
  const char* address = std::getenv("LWM2M_SORQ_G2_WEBHOOK");
  if (address == nullptr || *address == '\0') return fail("Post \"\": unsupported protocol scheme \"\"");
  // libcurl does not copy the body given by CURLOPT_POSTFIELDS, so this string must outlive the
  // transfer.
  std::string body = JSON();
  CURL* curl = ThreadHandle();
  if (curl == nullptr) return fail("cannot create the request");
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  // The list is not copied either; the owner frees it on every return path after the transfer.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(headers, curl_slist_free_all);
  char errorText[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, address);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 65L);
  // Keeps libcurl from using signals for its timeouts, which matters when several threads post.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK) {
    // The error buffer has the more exact text but can stay empty; then the code's general
    // description is used.
    return fail(fmt::format("Post \"{}\": {}", address, errorText[0] != '\0' ? errorText : curl_easy_strerror(rc)));
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // An HTTP error status is still CURLE_OK to libcurl, so it is checked apart: 399 passes, 400
  // fails.
  if (status >= 400) {
    Log().Warnf("{}[{}] device request status code > 400: {}", prefix, DeviceID, status);
    return std::unexpected(fmt::format("request failed with status code: {}", status));
  }
  Log().Infof("{}send data success:{}-----", prefix, Data);
  return {};
}

std::expected<void, std::string> Send(const std::optional<EventWithSData>& event) {
  if (!event) return {};
  return event->Send();
}

}  // namespace lwm2m::event
