/*
 * Keeps the enrolment switch and the PIC certificate in one shared object, which SetUp fills from
 * the environment and Get returns by reference. Before SetUp the switch is off and the certificate
 * empty.
 */
#include "lwm2m-server/internal/app/pic/pic.hpp"

#include <cstdlib>

#include "common/log/log.hpp"

namespace lwm2m::pic {

namespace {
Settings settings;
}

bool ParseEnable(const std::string& text) {
  return text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True";
}

void SetUp() {
  const char* enable = std::getenv("SORQ_ENABLE");
  // An unset variable means off; the null test must come before the conversion to std::string.
  settings.Enable = enable != nullptr && ParseEnable(enable);
  const char* cert = std::getenv("X509_ZORV_SORQG2_PIC_CERT");
  if (cert == nullptr || *cert == '\0') ::common::log::Default().Fatal("X509_ZORV_SORQG2_PIC_CERT not setting");
  settings.PICCert = cert;
}

const Settings& Get() { return settings; }

}  // namespace lwm2m::pic
