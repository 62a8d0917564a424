// The framework's headers before the helpers of hub::common (see service.hpp).
#include "hub/zorv/remote/service/dps/service.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "hub/runtime/bootstrap/service_root.hpp"
#include "hub/runtime/database/database.hpp"
#include "hub/runtime/env/env.hpp"
#include "hub/zorv/device/manager/manager.hpp"
#include "hub/zorv/device/sdk/schema/uuid.hpp"
#include "hub/zorv/remote/service/dps/certificate.hpp"

namespace hub::remote::dps {

namespace {

using model::Enrollment;
using model::EnrollmentServices;
using model::Properties;

constexpr std::string_view kNoDB = "db client not init";

// The canonical text of an id given as a UUID; nothing for any other text,
// which names no record.
std::optional<std::string> CanonicalID(std::string_view id) {
  auto parsed = device::schema::ParseUUID(id);
  if (!parsed) return std::nullopt;
  return *parsed;
}

// Turns pairs of hex digits into bytes: "0aF1" gives 10 and 241 (15 * 16 + 1). An empty text gives
// no bytes and no error. The length check comes first, so that `i + 1` stays within the text.
std::expected<std::vector<std::uint8_t>, std::string> HexDecode(std::string_view hex) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) return std::unexpected(std::string("encoding/hex: odd length psk"));
  std::vector<std::uint8_t> out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = digit(hex[i]);
    int lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::unexpected(std::string("encoding/hex: invalid byte in psk"));
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

// A model name or serial number fit for the certificate and the index:
// bounded, and without control characters (C0, DEL, C1), which no device
// name holds and which would go into the certificate as they are.
std::expected<void, std::string> CheckDeviceName(std::string_view field, std::string_view text) {
  if (text.size() > kMaxDeviceNameBytes) {
    return std::unexpected(fmt::format("{} is longer than {} bytes", field, kMaxDeviceNameBytes));
  }
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    bool c1 = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
              static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if (c < 0x20 || c == 0x7F || c1) return std::unexpected(fmt::format("{} holds a control character", field));
  }
  return {};
}

// The file's text under the install root's default/certs.
std::string ReadCertsFile(const logging::LoggerPtr& log, const std::string& name) {
  auto text = env::RootDir().DefaultDir.ReadFile("certs/" + name);
  // Panic is counted on not to return, since the next line reads the text without another check.
  // The constructor uses it in the same way for unparsable certificates and keys.
  if (!text) log->Panic(text.error());
  return *text;
}

}  // namespace

void to_json(nlohmann::json& j, const PostEnrollResponse& r) {
  j = nlohmann::json{{"id", r.ID}, {"enrollCert", r.EnrollCert}, {"enrollPK", r.EnrollPK}};
}

void to_json(nlohmann::json& j, const RegisterProperties& p) {
  // Fills the object first; "enabled" is then added beside the link's own properties. ServiceID is
  // for use inside Register and isn't written.
  model::to_json(j, p.Properties);
  j["enabled"] = p.Enabled;
}

void to_json(nlohmann::json& j, const RegisterResponse& r) {
  // Starts as an object so that an answer without services holds {} and not null.
  nlohmann::json services = nlohmann::json::object();
  for (const auto& [name, props] : r.Services) services[name] = props;
  j = nlohmann::json{
      {"id", r.ID}, {"modelName", r.ModelName}, {"serialNumber", r.SerialNumber}, {"service", services}};
}

