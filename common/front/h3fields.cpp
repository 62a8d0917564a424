/*
 * Keeps decoded fields only while their counted size is within the limit; past it they are
 * dropped, and the size alone makes Map answer TooLarge.
 */
#include "common/front/h3fields.hpp"

namespace common::front {

void H3FieldSection::Add(std::string_view name, std::string_view value) {
  // Still counted once the limit is passed, since FarTooLarge compares the running total.
  size_ += name.size() + value.size() + kH2FieldOverhead;
  if (TooLarge()) {
    fields_.clear();
    fields_.shrink_to_fit();
    return;
  }
  fields_.emplace_back(name, value);
}

std::expected<H2Request, H2HeadError> H3FieldSection::Map() const {
  if (TooLarge()) return std::unexpected(H2HeadError::TooLarge);
  std::vector<H2Field> fields;
  fields.reserve(fields_.size());
  for (const auto& [name, value] : fields_) fields.push_back({name, value});
  return MapH2Head(fields, limit_);
}

}  // namespace common::front
