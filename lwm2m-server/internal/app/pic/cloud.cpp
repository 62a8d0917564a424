/*
 * Enrols and registers a device with a service over HTTP. Enrollment builds the address and body,
 * EnrollWithPICCert posts them with the configured certificate in a header, and Register posts an
 * enrolment certificate to obtain host, port and PSK. Both calls go through Post; a bad status
 * becomes an error text by way of Describe, and a good one is decoded with Object and Text. In the
 * decoders an absent or null member leaves its field at the default, while a wrong type is an
 * error.
 */
#include "lwm2m-server/internal/app/pic/cloud.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <nlohmann/json.hpp>

#include "common/http/url.hpp"
#include "common/json/encode.hpp"
#include "lwm2m-server/internal/app/pic/pic.hpp"
#include "lwm2m-server/internal/common/config.hpp"

namespace lwm2m::pic {

namespace {

constexpr long kCallSeconds = 5;
// The service's answers are a certificate, a key and a few names: a few
// kilobytes. A service gone wrong could otherwise stream for the whole call
// into memory, and its error text into a log line.
constexpr std::size_t kMaxAnswer = 1024 * 1024;

struct HTTPAnswer {
  long status = 0;
  std::string body;
  // Set by Collect, so that Post can tell its own size limit from other transfer errors.
  bool tooLarge = false;
};

// A failed call's answer goes into its error text and so into the log: it
// is described without the members that could hold a key (the answer to a
// registration carries the device's PSK) and in at most this many bytes.
constexpr std::size_t kMaxDescription = 256;
// HideSecrets calls itself once per level, so this also bounds the stack it needs.
constexpr std::size_t kMaxDescribedDepth = 32;

// Matches parts of names in any case: "enrollPK" contains "pk" and "authData" contains "auth".
// "psk" has its own entry because "pk" does not occur in it.
bool SecretName(std::string_view name) {
  std::string lower(name);
  // The unsigned char matters, as tolower is undefined for negative values.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (std::string_view word : {"psk", "pk", "key", "secret", "pass", "token", "auth"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

void HideSecrets(nlohmann::json& value) {
  if (value.is_object()) {
    for (auto& [name, member] : value.items()) {
      // A matching member is replaced whole, whatever its type, so objects and arrays below it
      // vanish too.
      if (SecretName(name)) member = "***";
      else HideSecrets(member);
    }
  } else if (value.is_array()) {
    for (auto& element : value) HideSecrets(element);
  }
}

std::string Describe(std::string_view body) {
  // Checked before parsing, so a deeply nested answer is never built as a tree; only its size is
  // told.
  if (!::common::json::DepthWithin(body, kMaxDescribedDepth)) return fmt::format("({} bytes)", body.size());
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  // Text that does not parse has no member names to go by, so none of it is shown.
  if (doc.is_discarded()) return fmt::format("({} bytes, not JSON)", body.size());
  HideSecrets(doc);
  std::string text = ::common::json::Encode(doc);
  if (text.size() <= kMaxDescription) return text;
  // If a three-byte character fills bytes 254 to 256, the cut moves back from 256 to 254 and drops
  // the character whole.
  std::size_t cut = kMaxDescription;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // whole characters only
  text.resize(cut);
  return text + "...";
}

size_t Collect(char* data, size_t size, size_t count, void* out) {
  auto* answer = static_cast<HTTPAnswer*>(out);
  // libcurl hands over the body in pieces; checking before the append keeps the stored body within
  // the limit. Returning less than was given makes libcurl stop with a write error.
  if (answer->body.size() + size * count > kMaxAnswer) {
    answer->tooLarge = true;
    return 0;  // ends the transfer
  }
  answer->body.append(data, size * count);
  return size * count;
}

// One POST with a 5 s limit on the whole exchange, connection included.
std::expected<HTTPAnswer, std::string> Post(const std::string& address, const std::string& body,
                                            const std::vector<std::string>& headers) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::unexpected("cannot create the request");
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  // libcurl would otherwise add a form content type and an Expect header.
  if (std::none_of(headers.begin(), headers.end(),
                   [](const std::string& h) { return h.starts_with("Content-Type:"); })) {
    list = curl_slist_append(list, "Content-Type:");
  }
  list = curl_slist_append(list, "Expect:");
  // libcurl keeps only the pointer to the list, so it must live until the transfer is over; the
  // owner frees it on every return path.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(list, curl_slist_free_all);
  HTTPAnswer answer;
  char errorText[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl.get(), CURLOPT_URL, address.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(curl.get(), CURLOPT_POST, 1L);
  // libcurl does not copy this data; `body` belongs to the caller and outlives the transfer. The
  // explicit size below allows an empty body, as Register sends.
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, kCallSeconds);
  // Keeps libcurl from using signals for timeouts, which would not suit a program with several
  // threads.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, errorText);
  CURLcode rc = curl_easy_perform(curl.get());
  // Comes before the test of rc, which would report the same abort as a plain write error.
  if (answer.tooLarge) {
    return std::unexpected(fmt::format("Post \"{}\": answer larger than {} bytes", address, kMaxAnswer));
  }
  // libcurl may leave the buffer empty on a failure; the general text for the code then stands in.
  // An HTTP error status is no failure here: the callers judge it.
  if (rc != CURLE_OK) {
    return std::unexpected(
        fmt::format("Post \"{}\": {}", address, errorText[0] != '\0' ? errorText : curl_easy_strerror(rc)));
  }
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

std::string BaseAddress() {
  const auto& config = lwm2m::common::Get();
  return fmt::format("http://{}:{}", config.SORQ_SERVER_HOST, config.SORQ_SERVER_PORT);
}

// A member that is absent or null leaves the field empty; one of another
// type fails, as a typed decoder would.
std::expected<void, std::string> Text(const nlohmann::json& object, const char* name, std::string& out) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return {};
  if (!it->is_string())
    return std::unexpected(
        fmt::format("json: cannot unmarshal {} into field {} of type string", it->type_name(), name));
  out = it->get<std::string>();
  return {};
}

// The object under `name`, or null when absent or null; fails on another type.
std::expected<const nlohmann::json*, std::string> Object(const nlohmann::json& parent, const char* name) {
  auto it = parent.find(name);
  if (it == parent.end() || it->is_null()) return nullptr;
  if (!it->is_object()) {
    return std::unexpected(
        fmt::format("json: cannot unmarshal {} into field {} of type object", it->type_name(), name));
  }
  // Points into `parent`, so the parsed document must stay alive while the pointer is in use; the
  // decoders keep it in a local variable.
  return &*it;
}

}  // namespace

std::string LogText(const EnrollRequestPayload& r) {
  return fmt::format("{{Email:{} ProjectID:{} Token:{} EndpointClientName:{} ModelName:{} SerialNumber:{}}}",
                     r.Email, r.ProjectID, r.Token, r.EndpointClientName, r.ModelName, r.SerialNumber);
}

// EnrollPK is left out, so a logged answer does not show it.
std::string LogText(const EnrollResponsePayload& a) {
  return fmt::format("{{DeviceID:{} EnrollCert:{}}}", a.DeviceID, a.EnrollCert);
}

// Gives JSON as a string, which EnrollBody then places as a string value: for 123 the text is
// {"imei": "123"}, and its quotes are escaped once more in the body. Encoding the value keeps
// quotes inside it from breaking the text.
std::string PropertiesText(std::string_view imei) {
  return "{\"imei\": " + ::common::json::Encode(nlohmann::json(std::string(imei))) + "}";
}

std::string EnrollBody(const Enroll& enroll) {
  // The ordered type keeps the members in this order; plain nlohmann::json would sort them by
  // name.
  return ::common::json::Encode(nlohmann::ordered_json{{"modelName", enroll.ModelName},
                                                       {"serialNumber", enroll.SerialNumber},
                                                       {"properties", enroll.Properties}});
}

// A null document or one without "data" is a success with empty fields, so a caller that needs the
// device id has to look whether it is there.
std::expected<EnrollResponsePayload, std::string> DecodeEnrollResponse(std::string_view body) {
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) return std::unexpected("invalid character in the enrolment answer");
  EnrollResponsePayload answer;
  if (doc.is_null()) return answer;
  if (!doc.is_object()) return std::unexpected("json: cannot unmarshal the enrolment answer: not an object");
  auto data = Object(doc, "data");
  if (!data) return std::unexpected(data.error());
  if (*data == nullptr) return answer;
  for (auto [name, field] :
       {std::pair{"deviceId", &answer.DeviceID}, std::pair{"enrollCert", &answer.EnrollCert},
        std::pair{"enrollPK", &answer.EnrollPK}}) {
    // The first star opens the expected, the second follows the pointer, which was found not null
    // above.
    if (auto r = Text(**data, name, *field); !r) return std::unexpected(r.error());
  }
  return answer;
}

