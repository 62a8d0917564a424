#pragma once

// The provisioning service `device provision service`, first service of the
// module remoteDeviceHub: it loads the hub's three certificate authorities,
// keeps the client services with their API keys, enrols and registers
// devices, serves /dps-api/v1/devices/ and exports DPSInterface.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hub/runtime/bootstrap/service.hpp"
#include "hub/zorv/remote/service/dps/interface.hpp"
#include "hub/zorv/remote/service/dps/keygen_limit.hpp"
#include "hub/zorv/remote/service/dps/mtls.hpp"

namespace hub::database {
class ServiceDB;
}
namespace hub::device::manager {
class DeviceManager;
}

namespace hub::remote::dps {

// The length and alphabet of client services' API keys.
inline constexpr size_t kAPIKeyLength = 128;
inline constexpr std::string_view kAPIKeyAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!@#%-";
// A connection certificate with less time left is replaced at registration.
inline constexpr std::chrono::hours kRenewBefore{24};
// The longest model name and serial number taken, in bytes. Both go into
// the enrolment certificate (its personal signature) and the enrolment's
// unique index; real devices' names are far shorter (the directory
// attributes for serial numbers and names stop at 64 characters), and
// twice that leaves room for any maker's scheme.
inline constexpr size_t kMaxDeviceNameBytes = 128;
// The answer to a client service that enrols a device another client
// service enrolled: that service's enrolment key is not handed out.
inline constexpr std::string_view kEnrolledByAnotherService =
    "the device is already enrolled by another client service";
// The answer while every key generation slot is busy.
inline constexpr std::string_view kKeyGenerationBusy =
    "too many certificate requests at once, try again later";

class Service final : public bootstrap::Service,
                      public DPSInterface,
                      public std::enable_shared_from_this<Service> {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Throws (after the panic log) when a certificate authority cannot be
  // loaded. `dmMgr`, `clock` and `keyGen` only for tests: the registry's device
  // manager (bound at Start) and the system clock otherwise; `keyGen` the
  // bound on key generations at once (KeyGenLimit::ForThisHost otherwise).
  explicit Service(bootstrap::ServiceRootPtr root,
                   std::shared_ptr<device::manager::DeviceManager> dmMgr = nullptr, Clock clock = nullptr,
                   std::shared_ptr<KeyGenLimit> keyGen = nullptr);
  ~Service() override;

  std::optional<bootstrap::Constructor> Export() override;
  std::expected<void, std::string> Start() override;
  std::expected<void, std::string> Stop() override { return {}; }

  std::expected<void, std::string> DeleteEnrollments(const DeleteEnrollmentsInput& in) override;
  std::expected<PostEnrollResponse, std::string> Enroll(const EnrollInput& in) override;
  std::expected<std::vector<std::uint8_t>, std::string> GetPSK(std::string_view identity) override;
  std::expected<std::string, std::string> GetServiceAPIKey(std::string_view name) override;
  std::expected<RegisterResponse, std::string> Register(const std::string& enrollmentID) override;
  std::expected<PostEnrollResponse, std::string> RenewCertificate(const RenewCertificateInput& in) override;
  std::expected<void, std::string> UpdateEnrollment(const UpdateEnrollmentInput& in) override;
  std::expected<void, std::string> UpdateEnrollments(const std::vector<UpdateEnrollmentInput>& in) override;
  void AddPSKRevokedListener(PSKRevokedListener listener) override;

  // The client service's API key, made and stored on its first call.
  std::expected<std::string, std::string> registerService(const std::string& name, const std::string& preset);
  static std::string genAPIKey();
  const std::shared_ptr<database::ServiceDB>& GetDB() const { return db_; }
  const TrustPool& CAPool() const { return caPool_; }
  const logging::LoggerPtr& Logger() const { return log_; }

 private:
  void registerRoute();
  // A key pair made within the bound on generations at once.
  std::expected<KeyPair, std::string> LimitedKeyPair();
  std::expected<std::string, std::string> EnrollingService(const std::string& enrollmentID);
  // Tells the listeners of every enrolment among `ids` that has no key any
  // more.
  void NotifyIfRevoked(const std::vector<std::string>& ids);
  std::expected<void, std::string> EnsureLinkCredential(
      const std::string& enrollmentID, const std::string& serviceID, const std::string& modelName,
      const std::string& serialNumber, model::Properties& props, std::string version, bool& created);

  bootstrap::ServiceRootPtr root_;
  logging::LoggerPtr log_;
  std::shared_ptr<database::ServiceDB> db_;
  std::shared_ptr<device::manager::DeviceManager> dmMgr_;
  Clock clock_;
  CertPtr dpsCert_;
  KeyPtr dpsPrivateKey_;
  CertPtr mqttCert_;
  KeyPtr mqttPrivateKey_;
  CertPtr caCert_;
  TrustPool caPool_;
  std::shared_ptr<KeyGenLimit> keyGen_;
  std::mutex listenersMu_;  // guards listeners_
  std::vector<PSKRevokedListener> listeners_;
};

bootstrap::ServicePtr New(const bootstrap::ServiceRootPtr& root);

// Registers the five routes of /dps-api/v1/devices/ on the engine.
void RegisterRoutes(Service& service, api::Route& route);

}  // namespace hub::remote::dps