Service::Service(bootstrap::ServiceRootPtr root, std::shared_ptr<device::manager::DeviceManager> dmMgr,
                 Clock clock, std::shared_ptr<KeyGenLimit> keyGen)
    : root_(std::move(root)), dmMgr_(std::move(dmMgr)), clock_(std::move(clock)), keyGen_(std::move(keyGen)) {
  // The logger comes first, because loading the certificates below reports failures through it.
  log_ = root_->GetLogger();
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
  if (!keyGen_) keyGen_ = KeyGenLimit::ForThisHost();

  // Parses a certificate and its key into the given members and returns the certificate's text,
  // which the trust pool needs as PEM. A file that is missing or doesn't parse stops the
  // construction.
  auto loadPair = [&](const std::string& dir, CertPtr& cert, KeyPtr& key) -> std::string {
    std::string certText = ReadCertsFile(log_, dir + "/cert.pem");
    std::string keyText = ReadCertsFile(log_, dir + "/privkey.pem");
    auto parsedCert = ParseCertificate(certText);
    if (!parsedCert) log_->Panic(parsedCert.error());
    auto parsedKey = ParsePrivateKey(keyText);
    if (!parsedKey) log_->Panic(parsedKey.error());
    cert = std::move(*parsedCert);
    key = std::move(*parsedKey);
    return certText;
  };
  KeyPtr rootKey;  // only checked: nothing signs with it
  std::string rootText = loadPair("root", caCert_, rootKey);
  std::string picText = loadPair("pic", dpsCert_, dpsPrivateKey_);
  // The returned text is dropped on purpose: this pair signs the certificates devices connect
  // with, and is not an anchor for the ones they register with.
  loadPair("dm", mqttCert_, mqttPrivateKey_);
  if (!caPool_.AppendCertsFromPEM(rootText) || !caPool_.AppendCertsFromPEM(picText)) {
    log_->Panic("Failed to append cert");
  }

  // Without a database the object is still built and its operations return kNoDB; Start() then
  // throws, since the first registerService fails.
  db_ = root_->GetServiceDB();
  if (!db_) {
    log_->Warnf("create database failed, err: {}", kNoDB);
  } else if (auto created = db_->CreateModuleDB(); !created) {
    log_->Warnf("create database failed, err: {}", created.error());
  }
}

Service::~Service() = default;

std::optional<bootstrap::Constructor> Service::Export() {
  // The constructor handed out holds a weak reference, so it doesn't keep the Service alive, and
  // it yields null once the Service is gone.
  std::weak_ptr<Service> self = weak_from_this();
  return bootstrap::MakeConstructor<DPSInterface>(
      [self]() -> std::shared_ptr<DPSInterface> { return self.lock(); });
}

std::expected<void, std::string> Service::Start() {
  // A manager passed to the constructor is kept; otherwise it is looked up now, not during
  // construction. Register needs it.
  if (!dmMgr_) {
    auto dm = bootstrap::GetInterface<device::manager::DeviceManager>(*root_);
    if (!dm) log_->Panic("failed to get device manager");
    dmMgr_ = *dm;
  }
  auto conf = root_->GetConfMap();
  // The client services get their rows before the routes are registered, so no request arrives
  // ahead of them. A name without a preset in the configuration is registered all the same, since
  // `exists` is ignored.
  for (const char* name : {"sorq", "ovant", "kestrix"}) {
    auto [preset, exists] = conf.GetString(std::string("dps.service.") + name);
    (void)exists;
    auto key = registerService(name, preset);
    if (!key) {
      log_->Error("register service error:", key.error());
      throw std::runtime_error(key.error());
    }
  }
  registerRoute();
  return {};
}

std::string Service::genAPIKey() {
  // Bytes at or above 201 (three times the alphabet) are drawn again, so
  // that every character is equally likely.
  constexpr unsigned kLimit = 3 * kAPIKeyAlphabet.size();
  std::string key;
  key.reserve(kAPIKeyLength);
  unsigned char buf[64];
  while (key.size() < kAPIKeyLength) {
    if (RAND_bytes(buf, sizeof buf) != 1) throw std::runtime_error("the random source failed");
    for (unsigned char b : buf) {
      // Once the key is full, the rest of the buffer is skipped, so the length comes out exact.
      if (b >= kLimit || key.size() == kAPIKeyLength) continue;
      key.push_back(kAPIKeyAlphabet[b % kAPIKeyAlphabet.size()]);
    }
  }
  // The bytes determine the key, so they are wiped from the stack; a plain memset could be
  // optimised away.
  OPENSSL_cleanse(buf, sizeof buf);
  return key;
}

// Finds the client service by name or creates it with a new key, and returns the key in both
// cases. A stored row is left as it is, so a restart keeps the key, and a preset changed in the
// configuration doesn't reach a service already stored.
std::expected<std::string, std::string> Service::registerService(const std::string& name,
                                                                 const std::string& preset) {
  log_->Infof("register service: {}", name);
  if (!db_) return std::unexpected(std::string(kNoDB));
  model::Service found;
  auto got = db_->FindFirst(found, {{"name", name}});
  if (got) return found.APIKey;
  // Only a missing row leads to a new one; any other lookup failure is returned, so that a
  // database in trouble doesn't cause a second key to be made.
  if (got.error() != database::kRecordNotFound) return std::unexpected(got.error());
  model::Service svc{
      .ID = device::schema::NewUUID(), .Name = name, .Properties = preset, .APIKey = genAPIKey()};
  if (auto created = db_->Create(svc); !created) return std::unexpected(created.error());
  return svc.APIKey;
}