std::expected<RegisterResponsePayload, std::string> DecodeRegisterResponse(std::string_view body) {
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) return std::unexpected("invalid character in the registration answer");
  RegisterResponsePayload answer;
  if (doc.is_null()) return answer;
  if (!doc.is_object())
    return std::unexpected("json: cannot unmarshal the registration answer: not an object");
  // Read before the descent into "data", so Scheme may be filled even when a missing level below
  // ends the decoding early.
  if (auto r = Text(doc, "scheme", answer.Scheme); !r) return std::unexpected(r.error());
  auto data = Object(doc, "data");
  if (!data) return std::unexpected(data.error());
  if (*data == nullptr) return answer;
  auto services = Object(**data, "services");
  if (!services) return std::unexpected(services.error());
  if (*services == nullptr) return answer;
  auto service = Object(**services, "sorq-g2");
  if (!service) return std::unexpected(service.error());
  if (*service == nullptr) return answer;
  const nlohmann::json& s = **service;
  for (auto [name, field] :
       {std::pair{"hostname", &answer.Hostname}, std::pair{"projectId", &answer.ProjectID},
        std::pair{"authType", &answer.AuthType}}) {
    if (auto r = Text(s, name, *field); !r) return std::unexpected(r.error());
  }
  if (auto it = s.find("port"); it != s.end() && !it->is_null()) {
    // Read as 64 bits before narrowing: 65536 is refused here, where a direct cast would turn it
    // into 0. Negative numbers, fractions and strings fail the type test.
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > 65535) {
      return std::unexpected(
          fmt::format("json: cannot unmarshal {} into field port of type uint16", it->dump()));
    }
    answer.Port = static_cast<std::uint16_t>(it->get<std::uint64_t>());
  }
  // Without "authData" the decoding still succeeds and PSK stays empty.
  auto auth = Object(s, "authData");
  if (!auth) return std::unexpected(auth.error());
  if (*auth != nullptr) {
    if (auto r = Text(**auth, "psk", answer.PSK); !r) return std::unexpected(r.error());
  }
  return answer;
}

