// Credential tests and password changes through the exports of the loaded
// library, against stand-in legacy devices of levels 2 and 1.
#include <string>

#include "plugins/tessvo/tests/lab.hpp"

namespace plugins::tessvo {
namespace {

// Exactly 16 characters, the longest password the client accepts for level 2; the change test
// tries 17.
constexpr const char* kPassword = "pass-word-16chrs";

// Starts one device of each level and lets the library find both, since the password exports look
// a device up by its IP and MAC.
class TessvoPasswords : public TessvoLab {
 protected:
  void SetUp() override {
    TessvoLab::SetUp();
    if (HasFatalFailure()) return;
    plugin().cleardevice();
    auto two = TableDevice("10.77.0.10", Row(2), 0x10, 0x02000000, 0, 0, 1);
    auto one = TableDevice("10.77.0.11", Row(1), 0x11, 0x02000000, 0, 0, 2);
    // Goes through pointers so that the devices themselves get the account; a list of values would
    // change copies.
    for (auto* d : {&two, &one}) {
      d->user = "admin";
      d->password = kPassword;
    }
    // The order fixes the numbers used with Snapshot: 0 is the level-2 device, 1 the level-1
    // device.
    Start({two, one});
    const char* list[] = {"10.77.0.10", "10.77.0.11"};
    ASSERT_EQ(plugin().unicast_search_by_list(OnRecord, list, 2, 1, 300), 0);
  }
};

TEST_F(TessvoPasswords, VerifyUsesItsOwnLoginWhateverTheLevel) {
  using Verify = decltype(&dll_verify_password);
  struct Case {
    const char* what;
    // Both exports have the same signature, so one pointer type serves for either and a row can
    // choose its login.
    Verify verify;
    const char* ip;
    const char* mac;
    const char* user;
    const char* password;
    int result;
  };
  // The password login ignores the user name, so "anyone" succeeds in the first row. The account
  // login checks it, so "nobody" fails with the right password.
  const Case cases[] = {
      {"password login, level 2", plugin().verify_password, "10.77.0.10", "001122AABB10", "anyone", kPassword,
       0},
      {"password login, wrong password", plugin().verify_password, "10.77.0.10", "001122AABB10", "admin",
       "wrong", -1},
      {"account login, level 1", plugin().verify_password_ex, "10.77.0.11", "001122AABB11", "admin",
       kPassword, 0},
      {"account login, other user", plugin().verify_password_ex, "10.77.0.11", "001122AABB11", "nobody",
       kPassword, -1},
      {"account login, wrong password", plugin().verify_password_ex, "10.77.0.11", "001122AABB11", "admin",
       "wrong", -1},
      {"unknown device", plugin().verify_password, "10.77.0.99", "001122AABB99", "admin", kPassword, -1},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(c.verify(c.ip, c.mac, "", c.user, c.password), c.result) << c.what;
    std::string printed = ::testing::internal::GetCapturedStdout();
    // Neither the right nor the wrong password may show up in the output, whatever the result.
    EXPECT_EQ(printed.find(kPassword), std::string::npos) << c.what;
    EXPECT_EQ(printed.find("wrong"), std::string::npos) << c.what;
    if (c.result != 0) {
      EXPECT_NE(printed.find("error\n"), std::string::npos) << c.what << printed;
    }
  }
}

TEST_F(TessvoPasswords, ChangeByLevel) {
  ::testing::internal::CaptureStdout();
  // The client refuses a level-2 password of 17 characters.
  EXPECT_EQ(plugin().change_password("10.77.0.10", "001122AABB10", "admin", kPassword, "seventeen-chars-x"),
            -1);
  // Still empty, so the refused password never reached the device, and the next call can log in
  // with the old one.
  EXPECT_EQ(sim->Snapshot(0).changed_to, "");
  EXPECT_EQ(plugin().change_password("10.77.0.10", "001122AABB10", "admin", kPassword, "new-pass-word-16"),
            0);
  EXPECT_EQ(sim->Snapshot(0).changed_to, "new-pass-word-16");
  // Level 1 changes the account's password with the account change.
  EXPECT_EQ(plugin().change_password("10.77.0.11", "001122AABB11", "admin", kPassword, "other-pass-word"), 0);
  EXPECT_EQ(sim->Snapshot(1).changed_to, "other-pass-word");
  // A failed login is needed here to bring out the error line that is checked below.
  EXPECT_EQ(plugin().change_password("10.77.0.11", "001122AABB11", "admin", "wrong", "x"), -1);
  std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("change_password error\n"), std::string::npos) << printed;
  // The captured output covers all four calls. Searching for "seventeen" alone also catches the
  // refused password if it was printed cut short.
  for (const char* secret : {kPassword, "new-pass-word-16", "other-pass-word", "seventeen"}) {
    EXPECT_EQ(printed.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace plugins::tessvo