std::expected<std::string, std::string> Service::GetServiceAPIKey(std::string_view name) {
  if (!db_) return std::unexpected(std::string(kNoDB));
  model::Service svc;
  if (auto got = db_->FindFirst(svc, {{"name", std::string(name)}}); !got)
    return std::unexpected(got.error());
  return svc.APIKey;
}

std::expected<KeyPair, std::string> Service::LimitedKeyPair() {
  // The slot needs a name: it then lives until NewKeyPair has returned, where a temporary would
  // give the place back before the work began. Signing with the key happens in the callers, after
  // the slot is free again.
  auto slot = keyGen_->Acquire();
  if (!slot) return std::unexpected(std::string(kKeyGenerationBusy));
  return NewKeyPair();
}

// Enrols a device for the client service that owns the API key. An unknown pair of model name and
// serial number gets a new id, key and certificate, stored with a first link. A known one gets a
// switched-off link if this service has none, and its certificate and key go out only to the
// service that enrolled it. The names are checked before the database is touched.
std::expected<PostEnrollResponse, std::string> Service::Enroll(const EnrollInput& in) {
  if (auto ok = CheckDeviceName("modelName", in.ModelName); !ok) return std::unexpected(ok.error());
  if (auto ok = CheckDeviceName("serialNumber", in.SerialNumber); !ok) return std::unexpected(ok.error());
  if (!db_) return std::unexpected(std::string(kNoDB));
  model::Service svc;
  if (auto got = db_->FindFirst(svc, {{"api_key", in.APIKey}}); !got) return std::unexpected(got.error());

  // The preset's host and port of the protocol; the protocol is one key,
  // never a path.
  Properties props{.AuthType = in.AuthType, .Protocol = in.Protocol};
  // Parsed without exceptions: a preset that isn't valid JSON gives a discarded value, which is no
  // object, so the enrolment goes on without a host and port from it.
  auto preset = nlohmann::json::parse(svc.Properties, nullptr, false);
  if (preset.is_object() && preset.contains("protocols") && preset["protocols"].is_object()) {
    const auto& protocols = preset["protocols"];
    if (auto it = protocols.find(in.Protocol); it != protocols.end() && it->is_object()) {
      if (auto h = it->find("hostName"); h != it->end() && h->is_string())
        props.HostName = h->get<std::string>();
      // A port written as a string, such as "1883", is passed over and not converted; the same
      // goes for a host name of another type.
      if (auto p = it->find("port"); p != it->end() && p->is_number_integer()) props.Port = p->get<int64_t>();
    }
  }

  Enrollment enrollment;
  auto found = db_->FindFirst(enrollment, {{"model_name", in.ModelName}, {"serial_number", in.SerialNumber}});
  if (!found && found.error() != database::kRecordNotFound) return std::unexpected(found.error());
  if (!found) {
    std::string id = device::schema::NewUUID();
    // Waiting for a slot, making the key and signing all happen before the transaction opens, so
    // it isn't held open for the slow part. If another request stores the device meanwhile, this
    // work is thrown away.
    auto pair = LimitedKeyPair();
    if (!pair) return std::unexpected(pair.error());
    auto der = CreateCertificate(log_, id, pair->key.get(), PersonalSignature{in.SerialNumber, in.ModelName},
                                 dpsCert_.get(), dpsPrivateKey_.get());
    if (!der) return std::unexpected(der.error());
    // The first link carries the enrolment's own creation time: it marks
    // the client service that enrolled the device (see below).
    const auto created = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    Enrollment fresh{.ID = id,
                     .ModelName = in.ModelName,
                     .SerialNumber = in.SerialNumber,
                     .Certificate = CertificatePEM(*der),
                     .PrivateKey = pair->privateKeyPEM,
                     .CreatedAt = created};
    EnrollmentServices link{.EnrollmentID = id,
                            .ServiceID = svc.ID,
                            .Enabled = in.EnableService,
                            .Properties = props,
                            .CreatedAt = created};
    // The enrolment and its first link are stored together: an enrolment
    // left without the link would have it added switched off next time.
    auto stored = db_->Transaction([&](database::DBTransaction& tx) -> std::expected<void, std::string> {
      // The enrolment goes in first, since the link refers to its id. A failure of either is
      // returned, and `stored` then carries it.
      if (auto done = tx.Create(fresh); !done) return done;
      return tx.Create(link);
    });
    if (stored) return PostEnrollResponse{fresh.ID, fresh.Certificate, fresh.PrivateKey};
    // A concurrent enrolment of the same device won the unique index: go on
    // with the one it stored.
    if (auto again =
            db_->FindFirst(enrollment, {{"model_name", in.ModelName}, {"serial_number", in.SerialNumber}});
        !again) {
      // Returns the failure of the transaction, not of this lookup: if the device isn't there
      // after all, no other request was the cause, and the first error tells why.
      return std::unexpected(stored.error());
    }
  }

  EnrollmentServices link;
  auto linked = db_->FindFirst(link, {{"enrollment_id", enrollment.ID}, {"service_id", svc.ID}});
  if (!linked && linked.error() != database::kRecordNotFound) return std::unexpected(linked.error());
  // This service isn't linked to the device yet. After a lost race for the enrolment the code
  // comes here as well, so the loser gets its link as any later service does.
  if (!linked) {
    EnrollmentServices added{
        .EnrollmentID = enrollment.ID, .ServiceID = svc.ID, .Enabled = false, .Properties = props};
    if (auto created = db_->Create(added); !created) {
      EnrollmentServices raced;
      // Creating the link may fail because a request of the same service added it a moment ago. If
      // it can be found now, that is good enough; otherwise the first error stands.
      if (!db_->FindFirst(raced, {{"enrollment_id", enrollment.ID}, {"service_id", svc.ID}})) {
        return std::unexpected(created.error());
      }
    }
  }
  // The enrolment key proves the device to the hub: only the client service
  // that enrolled it gets it again. Another one keeps the link added above,
  // so that the device can be served by both once that link is switched on.
  auto owner = EnrollingService(enrollment.ID);
  if (!owner) return std::unexpected(owner.error());
  // By now the link is stored, so this refusal doesn't mean that nothing changed: the service
  // still has to get the link switched on, not to enrol again.
  if (*owner != svc.ID) return std::unexpected(std::string(kEnrolledByAnotherService));
  return PostEnrollResponse{enrollment.ID, enrollment.Certificate, enrollment.PrivateKey};
}

