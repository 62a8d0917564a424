/*
 * Accepts "urn:imei:" plus 15 digits, 24 characters in all, through one check shared by the
 * factory and the class.
 */
#include "lwm2m-server/internal/common/urn.hpp"

namespace lwm2m::common {

namespace {

constexpr std::string_view kPrefix = "urn:imei:";

bool Matches(std::string_view urn) {
  if (urn.size() != kPrefix.size() + 15 || !urn.starts_with(kPrefix)) return false;
  for (char c : urn.substr(kPrefix.size())) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

// Validity is tested first because substr throws when the text is shorter than the prefix.
std::string URNIMEI::GetID() const { return IsValid() ? urn_.substr(kPrefix.size()) : std::string(); }

bool URNIMEI::IsValid() const { return Matches(urn_); }

std::expected<std::unique_ptr<URNValidator>, std::string> NewURNValidator(std::string_view urn) {
  if (!Matches(urn)) return std::unexpected("invalid URN format");
  return std::make_unique<URNIMEI>(std::string(urn));
}

}  // namespace lwm2m::common
