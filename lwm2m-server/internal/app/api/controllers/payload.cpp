/*
 * Turns request bodies into checked values and reports every failure as a text in std::expected.
 * Both decoders go through ParseBody, which applies the size and depth limits before parsing, and
 * then pick members with Member. The path and number checks at the end work on plain text, and
 * handlers call them before such text is sent to a device.
 */
#include "lwm2m-server/internal/app/api/controllers/payload.hpp"

#include <fmt/format.h>

#include <cctype>

#include "common/json/encode.hpp"
#include "common/uuid/uuid.hpp"

namespace lwm2m::controllers {

namespace {

// A member by its exact name, else without regard to case.
const nlohmann::json* Member(const nlohmann::json& object, std::string_view name) {
  // The result points into the object and is valid only as long as the document lives.
  if (auto it = object.find(std::string(name)); it != object.end()) return &*it;
  const nlohmann::json* found = nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    // No early exit, so the last match wins. Keys are iterated in sorted order: with both "PATH"
    // and "Path" present, "Path" comes later and is taken.
    if (SameFold(it.key(), name)) found = &it.value();
  }
  return found;
}

std::expected<nlohmann::json, std::string> ParseBody(std::string_view body) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return std::unexpected("EOF");
  // Bodies come from anyone who reaches the API: a huge one costs memory, a
  // deep one stack in the recursive parts of copying and freeing the value.
  if (body.size() > kMaxJSONBody) return std::unexpected("request body too large");
  if (!::common::json::DepthWithin(body, kMaxJSONDepth)) return std::unexpected("invalid JSON: nested too deeply");
  // With exceptions turned off, a syntax error gives a discarded value, which the next line turns
  // into an error.
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) return std::unexpected("invalid JSON in the request body");
  return doc;
}

}  // namespace

bool SameFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The cast is needed because std::tolower is undefined for negative values, which a plain char
    // above 127 may have.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::expected<RequestPayload, std::string> DecodePayload(std::string_view body) {
  auto doc = ParseBody(body);
  if (!doc) return std::unexpected(doc.error());
  RequestPayload p;
  // A body of null is accepted and gives the same empty payload as {}.
  if (doc->is_null()) return p;
  if (!doc->is_object()) {
    return std::unexpected(fmt::format("json: cannot unmarshal {} into Go value of type api.RequestPayload",
                                       doc->type_name()));
  }
  // Pairs each name with the field it fills. A missing or null member leaves its field empty, so
  // the caller has to cope with an empty action or path.
  for (auto [name, field] : {std::pair{"action", &p.action}, {"path", &p.path}, {"format", &p.format}}) {
    const nlohmann::json* m = Member(*doc, name);
    if (m == nullptr || m->is_null()) continue;
    if (!m->is_string()) {
      return std::unexpected(fmt::format(
          "json: cannot unmarshal {} into Go struct field RequestPayload.{} of type string", m->type_name(), name));
    }
    *field = m->get<std::string>();
  }
  // Taken over with whatever type it has. An absent member and an explicit null both leave p.value
  // null.
  if (const nlohmann::json* m = Member(*doc, "value")) p.value = *m;
  return p;
}

// A null body, a missing list and a null list all succeed with no ids. Order and duplicates are
// kept as sent.
std::expected<std::vector<std::string>, std::string> DecodeDeleteDevicesPayload(std::string_view body) {
  auto doc = ParseBody(body);
  if (!doc) return std::unexpected(doc.error());
  std::vector<std::string> ids;
  if (doc->is_null()) return ids;
  if (!doc->is_object()) return std::unexpected("json: cannot unmarshal into the device list");
  const nlohmann::json* list = Member(*doc, "deviceIdList");
  if (list == nullptr || list->is_null()) return ids;
  if (!list->is_array()) return std::unexpected("json: cannot unmarshal deviceIdList: not a list");
  for (const auto& item : *list) {
    if (!item.is_string()) return std::unexpected("json: deviceIdList holds a value that is not a text");
    // Different spellings of a UUID become one form here, the form in which the registry is
    // searched later.
    auto id = ::common::uuid::Canonical(item.get<std::string>());
    if (!id) return std::unexpected("invalid UUID format");
    ids.push_back(*id);
  }
  return ids;
}

// /obj[/inst[/res[/res-inst]]], each a number up to 65535.
bool IsLwM2MPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  std::size_t parts = 0;
  std::size_t at = 1;
  while (true) {
    std::size_t end = path.find('/', at);
    std::string_view part = path.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    // An empty part rules out "/", "//" and a trailing slash. At most five digits keep the value
    // at 99999 or below, so the sum cannot overflow.
    if (part.empty() || part.size() > 5) return false;
    unsigned value = 0;
    for (char ch : part) {
      if (ch < '0' || ch > '9') return false;
      value = value * 10 + static_cast<unsigned>(ch - '0');
    }
    // "/3/0/4" passes with three parts; "/65536" fails on the value and "/1/2/3/4/5" on the fifth
    // part.
    if (value > 65535 || ++parts > 4) return false;
    if (end == std::string_view::npos) return true;
    // After a trailing slash this equals the length of the path. substr allows that and gives an
    // empty part, which is refused above.
    at = end + 1;
  }
}

bool IsDecimal(std::string_view text) {
  // Ten digits reach 9999999999, more than 32 bits hold, so a caller that converts the text needs
  // a wider type.
  if (text.empty() || text.size() > 10) return false;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return false;
  }
  return true;
}

}  // namespace lwm2m::controllers