// The client service that enrolled the device: the one whose link was
// stored with the enrolment, carrying its creation time; for enrolments
// stored without that mark, the one with the oldest link.
std::expected<std::string, std::string> Service::EnrollingService(const std::string& enrollmentID) {
  auto orm = db_->DBOrm();
  if (!orm) return std::unexpected(std::string(kNoDB));
  // The CASE puts a link whose time equals the enrolment's ahead of older ones. With an enrolment
  // of 10:00, a link of 10:00 wins over one of 09:59; if neither matched, 09:59 would win. The
  // service id settles equal times, so that repeated calls agree.
  auto rows = orm->Query<std::string>(
      "SELECT es.service_id FROM enrollment_services es JOIN enrollment e ON e.id = es.enrollment_id "
      "WHERE es.enrollment_id = ? "
      "ORDER BY CASE WHEN es.created_at = e.created_at THEN 0 ELSE 1 END, es.created_at, es.service_id "
      "LIMIT 1",
      enrollmentID);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::unexpected(std::string(database::kRecordNotFound));
  return rows->front();
}

// Gives the link its credential when it lacks one. The write back succeeds
// only while the row still carries the `version` (its updated_at) read
// before; a registration running at the same time that wrote first wins, and
// its credential is taken instead, so one link never gets two.
std::expected<void, std::string> Service::EnsureLinkCredential(
    const std::string& enrollmentID, const std::string& serviceID, const std::string& modelName,
    const std::string& serialNumber, Properties& props, std::string version, bool& created) {
  // `created` stays false unless this call's own write succeeds; a credential found in place, or
  // taken over from another registration, doesn't set it. Register uses it to pick the protocols
  // to add to the device.
  created = false;
  // Each round ends with a usable credential, an error, or a lost write and the link read afresh.
  // The bound keeps a link that is rewritten constantly from holding the request forever.
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (!props.Credential) {
      log_->Infof("the new device id:{} [{}/{}] registered", enrollmentID, modelName, serialNumber);
      props.Credential.emplace();
    }
    if (props.AuthType == "x509" && !props.Credential->Certificate.empty()) {
      auto expiry = getExpiredAtTime(log_, props.Credential->Certificate);
      if (!expiry) log_->Warnf("get registration cert expiry time error: {}", expiry.error());
      // A certificate whose expiry can't be read is replaced like one about to expire. One already
      // expired gives a negative difference, which is below the margin too.
      if (!expiry || *expiry - clock_() < kRenewBefore) {
        log_->Warnf("the x509 connection cert will expired, renew the cert, id:{} [{}/{}]", enrollmentID,
                    modelName, serialNumber);
        // Empties the whole credential, so that the x509 branch below finds no certificate and
        // makes a new one; without this it would return the old one as good.
        props.Credential.emplace();
      }
    }
    if (props.AuthType == "psk") {
      // A stored psk is kept as it is: it has no expiry, so the renewal above doesn't concern it.
      if (!props.Credential->PSK.empty()) return {};
      props.Credential->PSK = NewPSK();
    } else if (props.AuthType == "x509") {
      if (!props.Credential->Certificate.empty()) return {};
      auto pair = LimitedKeyPair();
      if (!pair) return std::unexpected(pair.error());
      // The connection certificate is signed with the \"dm\" pair and carries no personal
      // signature, unlike the enrolment certificate, which Enroll and RenewCertificate sign with
      // the \"pic\" pair.
      auto der = CreateCertificate(log_, enrollmentID, pair->key.get(), std::nullopt, mqttCert_.get(),
                                   mqttPrivateKey_.get());
      if (!der) return std::unexpected(der.error());
      props.Credential->Certificate = CertificatePEM(*der);
      props.Credential->PrivateKey = pair->privateKeyPEM;
      // The device gets the root followed by the signing certificate as one PEM text, since the
      // signer is not the root itself.
      props.Credential->CA = CertificatePEM(caCert_.get()) + CertificatePEM(mqttCert_.get());
    } else {
      log_->Warnf("unsupported auth type: {}", props.AuthType);
      // An unknown type is no failure: the link goes into the answer with an empty credential, and
      // nothing is written, so the device's other links can still be served.
      return {};
    }

    auto text = props.Value();
    if (!text) return std::unexpected("update device error: " + text.error());
    auto orm = db_->DBOrm();
    if (!orm) return std::unexpected("update device error: " + std::string(kNoDB));
    const std::string now = database::FormatTime(clock_());
    std::expected<int64_t, std::string> changed;
    // An empty version stands for a NULL updated_at. It needs its own statement, because in SQL a
    // comparison with = never matches NULL, and such a link could never be written.
    if (version.empty()) {
      changed = orm->Exec(
          "UPDATE enrollment_services SET enabled = ?, properties = ?, updated_at = ? "
          "WHERE enrollment_id = ? AND service_id = ? AND updated_at IS NULL",
          true, *text, now, enrollmentID, serviceID);
    } else {
      changed = orm->Exec(
          "UPDATE enrollment_services SET enabled = ?, properties = ?, updated_at = ? "
          "WHERE enrollment_id = ? AND service_id = ? AND updated_at = ?",
          true, *text, now, enrollmentID, serviceID, version);
    }
    if (!changed) return std::unexpected("update device error: " + changed.error());
    // No row changed means that updated_at moved on after it was read. Say two registrations both
    // read T1 and one writes T2: the other matches no row, reads T2 with the stored credential,
    // and returns that in its next round.
    if (*changed > 0) {
      created = true;
      return {};
    }
    // Someone else wrote the link since it was read: read it again.
    auto rows = orm->Query<std::optional<std::string>, std::optional<std::string>>(
        "SELECT properties, updated_at FROM enrollment_services WHERE enrollment_id = ? AND service_id = ?",
        enrollmentID, serviceID);
    if (!rows) return std::unexpected("update device error: " + rows.error());
    // The link was deleted in the meantime, so there is nothing left to write to.
    if (rows->empty())
      return std::unexpected("update device error: " + std::string(database::kRecordNotFound));
    Properties fresh;
    const auto& [stored, storedVersion] = rows->front();
    if (auto scanned = fresh.Scan(stored ? database::DBValue(*stored) : database::DBValue()); !scanned) {
      return std::unexpected("update device error: " + scanned.error());
    }
    // Drops the credential made in this round in favour of the stored state. Properties and
    // version must be replaced together: the new version with the old properties would let the
    // next write overwrite the winner's credential.
    props = std::move(fresh);
    version = storedVersion.value_or("");
  }
  return std::unexpected(std::string("update device error: the link keeps changing"));
}

