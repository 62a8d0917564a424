/*
 * Validates topic filters and topic names before they reach the trees, turning the first fault
 * found into an error text; filters are scanned here, names are left to the MQTT library.
 */
#include "hub/pkg/quarn/broker/lib/topics/levels.hpp"

#include "common/mqtt/topic.hpp"

namespace hub::quarn::topics {

namespace {

constexpr std::size_t kMaxLength = 65535;

}  // namespace

std::expected<void, std::string> CheckFilter(std::string_view filter) {
  if (filter.empty()) return std::unexpected("topic filter is empty");
  if (filter.size() > kMaxLength) return std::unexpected("topic filter is longer than 65535 bytes");
  // One pass over the bytes, so a filter of thousands of levels costs its
  // length. The texts name the first fault in reading order.
  enum class State { kPlain, kSingle, kMulti } state = State::kPlain;
  bool levelStart = true;
  for (char c : filter) {
    switch (c) {
      case '#':
        if (!levelStart) return std::unexpected("Wildcard character '#' must occupy entire topic level");
        state = State::kMulti;
        break;
      case '+':
        if (!levelStart) return std::unexpected("Wildcard character '+' must occupy entire topic level");
        state = State::kSingle;
        break;
      case '/':
        if (state == State::kMulti) {
          return std::unexpected("Multi-level wildcard found in topic and it's not at the last level");
        }
        state = State::kPlain;
        levelStart = true;
        // Skips the reset after the switch, so the next byte still counts as the start of a level.
        continue;
      default:
        // Catches text after a wildcard, as in "+a"; the reverse, "a+", fails in the '+' case
        // because levelStart is already false.
        if (state != State::kPlain) {
          return std::unexpected("Wildcard characters '#' and '+' must occupy entire topic level");
        }
        break;
    }
    levelStart = false;
  }
  // Runs last, so a misplaced wildcard is reported before bad encoding. The scan may go byte by
  // byte because multi-byte UTF-8 sequences contain no ASCII bytes.
  if (auto valid = common::mqtt::ValidateUtf8(filter); !valid) return std::unexpected(valid.error().message);
  return {};
}

std::expected<void, std::string> CheckTopicName(std::string_view topic) {
  if (auto valid = common::mqtt::ValidateTopicName(topic); !valid)
    return std::unexpected(valid.error().message);
  return {};
}

}  // namespace hub::quarn::topics
