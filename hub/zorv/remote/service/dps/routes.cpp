// The provisioning REST API under /dps-api/v1/devices/.
#include <charconv>
#include <nlohmann/json.hpp>

#include "hub/pkg/server/errors.hpp"
#include "hub/runtime/api/context.hpp"
#include "hub/runtime/api/engine.hpp"
#include "hub/runtime/api/http_error.hpp"
#include "hub/runtime/database/database.hpp"
#include "hub/zorv/device/sdk/schema/uuid.hpp"
#include "hub/zorv/remote/service/dps/service.hpp"

namespace hub::remote::dps {

namespace {

// The body of POST enroll. The authentication type and the protocol aren't among its fields: the
// handler takes them from the query string.
struct EnrollPayload {
  std::string modelName;
  std::string serialNumber;
  nlohmann::json properties;  // accepted and not used

  static auto Binding() {
    using namespace ::common::http::binding;
    return Record(Field("modelName", &EnrollPayload::modelName, Required),
                  Field("serialNumber", &EnrollPayload::serialNumber, Required),
                  Field("properties", &EnrollPayload::properties));
  }
};

// The body of PATCH enroll/:id. Neither field is marked Required, and `enabled` starts as false,
// the value that switches a link off.
struct PatchEnrollPayload {
  std::string service;
  bool enabled = false;