// Answers a device with the credentials of its switched-on links. It reads the links in one query,
// makes the credentials that are missing or about to expire, then records the device with the
// device manager. A repeated call gives back the stored credentials as long as they hold.
std::expected<RegisterResponse, std::string> Service::Register(const std::string& enrollmentID) {
  if (!db_ || !db_->DBOrm()) return std::unexpected(std::string(kNoDB));
  auto id = CanonicalID(enrollmentID);
  if (!id) return std::unexpected(std::string("no matching enrollment found"));
  // The LEFT JOINs keep a link whose service or enrolment row is absent, which is why those
  // columns are optional. The rows differ per link but repeat the model name and serial number, so
  // the first row is enough for the answer.
  auto rows = db_->DBOrm()
                  ->Query<std::string, bool, std::optional<std::string>, std::optional<std::string>,
                          std::optional<std::string>, std::optional<std::string>, std::optional<std::string>>(
                      "SELECT es.service_id, es.enabled, es.properties, es.updated_at, s.name, e.model_name, "
                      "e.serial_number "
                      "FROM enrollment_services es LEFT JOIN enrollment e ON e.id = es.enrollment_id "
                      "LEFT JOIN service s ON s.id = es.service_id WHERE es.enrollment_id = ?",
                      *id);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::unexpected(std::string("no matching enrollment found"));

  RegisterResponse answer{.ID = *id,
                          .ModelName = std::get<5>(rows->front()).value_or(""),
                          .SerialNumber = std::get<6>(rows->front()).value_or("")};
  std::map<std::string, std::string> versions;
  for (const auto& [serviceID, enabled, properties, updatedAt, name, modelName, serialNumber] : *rows) {
    // Links switched off are left out and get no credential. If all of them are off, the answer
    // has no services but isn't a failure.
    if (!enabled) continue;
    RegisterProperties entry{.Enabled = true, .ServiceID = serviceID};
    auto scanned = entry.Properties.Scan(properties ? database::DBValue(*properties) : database::DBValue());
    if (!scanned) return std::unexpected(scanned.error());
    answer.Services[name.value_or("")] = std::move(entry);
    // Filed under the same name as the entry, so that the loop below can hand EnsureLinkCredential
    // the version that belongs to these properties.
    versions[name.value_or("")] = updatedAt.value_or("");
  }

  std::vector<std::string> protocols;
  for (auto& [name, entry] : answer.Services) {
    bool created = false;
    auto done = EnsureLinkCredential(answer.ID, entry.ServiceID, answer.ModelName, answer.SerialNumber,
                                     entry.Properties, versions[name], created);
    if (!done) return std::unexpected(done.error());
    // A link whose credential was already there adds no protocol, so a plain repeat leaves this
    // list empty and skips the device update below.
    if (created) protocols.push_back(entry.Properties.Protocol);
  }

  if (!dmMgr_) return std::unexpected(std::string("failed to get device manager"));
  device::schema::CreateDeviceInput input{.deviceId = answer.ID,
                                          .serialNumber = answer.SerialNumber,
                                          .modelName = answer.ModelName,
                                          .protocol = protocols};
  auto devices = dmMgr_->CreateDevice({input});
  if (!devices) return std::unexpected(devices.error());
  if (!devices->empty() && !protocols.empty()) {
    if (auto device = dmMgr_->GetDeviceById(answer.ID)) {
      // The device keeps the protocols of earlier registrations: one that
      // adds a link only adds its protocol.
      auto& list = device->protocol.items;
      for (const auto& p : protocols) {
        // Protocols already present aren't added twice: a device with {a} and new links for a and
        // b ends with {a, b}.
        if (std::find(list.begin(), list.end(), p) == list.end()) list.push_back(p);
      }
      (void)dmMgr_->UpdateDeviceData(answer.ID, *device);
    }
  }
  return answer;
}

