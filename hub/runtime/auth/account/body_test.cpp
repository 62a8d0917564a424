/*
 * Pins down the checks and decoders of request bodies without a server or a database. The tables
 * pair an input with its verdict or its exact message, so rewording an error breaks a test here.
 * Character checks, record rules and decoding are tested apart, as the code runs them as separate
 * steps.
 */
#include <gtest/gtest.h>

#include "hub/runtime/auth/account/account.hpp"

namespace hub::auth::account {
namespace {

// Each rejected text breaks one point of the rule: a bad first character, a blank, a slash, a byte
// outside ASCII, or a line feed at the end, which shows that the whole text is checked.
TEST(BodyTest, NamedChecks) {
  const std::pair<std::string, bool> names[] = {
      {"a", true},          {"admin", true},         {"9lives", true},      {"a.b@c_d-e+f=g,h", true},
      {"", false},          {"-a", false},           {".a", false},         {"a b", false},
      {"a/b", false},       {"é", false},            {"a\n", false},
  };
  for (const auto& [text, want] : names) EXPECT_EQ(IsName(text), want) << text;

  // The long run of signs holds each special character the check accepts, and the lengths 256 and
  // 257 sit on either side of the upper limit.
  const std::pair<std::string, bool> passwords[] = {
      {"Passw0rd!", true},  {"12345678", true},  {"~`!@#$%^&*()_-+={}[]|\\:\";'<>?,./", true},
      {"short", false},     {"with blank", false}, {"Pässword1", false}, {std::string(256, 'a'), true},
      {std::string(257, 'a'), false},
  };
  for (const auto& [text, want] : passwords) EXPECT_EQ(IsPassword(text), want) << text;

  const std::pair<std::string, bool> emails[] = {
      {"a@b", true},         {"first.last+tag@example.com", true}, {"a@b-c.d", true},
      {"", false},           {"a", false},                         {"@b", false},
      {"a@", false},         {"a@b..c", false},                    {"a@-b.c", false},
      {"a b@c", false},      {".a@b", false},                      {"a..b@c", false},
      {"a@b;Domain=x", false},
  };
  for (const auto& [text, want] : emails) EXPECT_EQ(IsEmail(text), want) << text;
}

TEST(BodyTest, UserRules) {
  // Sets a single field on an otherwise empty user, so the message can only come from that field.
  auto user = [](auto set) {
    model::User u;
    set(u);
    return u;
  };
  // Limits are tried from both sides where it matters: a description of 512 characters is valid
  // and one of 513 fails on "max".
  const std::pair<model::User, std::optional<std::string>> cases[] = {
      {model::User{}, std::nullopt},
      {user([](auto& u) { u.Name = ""; }), R"(User.Name failed on the "min" rule)"},
      {user([](auto& u) { u.Name = std::string(65, 'a'); }), R"(User.Name failed on the "max" rule)"},
      {user([](auto& u) { u.Name = "_a"; }), R"(User.Name failed on the "username" rule)"},
      {user([](auto& u) { u.Email = ""; }), std::nullopt},
      {user([](auto& u) { u.Email = "nope"; }), R"(User.Email failed on the "email" rule)"},
      {user([](auto& u) { u.Description = std::string(512, 'x'); }), std::nullopt},
      {user([](auto& u) { u.Description = std::string(513, 'x'); }), R"(User.Description failed on the "max" rule)"},
      {user([](auto& u) { u.UserPassword = "1234567"; }), R"(User.UserPassword failed on the "min" rule)"},
      {user([](auto& u) { u.OldPassword = "with blank"; }), R"(User.OldPassword failed on the "password" rule)"},
      {user([](auto& u) { u.NewPassword = std::string(257, 'a'); }), R"(User.NewPassword failed on the "max" rule)"},
  };
  for (const auto& [u, want] : cases) EXPECT_EQ(ValidateUser(u), want) << want.value_or("valid");

  // A fresh role has an empty name rather than an absent one, so it already fails on "min", unlike
  // a fresh user, which is valid.
  model::Role role;
  EXPECT_EQ(ValidateRole(role), R"(Role.Name failed on the "min" rule)");
  role.Name = "Ops,Team";
  EXPECT_EQ(ValidateRole(role), std::nullopt);
  role.Name = "Ops Team";
  EXPECT_EQ(ValidateRole(role), R"(Role.Name failed on the "rolename" rule)");
}

TEST(BodyTest, DecodingKeepsAbsentApartFromEmpty) {
  // The password "p" is far below the minimum of 8 and still decodes, as rules are not applied
  // here. A null passwordChangedAt counts as absent.
  auto u = DecodeUser(R"({"name":"a","email":"","roles":[{"id":2}],"password":"p","passwordChangedAt":null})");
  ASSERT_TRUE(u.has_value()) << u.error();
  EXPECT_EQ(u->Name, "a");
  EXPECT_EQ(u->Email, "");
  EXPECT_FALSE(u->Description.has_value());
  EXPECT_FALSE(u->IsActive.has_value());
  ASSERT_TRUE(u->Roles.has_value());
  EXPECT_EQ(u->Roles->at(0).ID, 2);
  EXPECT_EQ(u->UserPassword, "p");
  EXPECT_FALSE(u->Password.has_value());  // "password" of a body is never the stored one
  EXPECT_FALSE(u->ChangedPasswordAt.has_value());

  // Errors name the path to the faulty value, down to the index in an array, as in roles[0].
  const std::pair<std::string, std::string> bad[] = {
      {"", "invalid JSON: empty body"},
      {"[]", "request body must be an object"},
      {R"({"roles":[2]})", R"(field "roles[0]" must be an object)"},
      {R"({"isActive":"yes"})", R"(field "isActive" must be a boolean)"},
      {R"({"passwordChangedAt":"yesterday"})", R"(field "passwordChangedAt" cannot parse "yesterday" as RFC 3339 time)"},
  };
  for (const auto& [body, want] : bad) {
    auto decoded = DecodeUser(body);
    ASSERT_FALSE(decoded.has_value()) << body;
    EXPECT_EQ(decoded.error(), want) << body;
  }

  auto r = DecodeRole(R"({"name":"ops","permissions":["P"],"users":[{"id":3}]})");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->PermissionsBody, std::vector<std::string>{"P"});
  EXPECT_EQ(r->Users->at(0).ID, 3);
  // A single string is not wrapped into a list of one.
  EXPECT_EQ(DecodeRole(R"({"permissions":"P"})").error(), R"(field "permissions" must be an array)");
}

}  // namespace
}  // namespace hub::auth::account