  static auto Binding() {
    using namespace ::common::http::binding;
    return Record(Field("service", &PatchEnrollPayload::service),
                  Field("enabled", &PatchEnrollPayload::enabled));
  }
};

// A page bound: a decimal integer, not negative. A negative LIMIT means no
// limit to SQLite and is an error to PostgreSQL, so neither is let through.
std::optional<int64_t> ParseDecimal(std::string_view text) {
  // from_chars takes no plus sign, so one is removed: "+10" gives 10, while "++1" is refused,
  // since a sign is left over.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing text such as "12x", and `ec` refuses a number beyond int64_t,
  // such as 9223372036854775808.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || value < 0) return std::nullopt;
  return value;
}

// Ends the request with the failure of an operation: a client service that
// asks for another one's enrolment is told so (409), a request that found
// every key generation busy may come again (429), any other failure is the
// request's (400).
[[noreturn]] void Fail(const std::string& error) {
  // Failures are told apart by their whole text, so an operation must return these two constants
  // as they are: with a prefix added, they would be answered with 400.
  if (error == kEnrolledByAnotherService) throw server::httpError(409, error);
  if (error == kKeyGenerationBusy) throw server::httpError(429, error);
  // The text goes in as an argument and not as the format, so braces within it aren't read as
  // placeholders.
  server::HTTPErrorBadRequest("{}", error);
}

// Checks just that a key was sent. Whether it names a client service is settled later, by Enroll
// or by the handler's own lookup.
std::string APIKey(api::Context& c) {
  std::string key(c.GetHeader("api-key"));
  if (key.empty()) server::HTTPErrorUnauthorized("Missing api-key");
  return key;
}

// One page of the client service's enrolments, as (row count, JSON array).
std::expected<std::pair<int64_t, std::string>, std::string> ListEnrollments(database::Orm& orm,
                                                                            const std::string& apiKey,
                                                                            int64_t limit, int64_t offset) {
  // COUNT runs over the inner, limited select, so it is the size of this page and not the total:
  // with 25 links and a limit of 10 it is 10. The inner json(item) makes SQLite embed each row as
  // an object; as plain text it would become a quoted string.
  static constexpr std::string_view kSQLite =
      "SELECT COUNT(*), COALESCE(json_group_array(json(item)), '[]') FROM ("
      "SELECT json_object('id', e.id, 'modelName', e.model_name, 'serialNumber', e.serial_number, "
      "'properties', json(e.properties), 'service', json_array(s.name), "
      "'createdAt', COALESCE(strftime('%Y-%m-%dT%H:%M:%SZ', e.created_at), ''), "
      "'updateAt', COALESCE(strftime('%Y-%m-%dT%H:%M:%SZ', e.updated_at), '')) AS item "
      "FROM enrollment e JOIN enrollment_services es ON es.enrollment_id = e.id "
      "JOIN service s ON s.id = es.service_id WHERE s.api_key = ? LIMIT ? OFFSET ?)";
  // Must give the same columns and keys as the SQLite statement, with its placeholders in the same
  // order, since one call serves both. json_agg over no rows is NULL, hence the fallback to an
  // empty array, and the cast to text lets the result be read as a string.
  static constexpr std::string_view kPostgres =
      "SELECT COUNT(*), COALESCE(json_agg(item), '[]'::json)::text FROM ("
      "SELECT json_build_object('id', e.id, 'modelName', e.model_name, 'serialNumber', e.serial_number, "
      "'properties', e.properties, 'service', json_build_array(s.name), "
      "'createdAt', COALESCE(to_char(e.created_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'), "
      "''), "
      "'updateAt', COALESCE(to_char(e.updated_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'), '')) "
      "AS item "
      "FROM enrollment e JOIN enrollment_services es ON es.enrollment_id = e.id "
      "JOIN service s ON s.id = es.service_id WHERE s.api_key = ? LIMIT ? OFFSET ?) AS page";
  auto rows = orm.Query<int64_t, std::string>(orm.Driver() == "postgres" ? kPostgres : kSQLite, apiKey, limit,
                                              offset);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::pair<int64_t, std::string>{0, "[]"};
  return std::pair<int64_t, std::string>{std::get<0>(rows->front()), std::get<1>(rows->front())};
}

}  // namespace

// The handlers keep a reference to `service`, so it must outlive the routes. They also count on
// the server::HTTPError calls not returning: after a failed check the code goes straight on to use
// the value, as with `*limit`.
void RegisterRoutes(Service& service, api::Route& route) {
  auto group = route.Group("/dps-api/v1/devices/");

  group->POST("enroll", [&service](api::Context& c) {
    EnrollPayload body;
    // The body is bound before the key is looked at, so a malformed body is answered with 400 even
    // when the key is missing too.
    if (auto bound = c.ShouldBindJSON(body); !bound) server::HTTPErrorBadRequest("{}", bound.error());
    std::string key = APIKey(c);
    // EnableService applies to the link stored with a new enrolment; a link that Enroll adds to a
    // known device starts switched off whatever is given here.
    EnrollInput in{.ModelName = body.modelName,
                   .SerialNumber = body.serialNumber,
                   .APIKey = key,
                   .EnableService = true,
                   .AuthType = c.DefaultQuery("authType", "x509"),
                   .Protocol = c.DefaultQuery("protocol", "sparkplug")};
    auto enrolled = service.Enroll(in);
    if (!enrolled) Fail(enrolled.error());
    c.JSON(201, api::H{{"data", *enrolled}});
  });

  group->GET("enroll", [&service](api::Context& c) {
    auto limit = ParseDecimal(c.DefaultQuery("limit", "10"));
    if (!limit) server::HTTPErrorBadRequest("Could not parse limit");
    auto offset = ParseDecimal(c.DefaultQuery("offset", "0"));
    if (!offset) server::HTTPErrorBadRequest("Could not parse offset");
    std::string key = APIKey(c);
    const auto& db = service.GetDB();
    model::Service client;
    // An unknown key is refused here, since the query below would merely find no rows and answer
    // with an empty page. A missing database and a failed lookup get the same answer.
    if (!db || !db->FindFirst(client, {{"api_key", key}})) server::HTTPErrorBadRequest("Invalid api-key");
    auto orm = db->DBOrm();
    if (!orm) server::HTTPErrorInternal("{}", database::kClientNotInit);
    auto page = ListEnrollments(*orm, key, *limit, *offset);
    // A failed query is answered as one, never as an empty page.
    if (!page) {
      service.Logger()->Error("list enrollments error:", page.error());
      server::HTTPErrorInternal("failed to list enrollments");
    }
    // The database returns the array as text; parsed again, it goes into the answer as an array
    // and not as one long string. The `false` turns exceptions off, so bad text gives a discarded
    // value, checked next.
    auto data = nlohmann::json::parse(page->second, nullptr, false);
    if (data.is_discarded()) server::HTTPErrorInternal("failed to list enrollments");
    c.JSON(200, api::H{{"count", page->first}, {"data", data}, {"limit", *limit}, {"offset", *offset}});
  });

  group->GET("enroll/:id", [&service](api::Context& c) {
    model::Enrollment enrollment;
    const auto& db = service.GetDB();
    auto id = device::schema::ParseUUID(c.Param("id"));
    // The order matters: `*id` and `db` are used only after their own checks passed. A malformed
    // id, a missing database, a failed lookup and an absent row all give the same answer.
    if (!id || !db || !db->FindFirst(enrollment, {{"id", *id}}) || model::IsNilID(enrollment.ID)) {
      server::HTTPErrorItemNotFound("recode not found");
    }
    c.JSON(200, api::H{{"data", enrollment}});
  });

  group->PATCH("enroll/:id", [&service](api::Context& c) {
    PatchEnrollPayload body;
    if (auto bound = c.ShouldBindJSON(body); !bound) server::HTTPErrorBadRequest("{}", bound.error());
    std::string key = APIKey(c);
    // A key that names no client service is refused as on the other routes
    // that take one, rather than answered as a change that did nothing.
    const auto& db = service.GetDB();
    if (!db) server::HTTPErrorInternal("{}", database::kClientNotInit);
    model::Service client;
    if (auto found = db->FindFirst(client, {{"api_key", key}}); !found) {
      if (found.error() == database::kRecordNotFound) server::HTTPErrorUnauthorized("Invalid api-key");
      server::HTTPErrorBadRequest("{}", found.error());
    }
    auto updated = service.UpdateEnrollment({.APIKey = key,
                                             .Enable = body.enabled,
                                             .Service = body.service,
                                             .EnrollID = std::string(c.Param("id"))});
    // Success doesn't prove that a row changed: UpdateEnrollment also succeeds when the id or the
    // service name matches no link of this key.
    if (!updated) server::HTTPErrorBadRequest("{}", updated.error());
    c.JSON(200, api::H{{"data", "patch update successfully"}});
  });

  group->POST("register", [&service](api::Context& c) {
    // The API server speaks plain HTTP on the loopback interface: a device's
    // certificate reaches it only as the proxy's header.
    c.Header("isTLS", "false");
    auto cert = CertificateFromHeader(c.GetHeader(kClientCertHeader), service.CAPool(), std::time(nullptr));
    if (!cert) {
      if (!cert.error().detail.empty()) service.Logger()->Warn(cert.error().detail);
      server::HTTPErrorBadRequest("{}", cert.error().message);
    }
    // A null certificate means the header was empty, which CertificateFromHeader doesn't count as
    // a failure; it must be caught before the certificate is read below.
    if (!*cert) server::HTTPErrorBadRequest("no peer certificate found");
    auto id = EnrollmentIDOf(cert->get());
    if (!id) throw api::TextError(id.error());
    auto registered = service.Register(*id);
    // Register may have to make a key pair, so Fail is used here to turn a busy limiter into 429.
    if (!registered) Fail(registered.error());
    c.JSON(200, api::H{{"data", *registered}});
  });
}

}  // namespace hub::remote::dps
