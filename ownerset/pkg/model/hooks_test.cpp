/*
 * Tests the hooks that run before records are created or saved: new ids, password hashing and the
 * default expiry of a password reset. Hashes are checked by hashing the password again, since a
 * random salt makes their exact text unpredictable.
 */
#include <crypt.h>
#include <gtest/gtest.h>

#include <memory>

#include "ownerset/pkg/model/records.hpp"

namespace ownerset::model {
namespace {

// Passing the whole hash as the setting makes crypt_rn reuse its salt and cost, so the right
// password reproduces the same text.
bool Verifies(const std::string& password, const std::string& hash) {
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_rn(password.c_str(), hash.c_str(), data.get(), sizeof(crypt_data));
  return out != nullptr && hash == out;
}

TEST(NewIdHook, FillsOnlyANilId) {
  User fresh;
  fresh.BeforeCreate();
  EXPECT_FALSE(fresh.id.IsNil());
  User given;
  given.id = *Uuid::Parse("11111111-2222-4333-8444-555555555555");
  given.BeforeCreate();
  EXPECT_EQ(given.id.String(), "11111111-2222-4333-8444-555555555555");
}

TEST(UserBeforeSave, StoresABcryptHashOfCostTen) {
  User user;
  user.password = "s3cret-pass";
  ASSERT_TRUE(user.BeforeSave());
  EXPECT_EQ(user.password.size(), 60u);
  EXPECT_TRUE(user.password.starts_with("$2b$10$")) << user.password;
  EXPECT_TRUE(Verifies("s3cret-pass", user.password));
  // A difference in the case of one letter must be enough to fail.
  EXPECT_FALSE(Verifies("s3cret-pasS", user.password));
}

TEST(UserBeforeSave, LeavesAnEmptyPasswordAndAStoredHashAlone) {
  User empty;
  ASSERT_TRUE(empty.BeforeSave());
  EXPECT_EQ(empty.password, "");

  // Saving a record read back from the database must not hash the hash.
  User stored;
  stored.password = "pw";
  ASSERT_TRUE(stored.BeforeSave());
  // Taken after the first save; the second save must leave exactly this text, as a new hash would
  // have another salt.
  std::string hash = stored.password;
  ASSERT_TRUE(stored.BeforeSave());
  EXPECT_EQ(stored.password, hash);
  EXPECT_TRUE(Verifies("pw", stored.password));
}

TEST(UserBeforeSave, FailsForPasswordsBcryptWouldCut) {
  User user;
  // 72 bytes is the longest password accepted; 73 fails.
  user.password = std::string(72, 'a');
  EXPECT_TRUE(user.BeforeSave());
  User tooLong;
  tooLong.password = std::string(73, 'a');
  auto r = tooLong.BeforeSave();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "bcrypt: password length exceeds 72 bytes");
  // The failed call leaves the field as it was.
  EXPECT_EQ(tooLong.password, std::string(73, 'a'));
}

TEST(IsBcryptHash, RecognisesOnlyTheSixtyCharacterForm) {
  // 53 characters plus the 7 of a prefix such as $2b$10$ make the required 60. The cases then
  // break one property at a time, such as the variant letter, the length or the cost digits.
  std::string body(53, 'a');
  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {"$2b$10$" + body, true},
      {"$2a$12$" + body, true},
      {"$2y$04$" + body, true},
      {"$2x$10$" + body, false},
      {"$2b$10$" + body + "a", false},
      {"$2b$10$" + body.substr(1), false},
      {"$2b$1a$" + body, false},
      {"$2b$10$" + body.substr(1) + "!", false},
      {"", false},
      {"password", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsBcryptHash(c.text), c.want) << c.text;
}

TEST(ForgetPasswordBeforeCreate, NewIdAlwaysAndExpiryOnlyWhenUnset) {
  // 10:00:00.25 at +02:00 is 08:00:00.25 UTC, so the default expiry is that time on the next day,
  // with the fraction kept.
  Time now = *Time::ParseRfc3339("2024-05-01T10:00:00.25+02:00");
  ForgetPassword chosen;
  chosen.forgetId = *Uuid::Parse("11111111-2222-4333-8444-555555555555");
  chosen.BeforeCreate(now);
  EXPECT_NE(chosen.forgetId.String(), "11111111-2222-4333-8444-555555555555");
  EXPECT_FALSE(chosen.forgetId.IsNil());
  EXPECT_EQ(chosen.expiredAt.Rfc3339Nano(), "2024-05-02T08:00:00.25Z");

  ForgetPassword withExpiry;
  withExpiry.expiredAt = *Time::ParseRfc3339("2030-01-01T00:00:00Z");
  withExpiry.BeforeCreate(now);
  EXPECT_EQ(withExpiry.expiredAt.Rfc3339(), "2030-01-01T00:00:00Z");
}

}  // namespace
}  // namespace ownerset::model
