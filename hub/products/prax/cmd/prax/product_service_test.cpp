#include "hub/products/prax/cmd/prax/product_service.hpp"

#include <gtest/gtest.h>

namespace hub::prax::product {
namespace {

TEST(ProductPrefixes, TheModelNameChoosesProtocolAndAuthentication) {
  struct Case {
    std::string model, protocol, authType;
  } cases[] = {
      {"QARTH-100", "sparkplugb", "x509"}, {"ZUVEX", "sparkplugb", "x509"}, {"Halven-X1", "prax", "psk"},
      {"HalvenX", "prax", "psk"},          {"VSQ-2", "prax", "psk"},        {"PELMAR-9", "lwm2m", "psk"},
      {"halven-x1", "sparkplugb", "x509"}, {"pelmar", "sparkplugb", "x509"}, {"", "sparkplugb", "x509"},
      {"X-Halven", "sparkplugb", "x509"},  {"Halve", "sparkplugb", "x509"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetProtocol(c.model), c.protocol) << c.model;
    EXPECT_EQ(GetAuthType(c.model), c.authType) << c.model;
  }
}

}  // namespace
}  // namespace hub::prax::product
