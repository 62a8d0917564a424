/*
 * Fills a folder with the build's ready-made development authorities.
 */
#include "common/testing/dev_ca.hpp"

#include <gtest/gtest.h>

namespace common::testing {

void InstallDevCA(const std::filesystem::path& certsDir) {
  const std::filesystem::path made = KELD_DEV_CA_DIR;
  for (const char* name : {"root", "pic", "dm"}) {
    std::filesystem::create_directories(certsDir / name);
    for (const char* file : {"cert.pem", "privkey.pem"}) {
      std::error_code ec;
      // A file already there is skipped without setting `ec`, so repeated calls pass; a failed
      // copy marks the test failed but the loop goes on.
      std::filesystem::copy_file(made / name / file, certsDir / name / file,
                                 std::filesystem::copy_options::skip_existing, ec);
      EXPECT_FALSE(ec) << (made / name / file) << ": " << ec.message();
    }
  }
}

}  // namespace common::testing
