#include "ownerset/pkg/model/uuid.hpp"

#include <algorithm>

#include "common/uuid/uuid.hpp"

namespace ownerset::model {

Uuid Uuid::NewRandom() {
  Uuid out;
  out.bytes_ = *common::uuid::Parse(common::uuid::NewRandom());
  return out;
}

std::optional<Uuid> Uuid::Parse(std::string_view text) {
  // The stored and routed form is the canonical one; the other written forms
  // the shared reader knows are not ids here.
  if (text.size() != 36) return std::nullopt;
  auto bytes = common::uuid::Parse(text);
  if (!bytes) return std::nullopt;
  Uuid out;
  out.bytes_ = *bytes;
  return out;
}

bool Uuid::IsNil() const {
  return std::all_of(bytes_.begin(), bytes_.end(), [](std::uint8_t b) { return b == 0; });
}

std::string Uuid::String() const { return common::uuid::Format(bytes_); }

}  // namespace ownerset::model
