// Cron expressions and start times of device jobs, as the job routes take
// them from a request body.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "hub/zorv/device/manager/job/cron.hpp"
#include "hub/zorv/device/manager/job/model/model.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)hub::device::job::model::ParseRFC3339(text);
  auto cron = hub::device::job::CronSchedule::Parse(text);
  if (cron) {
    auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
    for (int i = 0; i < 3; ++i) {
      auto next = cron->Next(t);
      if (!next) break;
      t = *next;
    }
  }
  return 0;
}
