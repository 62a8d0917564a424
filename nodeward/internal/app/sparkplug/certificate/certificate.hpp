#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "nodeward/pkg/common/clock.hpp"

// The host's STATE certificates: a retained birth while connected, a death
// registered as the connection's will.
namespace nodeward::certificate {

struct Certificate {
  std::uint8_t BdSeq = 0;
  bool Online = false;
  nodeward::common::Clock::TimePoint Timestamp{};
  friend bool operator==(const Certificate&, const Certificate&) = default;
};

// The birth and the death certificate of one bdSeq, timed now.
std::pair<Certificate, Certificate> New(std::uint8_t bdSeq, const nodeward::common::Clock& clock);

// {"bdSeq":0,"online":true,"timestamp":"2024-05-01T10:00:00.5Z"}
std::string ToJSON(const Certificate& c);

// RFC 3339 in UTC with up to nine fraction digits, trailing zeros dropped.
std::string RFC3339Nano(nodeward::common::Clock::TimePoint t);

}  // namespace nodeward::certificate