// Gives an enrolment a new key and certificate under its old id. The links and their own
// credentials aren't touched, so what a device connects with stays as it is.
std::expected<PostEnrollResponse, std::string> Service::RenewCertificate(const RenewCertificateInput& in) {
  if (!db_ || !db_->DBOrm()) return std::unexpected(std::string(kNoDB));
  auto id = CanonicalID(in.EnrollID);
  if (!id) return std::unexpected(std::string(database::kRecordNotFound));
  Enrollment enrollment;
  if (auto got = db_->FindFirst(enrollment, {{"id", *id}}); !got) return std::unexpected(got.error());
  auto pair = LimitedKeyPair();
  if (!pair) return std::unexpected(pair.error());
  auto der = CreateCertificate(log_, enrollment.ID, pair->key.get(),
                               PersonalSignature{enrollment.SerialNumber, enrollment.ModelName},
                               dpsCert_.get(), dpsPrivateKey_.get());
  if (!der) return std::unexpected(der.error());
  std::string pem = CertificatePEM(*der);
  // One statement writes certificate and key, so a reader never finds the new certificate beside
  // the old key.
  auto updated = db_->DBOrm()->Exec(
      "UPDATE enrollment SET certificate = ?, private_key = ?, updated_at = ? WHERE id = ?", pem,
      pair->privateKeyPEM, database::FormatTime(clock_()), enrollment.ID);
  if (!updated) return std::unexpected(updated.error());
  return PostEnrollResponse{enrollment.ID, pem, pair->privateKeyPEM};
}

