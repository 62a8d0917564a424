/*
 * Checks how repeated writes to one id merge and which spellings of an id share an entry. It goes
 * through the vault's public methods only. Each test has its own Vault, but the writes within a
 * test build on each other, so their order matters.
 */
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
  // The empty password replaces the stored "p": a block is not merged field by field.
  v.SetSecrets("d1", DeviceSecrets{.https = schema::HTTPS{"only", ""}});
  EXPECT_EQ(v.GetSecrets("d1").https, (schema::HTTPS{"only", ""}));
  v.SetSecrets("d1",
               DeviceSecrets{.telnet = schema::TELNET{"t", "tp", 23}, .zorvCmd = schema::ZORVCMD{"z", "zp"}});
  EXPECT_TRUE(v.GetSecrets("d1").telnet);
  EXPECT_TRUE(v.GetSecrets("d1").zorvCmd);
  // Texts that are no UUID are kept as given: another spelling is another
  // entry.
  EXPECT_EQ(v.GetSecrets("D1"), DeviceSecrets{});
  // An empty record still makes an entry, so with "d1" there are two; reading "D1" above added
  // none.
  v.SetSecrets("new", DeviceSecrets{});
  EXPECT_EQ(v.Get().size(), 2u);
}

TEST(Vault, AUUIDInAnyCaseOrFormIsOneEntry) {
  Vault v;
  const std::string canonical = "0b5e8a4c-2f4d-4c1e-9a3b-5d6e7f8a9b0c";
  v.SetSecrets("0B5E8A4C-2F4D-4C1E-9A3B-5D6E7F8A9B0C", DeviceSecrets{.globalPassword = "pw"});
  // This adds to the entry made in upper case, so each spelling below must give both values.
  v.SetSecrets("{0b5e8a4c-2f4d-4c1e-9a3b-5d6e7f8a9b0c}", DeviceSecrets{.globalUsername = "admin"});
  for (const std::string& id : {canonical, std::string("0B5E8A4C-2F4D-4C1E-9A3B-5D6E7F8A9B0C"),
                                std::string("0b5e8a4c2f4d4c1e9a3b5d6e7f8a9b0c")}) {
    EXPECT_EQ(v.GetSecrets(id), (DeviceSecrets{.globalUsername = "admin", .globalPassword = "pw"})) << id;
  }
  auto all = v.Get();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all.begin()->first, canonical);
}

}  // namespace
}  // namespace hub::device::vault
