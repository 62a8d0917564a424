#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hub::common {

// One decoded PEM block. Its bytes may be key material, so they are wiped when
// the block goes away.
struct PemBlock {
  std::string type;
  std::vector<unsigned char> bytes;

  PemBlock() = default;
  PemBlock(const PemBlock&) = delete;
  PemBlock& operator=(const PemBlock&) = delete;
  PemBlock(PemBlock&&) noexcept = default;
  PemBlock& operator=(PemBlock&&) noexcept = default;
  ~PemBlock();
};

// The first well-formed PEM block of `text`; whatever precedes it is skipped.
// Empty when the text holds no block.
std::optional<PemBlock> DecodeFirstPEMBlock(std::string_view text);

}  // namespace hub::common
