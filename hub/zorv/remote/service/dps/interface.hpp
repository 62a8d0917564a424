#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "hub/zorv/remote/model/model.hpp"

namespace hub::remote::dps {

// A client service's request to enrol a device.
struct EnrollInput {
  std::string ModelName;
  std::string SerialNumber;
  std::string APIKey;
  bool EnableService = false;
  std::string AuthType;
  std::string Protocol;
};

// The enrolment: its id and its certificate with the key (PKCS#1 PEM).
struct PostEnrollResponse {
  std::string ID;
  std::string EnrollCert;
  std::string EnrollPK;
};
void to_json(nlohmann::json& j, const PostEnrollResponse& r);

struct RenewCertificateInput {
  std::string EnrollID;
};

struct DeleteEnrollmentsInput {
  std::vector<std::string> EnrollmentIdList;
};

// Switches the link of one enrolment to one client service.
struct UpdateEnrollmentInput {
  std::string APIKey;
  bool Enable = false;
  std::string Service;  // the client service's name
  std::string EnrollID;
};

// One enabled link in a registration answer: the link's Properties, then
// enabled; the client service id is never written.
struct RegisterProperties {
  model::Properties Properties;
  bool Enabled = false;
  std::string ServiceID;
};
void to_json(nlohmann::json& j, const RegisterProperties& p);

struct RegisterResponse {
  std::string ID;
  std::string ModelName;
  std::string SerialNumber;
  std::map<std::string, RegisterProperties> Services;  // by client service name
};
void to_json(nlohmann::json& j, const RegisterResponse& r);

// What the provisioning service offers the hub's other services once it has
// started. The broker's TLS-PSK listener calls GetPSK on its connection tasks,
// several at a time, once per full handshake.
class DPSInterface {
 public:
  virtual ~DPSInterface() = default;

  // Deletes the enrolments and their links; unknown ids are ignored.
  virtual std::expected<void, std::string> DeleteEnrollments(const DeleteEnrollmentsInput& in) = 0;
  // Enrols a device (or answers its existing enrolment) and links it to the
  // calling client service.
  virtual std::expected<PostEnrollResponse, std::string> Enroll(const EnrollInput& in) = 0;
  // The key of the enrolment named by a PSK identity (its id): empty when
  // the enrolment has no "psk" link; an error when that link has no key yet
  // or is switched off.
  virtual std::expected<std::vector<std::uint8_t>, std::string> GetPSK(std::string_view identity) = 0;
  virtual std::expected<std::string, std::string> GetServiceAPIKey(std::string_view name) = 0;
  // Gives every enabled link its credential and creates the device record.
  virtual std::expected<RegisterResponse, std::string> Register(const std::string& enrollmentID) = 0;
  // A new enrolment certificate and key for the enrolment.
  virtual std::expected<PostEnrollResponse, std::string> RenewCertificate(
      const RenewCertificateInput& in) = 0;
  virtual std::expected<void, std::string> UpdateEnrollment(const UpdateEnrollmentInput& in) = 0;
  // All or nothing, matching client services by name only.
  virtual std::expected<void, std::string> UpdateEnrollments(
      const std::vector<UpdateEnrollmentInput>& in) = 0;

  // Called with an enrolment id once GetPSK no longer answers a key for it
  // (its psk link switched off, or the enrolment deleted), on the thread
  // that made the change. A refused key only stops new handshakes: the
  // broker closes the connections the device already holds.
  using PSKRevokedListener = std::function<void(const std::string& enrollmentID)>;
  virtual void AddPSKRevokedListener(PSKRevokedListener listener) { (void)listener; }
};

}  // namespace hub::remote::dps
