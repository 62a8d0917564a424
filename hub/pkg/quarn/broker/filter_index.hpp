#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace hub::quarn::broker {

// The topic filters a peer broker subscribed to, indexed by level, with the
// QoS of each: the QoS a topic is forwarded at is found by walking the
// topic's levels, not by testing every filter. Not thread-safe.
class FilterIndex {
 public:
  FilterIndex();
  ~FilterIndex();
  FilterIndex(FilterIndex&&) noexcept;
  FilterIndex& operator=(FilterIndex&&) noexcept;

  // Sets (or replaces) a filter's QoS; the filter must be valid.
  void Set(std::string_view filter, std::uint8_t qos);
  void Remove(std::string_view filter);
  // The highest QoS among the filters matching the topic, -1 with none.
  // Wildcards at the first level do not match topics beginning with '$'.
  int Match(std::string_view topic) const;
  bool empty() const;

 private:
  struct Node;
  std::unique_ptr<Node> root_;
};

}  // namespace hub::quarn::broker