// Switches one link on or off. The statement asks for the service's name and its API key together,
// so a client service can't change another one's link by naming it. Matching no link counts as
// success.
std::expected<void, std::string> Service::UpdateEnrollment(const UpdateEnrollmentInput& in) {
  if (!db_ || !db_->DBOrm()) return std::unexpected(std::string(kNoDB));
  auto id = CanonicalID(in.EnrollID);
  if (!id) return {};  // names no link
  auto changed = db_->DBOrm()->Exec(
      "UPDATE enrollment_services SET enabled = ?, updated_at = ? WHERE enrollment_id = ? AND service_id IN "
      "(SELECT id FROM service WHERE name = ? AND api_key = ?)",
      in.Enable, database::FormatTime(clock_()), *id, in.Service, in.APIKey);
  if (!changed) return std::unexpected(changed.error());
  // Listeners hear of it only when a row was really switched off, and after the write, because
  // NotifyIfRevoked reads the keys afresh and must find the new state.
  if (!in.Enable && *changed > 0) NotifyIfRevoked({*id});
  return {};
}

// Applies a list of switches in one transaction, with one time stamp for all. The first failing
// statement ends it, while an id that is no UUID is passed over. Unlike UpdateEnrollment, it
// matches the service by name alone.
std::expected<void, std::string> Service::UpdateEnrollments(const std::vector<UpdateEnrollmentInput>& in) {
  if (in.empty()) return {};
  if (!db_ || !db_->DBOrm()) return std::unexpected(std::string(kNoDB));
  const std::string now = database::FormatTime(clock_());
  std::vector<std::string> switchedOff;
  auto done = db_->DBOrm()->Transaction([&](database::Orm::Conn& conn) -> std::expected<void, std::string> {
    // Starts from nothing whenever the body runs, so running it again wouldn't list ids twice.
    switchedOff.clear();
    for (const auto& one : in) {
      auto id = CanonicalID(one.EnrollID);
      if (!id) continue;
      // Noted whether or not the statement below changes a row; NotifyIfRevoked drops duplicates
      // and looks at the remaining key of each id itself.
      if (!one.Enable) switchedOff.push_back(*id);
      auto changed = conn.Exec(
          "UPDATE enrollment_services SET enabled = ?, updated_at = ? WHERE enrollment_id = ? AND service_id "
          "IN "
          "(SELECT id FROM service WHERE name = ?)",
          one.Enable, now, *id, one.Service);
      if (!changed) return std::unexpected(changed.error());
    }
    return {};
  });
  // Told after the transaction has ended well, since the key lookups run outside it. After a
  // failure no one is told.
  if (done) NotifyIfRevoked(switchedOff);
  return done;
}

