#include "hub/zorv/device/manager/vault/vault.hpp"

#include <gtest/gtest.h>

namespace hub::device::vault {
namespace {

using schema::DeviceSecrets;

TEST(Vault, MergeKeepsWhatIsNotGivenAndReplacesBlocksWhole) {
  Vault v;
  v.SetSecrets(
      "d1",
      DeviceSecrets{.globalUsername = "admin", .globalPassword = "pw", .https = schema::HTTPS{"u", "p"}});
  v.SetSecrets("d1", DeviceSecrets{.globalUsername = "root"});
  auto s = v.GetSecrets("d1");
  EXPECT_EQ(s.globalUsername, "root");
  EXPECT_EQ(s.globalPassword, "pw");
  v.SetSecrets("d1", DeviceSecrets{.https = schema::HTTPS{"only", ""}});
  EXPECT_EQ(v.GetSecrets("d1").https, (schema::HTTPS{"only", ""}));
  v.SetSecrets("d1",
               DeviceSecrets{.telnet = schema::TELNET{"t", "tp", 23}, .zorvCmd = schema::ZORVCMD{"z", "zp"}});
  EXPECT_TRUE(v.GetSecrets("d1").telnet);
  EXPECT_TRUE(v.GetSecrets("d1").zorvCmd);
  // Ids are kept as given: another spelling is another entry.
  EXPECT_EQ(v.GetSecrets("D1"), DeviceSecrets{});
  v.SetSecrets("new", DeviceSecrets{});
  EXPECT_EQ(v.Get().size(), 2u);
}

}  // namespace
}  // namespace hub::device::vault
