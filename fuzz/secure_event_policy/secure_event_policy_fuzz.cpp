// An event-policy reply read into its lists, in both API forms.
#include <cstddef>
#include <cstdint>
#include <string>

#include "plugins/secure-client/logging.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= static_cast<size_t>(plugins::secure::kEventPolicyBuffer)) return 0;  // the reply buffer's bound
  std::string reply(reinterpret_cast<const char*>(data), size);
  for (bool versioned : {false, true}) {
    plugins::secure::sdsc_event_policy policy{};
    plugins::secure::sdsc_ReadEventPolicy(reply.c_str(), versioned, &policy);
    plugins::secure::sdsc_FreeEventPolicy(&policy);
  }
  return 0;
}