std::expected<void, std::string> Service::DeleteEnrollments(const DeleteEnrollmentsInput& in) {
  if (!db_ || !db_->DBOrm()) return std::unexpected(std::string(kNoDB));
  // The set drops duplicates that differ only in spelling, such as upper and lower case, because
  // the ids are in canonical form by the time they go in.
  std::set<std::string> ids;
  for (const auto& raw : in.EnrollmentIdList) {
    if (auto id = CanonicalID(raw)) ids.insert(*id);
  }
  // Must return here: without ids the statement would end in \"IN ()\", which PostgreSQL rejects.
  if (ids.empty()) return {};
  std::string sql = "DELETE FROM enrollment WHERE id IN (";
  std::vector<database::SqlValue> args;
  for (const auto& id : ids) {
    // `args` is still empty for the first id, so two ids give \"?, ?\". The ids themselves are
    // bound as values and never become part of the statement.
    sql += args.empty() ? "?" : ", ?";
    args.emplace_back(id);
  }
  sql += ")";
  {
    // Given back before the listeners' lookups take a connection again.
    auto conn = db_->DBOrm()->Acquire();
    if (!conn) return std::unexpected(conn.error());
    auto deleted = conn->Run(sql, args);
    if (!deleted) return std::unexpected(deleted.error());
  }
  NotifyIfRevoked(std::vector<std::string>(ids.begin(), ids.end()));
  return {};
}

void Service::AddPSKRevokedListener(PSKRevokedListener listener) {
  // An empty listener is dropped here so that NotifyIfRevoked can call the stored ones without a
  // check. Nothing takes a listener out again, so what it refers to must stay alive as long as the
  // Service may notify.
  if (!listener) return;
  std::lock_guard lock(listenersMu_);
  listeners_.push_back(std::move(listener));
}

void Service::NotifyIfRevoked(const std::vector<std::string>& ids) {
  std::vector<PSKRevokedListener> listeners;
  {
    std::lock_guard lock(listenersMu_);
    // Copied under the lock and called without it, so a listener may take its time, or add another
    // listener, without a deadlock on this mutex.
    listeners = listeners_;
  }
  if (listeners.empty()) return;
  for (const auto& id : std::set<std::string>(ids.begin(), ids.end())) {
    // Another link of the enrolment may still hold the key: only an
    // enrolment that lost it has its connections closed.
    auto key = GetPSK(id);
    // A failed lookup counts as a lost key: if the database can't be read, the listeners are told
    // as well. An enrolment with no psk link gives an empty key and is reported in the same way.
    if (key && !key->empty()) continue;
    for (const auto& listener : listeners) listener(id);
  }
}

// Has three outcomes that callers must tell apart: the key's bytes, an empty vector when the
// identity has no psk link, and an error when the key is absent, switched off or can't be read.
std::expected<std::vector<std::uint8_t>, std::string> Service::GetPSK(std::string_view identity) {
  // A device names itself by its enrolment id; any other identity has no key.
  auto id = device::schema::ParseUUIDStrict(identity);
  if (!id) return std::vector<std::uint8_t>{};
  if (!db_ || !db_->DBOrm()) return std::unexpected(std::string(kNoDB));
  auto rows = db_->DBOrm()->Query<bool, std::optional<std::string>>(
      "SELECT enabled, properties FROM enrollment_services WHERE enrollment_id = ? LIMIT 100", *id);
  if (!rows) return std::unexpected(rows.error());
  for (const auto& [enabled, text] : *rows) {
    Properties props;
    if (auto scanned = props.Scan(text ? database::DBValue(*text) : database::DBValue()); !scanned) {
      return std::unexpected(scanned.error());
    }
    // Links of other types are passed over, so a device that has just x509 links reaches the end
    // and gets the empty vector.
    if (props.AuthType != "psk") continue;
    if (!props.Credential || props.Credential->PSK.empty()) {
      return std::unexpected(std::string("creadentials not found"));
    }
    // A link switched off no longer lets its device in, though it keeps its key.
    if (!enabled) return std::unexpected(std::string("the psk link is switched off"));
    // The credential holds the key as hex text, so a damaged one shows up here as a decoding error
    // and not as a wrong key.
    return HexDecode(props.Credential->PSK);
  }
  return std::vector<std::uint8_t>{};
}

void Service::registerRoute() { RegisterRoutes(*this, *root_->Route()); }

// The object must be owned by a shared_ptr: Export() calls weak_from_this, which gives an empty
// pointer otherwise, and the exported interface would then always be null.
bootstrap::ServicePtr New(const bootstrap::ServiceRootPtr& root) { return std::make_shared<Service>(root); }

}  // namespace hub::remote::dps
