#pragma once

// The field section of one HTTP/3 request head, as QPACK hands it over one
// field at a time: kept up to the head limit (counted as HTTP/3 counts it,
// name and value plus 32 a field), then mapped onto the request head with
// HTTP/2's rules, which HTTP/3 shares. Pure, so that the fuzz target runs
// the server's own path from decoded fields to the head.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/front/h2_head.hpp"

namespace common::front {

class H3FieldSection {
 public:
  explicit H3FieldSection(std::size_t limit) : limit_(limit) {}

  // Past the limit nothing more is kept; the head is answered 431 whole.
  void Add(std::string_view name, std::string_view value);
  bool TooLarge() const { return size_ > limit_; }
  // So far past the limit that the head is not worth decoding to its end.
  bool FarTooLarge() const { return size_ > limit_ * kHeaderListOverrun; }
  std::expected<H2Request, H2HeadError> Map() const;

 private:
  std::size_t limit_;
  std::size_t size_ = 0;
  std::vector<std::pair<std::string, std::string>> fields_;
};

}  // namespace common::front
