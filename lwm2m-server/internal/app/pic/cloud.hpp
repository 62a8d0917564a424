#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

// The calls to the cloud web service that enrol a device and give it its
// pre-shared key. Plain HTTP, one attempt each, 5 s per call; nothing is
// logged here (the bootstrap logs the errors).
namespace lwm2m::pic {

// What the bootstrap fills for an enrolment. Email, Password and Token are
// carried but sent nowhere; the password is never logged.
struct EnrollRequestPayload {
  std::string Email;
  std::string Password;
  std::string ProjectID;  // canonical UUID text
  std::string Token;
  std::string EndpointClientName;  // the 15 IMEI digits
  std::string ModelName;
  std::string SerialNumber;
};
// The request for logs: every field but the password.
std::string LogText(const EnrollRequestPayload& request);

struct EnrollResponsePayload {
  std::string DeviceID;
  std::string EnrollCert;
  std::string EnrollPK;  // never logged
};
// The answer for logs, without the enrolment private key.
std::string LogText(const EnrollResponsePayload& answer);

struct Enroll {
  std::string endpoint;  // the request's address
  std::string ModelName;
  std::string SerialNumber;
  std::string Properties;  // {"imei": "<digits>"}
};

struct RegisterResponsePayload {
  std::string Scheme;
  std::string Hostname;
  std::uint16_t Port = 0;
  std::string ProjectID;
  std::string AuthType;
  std::string PSK;  // data.services.sorq-g2.authData.psk
};

// The "properties" text of an IMEI.
std::string PropertiesText(std::string_view imei);
// The enrolment body: {"modelName","serialNumber","properties"}.
std::string EnrollBody(const Enroll& enroll);

// Decoders of the two answers; fail on what is not JSON of that form.
std::expected<EnrollResponsePayload, std::string> DecodeEnrollResponse(std::string_view body);
std::expected<RegisterResponsePayload, std::string> DecodeRegisterResponse(std::string_view body);

// With enrolment off, an empty answer and no call.
std::expected<EnrollResponsePayload, std::string> Enrollment(const EnrollRequestPayload& request);
std::expected<EnrollResponsePayload, std::string> EnrollWithPICCert(const Enroll& enroll);
std::expected<RegisterResponsePayload, std::string> Register(const std::string& enrollCert);

}  // namespace lwm2m::pic