std::expected<EnrollResponsePayload, std::string> Enrollment(const EnrollRequestPayload& request) {
  // When disabled, no call is made and the result is an empty success, not an error.
  if (!Get().Enable) return EnrollResponsePayload{};
  Enroll enroll;
  enroll.endpoint =
      fmt::format("{}/api/v1/projects/{}/systemEnroll?protocol=lwm2m", BaseAddress(), request.ProjectID);
  enroll.ModelName = request.ModelName;
  enroll.SerialNumber = request.SerialNumber;
  enroll.Properties = PropertiesText(request.EndpointClientName);
  return EnrollWithPICCert(enroll);
}

std::expected<EnrollResponsePayload, std::string> EnrollWithPICCert(const Enroll& enroll) {
  // Escaping keeps line breaks and other special characters of the certificate from breaking the
  // header line.
  auto answer =
      Post(enroll.endpoint, EnrollBody(enroll), {"X-Client-Certificate: " + ::common::http::QueryEscape(Get().PICCert)});
  if (!answer) return std::unexpected(answer.error());
  // Any status below 400 is decoded, while Register accepts 200 alone: a 201 passes here and is an
  // error there.
  if (answer->status >= 400) {
    return std::unexpected(fmt::format("bad status code: {}, data: {}", answer->status, Describe(answer->body)));
  }
  return DecodeEnrollResponse(answer->body);
}

std::expected<RegisterResponsePayload, std::string> Register(const std::string& enrollCert) {
  // The body is empty; the certificate in the header is what identifies the device.
  auto answer = Post(BaseAddress() + "/api/v1/register", "",
                     {"Content-Type: application/json", "X-Client-Certificate: " + ::common::http::QueryEscape(enrollCert)});
  if (!answer) return std::unexpected(answer.error());
  if (answer->status != 200) {
    return std::unexpected(fmt::format("response code: {}, msg: {}", answer->status, Describe(answer->body)));
  }
  return DecodeRegisterResponse(answer->body);
}

}  // namespace lwm2m::pic
