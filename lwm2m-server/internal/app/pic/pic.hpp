#pragma once

#include <string>

// The link to the cloud web service: its settings, read once at start.
namespace lwm2m::pic {

struct Settings {
  bool Enable = false;  // SORQ_ENABLE: enrolment calls on or off
  std::string PICCert;  // X509_ZORV_SORQG2_PIC_CERT
};

// "1", "t", "T", "TRUE", "true" and "True" are on.
bool ParseEnable(const std::string& text);

// Reads the settings; a missing certificate ends the program with
// "X509_ZORV_SORQG2_PIC_CERT not setting".
void SetUp();
const Settings& Get();

}  // namespace lwm2m::pic
