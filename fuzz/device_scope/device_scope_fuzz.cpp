// Checks the device broker's device isolation against MQTT matching: for a
// connection known by the PSK identity on the first line of the input (and
// for one that may use no device topic), a filter it may subscribe to (second
// line) must never match a topic name (third line) it may not publish on, so
// no subscription can carry another device's messages; a filter without
// wildcards is judged as the same text published; and two identities (first
// and fourth line) own the same client identifiers exactly when they name
// the same UUID or are the same other text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/mqtt/topic.hpp"
#include "hub/pkg/quarn/broker/device_scope.hpp"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

std::string_view NextLine(std::string_view& rest) {
  std::size_t end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::string_view identity = NextLine(rest);
  std::string_view filter = NextLine(rest);
  std::string_view topic = NextLine(rest);
  std::string_view second = NextLine(rest);
  auto id = hub::quarn::broker::ParseUUID(identity);
  auto secondId = hub::quarn::broker::ParseUUID(second);
  bool same = id || secondId ? id == secondId : identity == second;
  using hub::quarn::broker::ConnectionOwner;
  Check((ConnectionOwner(identity) == ConnectionOwner(second)) == same);
  Check(!ConnectionOwner(identity).empty() && ConnectionOwner(std::nullopt).empty());

  using hub::quarn::broker::DeviceScope;
  const DeviceScope scopes[] = {DeviceScope::Own(identity), DeviceScope::None(),
                                DeviceScope::ForConnection(std::nullopt, identity)};
  bool validFilter = common::mqtt::ValidateTopicFilter(filter).has_value();
  bool validTopic = common::mqtt::ValidateTopicName(topic).has_value();
  for (const auto& scope : scopes) {
    bool maySubscribe = scope.MaySubscribe(filter);
    bool mayPublish = scope.MayPublish(topic);
    if (validFilter && validTopic && maySubscribe && !filter.starts_with("$share/") &&
        common::mqtt::TopicMatches(filter, topic)) {
      Check(mayPublish);
    }
    if (validFilter && filter.find_first_of("+#") == std::string_view::npos &&
        !filter.starts_with("$share/")) {
      Check(maySubscribe == scope.MayPublish(filter));
    }
  }
  return 0;
}
