/*
 * Exercises JSON body binding from two sides. Most tests hand text to DecodeJSON and look at the
 * filled record or at the exact message of the first failure; the others put the body into a
 * Context, with or without a Router, to see the Content-Type check, the status and the abort. The
 * records declared first carry the rules that the expected messages quote, so a changed limit,
 * field name or declaration order changes expectations further down. The specialization for
 * External must stand between its type and the first test that decodes it.
 */
#include "common/http/binding.hpp"

#include <gtest/gtest.h>

#include "common/http/context.hpp"
#include "common/http/router.hpp"

namespace common::http {
namespace {

// Serves both as a nested list item and as the item of a top-level list. Only city is Required: a
// missing zip passes, while one that is present must have exactly 5 characters.
struct Address {
  std::string city;
  std::string zip;

  static auto Binding() {
    using namespace binding;
    return Record(Field("city", &Address::city, Required), Field("zip", &Address::zip, Length(5, 5)));
  }
};

// An empty text passes, as there is no character outside the set to find.
bool IsLowerHex(const std::string& text) {
  return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The non-zero default of role lets tests tell an untouched field from a decoded one.
struct CreateUser {
  std::string name;
  int age = 0;
  std::string role = "viewer";
  std::optional<std::string> email;
  std::vector<std::string> tags;
  double score = 0;
  bool active = false;
  std::uint16_t port = 0;
  std::optional<int> limit;
  nlohmann::json profile;
  std::vector<Address> addresses;
  std::map<std::string, int> counters;
  std::string key;

  static auto Binding() {
    using namespace binding;
    // Required and Length(1, 8) overlap on an empty name; the expected message is Required's. Name
    // is declared first, so a body meant to fail on another field has to carry a valid name.
    return Record(Field("name", &CreateUser::name, Required, Length(1, 8)),
                  Field("age", &CreateUser::age, Min(0), Max(150)),
                  Field("role", &CreateUser::role, OneOf("admin", "viewer")),
                  Field("email", &CreateUser::email, MinLength(3)),
                  Field("tags", &CreateUser::tags, MaxLength(2)),
                  Field("score", &CreateUser::score, Min(0.5)), Field("active", &CreateUser::active),
                  Field("port", &CreateUser::port), Field("limit", &CreateUser::limit, OneOf(10, 20)),
                  Field("profile", &CreateUser::profile), Field("addresses", &CreateUser::addresses),
                  Field("counters", &CreateUser::counters),
                  Field("key", &CreateUser::key, Check(IsLowerHex, "is not lower-case hexadecimal")));
  }
};

// A record from elsewhere that cannot declare Binding() itself.
struct External {
  std::string id;
};

}  // namespace
}  // namespace common::http

// A specialization has to be declared in a namespace enclosing the template, so the unnamed
// namespace is closed here and opened again below. It must also precede any use that would
// instantiate the primary template for External.
template <>
struct common::json::RecordBinding<common::http::External> {
  static const auto& Get() {
    using namespace common::http;
    // Static because Get hands out a reference: the declaration is built on the first call and
    // outlives each of them.
    static const auto decl = binding::Record(binding::Field("id", &External::id, binding::Required));
    return decl;
  }
};

namespace common::http {
namespace {

TEST(Binding, RecordsBoundFromOutside) {
  External e;
  ASSERT_TRUE(DecodeJSON(R"({"id":"x1"})", e));
  EXPECT_EQ(e.id, "x1");
  // The record still holds "x1" from the decode above, so Required judges the member in the JSON,
  // not the field's current value.
  EXPECT_EQ(DecodeJSON("{}", e).error().message, R"(field "id" is required)");
}

TEST(Binding, DecodesEveryKindOfField) {
  CreateUser u;
  auto ok = DecodeJSON(R"({"NAME":"ana","age":30,"role":"admin","email":"a@b","tags":["x","y"],
      "score":2.5,"active":true,"port":8080,"limit":20,"profile":{"any":[1,"two"]},
      "addresses":[{"city":"Oslo","zip":"01501"}],"counters":{"a":1,"b":2},"key":"00ff","unknown":{"x":1}})",
                       u);
  // Asserted, not expected: after a failure the record may be only partly filled, and the checks
  // below would add noise.
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(u.name, "ana");  // matched without regard to case
  EXPECT_EQ(u.age, 30);
  EXPECT_EQ(u.role, "admin");
  EXPECT_EQ(u.email, "a@b");
  EXPECT_EQ(u.tags, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(u.score, 2.5);
  EXPECT_TRUE(u.active);
  EXPECT_EQ(u.port, 8080);
  EXPECT_EQ(u.limit, 20);
  EXPECT_EQ(u.profile, nlohmann::json::parse(R"({"any":[1,"two"]})"));
  ASSERT_EQ(u.addresses.size(), 1u);
  EXPECT_EQ(u.addresses[0].city, "Oslo");
  EXPECT_EQ(u.counters, (std::map<std::string, int>{{"a", 1}, {"b", 2}}));
}

TEST(Binding, AbsentMembersAndNullsKeepDefaults) {
  CreateUser u;
  // Differs from the default 0, so a null that reset the field would show.
  u.age = 5;
  auto ok = DecodeJSON(R"({"name":"bo","age":null,"email":null})", u);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(u.age, 5);
  EXPECT_EQ(u.role, "viewer");
  EXPECT_EQ(u.email, std::nullopt);
}

TEST(Binding, ExactNameWinsOverOtherCase) {
  CreateUser u;
  // The inexact name comes first, so a lookup content with the first match regardless of case
  // would give "wrong".
  ASSERT_TRUE(DecodeJSON(R"({"Name":"wrong","name":"right"})", u));
  EXPECT_EQ(u.name, "right");
}

TEST(Binding, ReportsTheFirstFailure) {
  struct Case {
    std::string_view body, message;
  };
  // Each body breaks one rule, except the last, which breaks two to show which is reported. In the
  // truncated body the text is 8 characters long, so the parser reports the end of input at column
  // 9. The bad address stands second behind a valid one, so that the path must show index 1.
  const Case cases[] = {
      {"", "invalid JSON: empty body"},
      {"{\"name\":",
       "invalid JSON: parse error at line 1, column 9: syntax error while parsing value - unexpected end of "
       "input; expected '[', "
       "'{', or a literal"},
      {"[1]", "request body must be an object"},
      {R"({})", R"(field "name" is required)"},
      {R"({"name":""})", R"(field "name" is required)"},
      {R"({"name":null})", R"(field "name" is required)"},
      {R"({"name":"way too long"})", R"(field "name" must be at most 8 characters long)"},
      {R"({"name":"ok","age":-1})", R"(field "age" must be at least 0)"},
      {R"({"name":"ok","age":151})", R"(field "age" must be at most 150)"},
      {R"({"name":"ok","age":"7"})", R"(field "age" must be an integer)"},
      {R"({"name":"ok","age":1.5})", R"(field "age" must be an integer)"},
      {R"({"name":"ok","age":99999999999})",
       R"(field "age" must be an integer from -2147483648 to 2147483647)"},
      {R"({"name":"ok","port":-1})", R"(field "port" must be an integer from 0 to 65535)"},
      {R"({"name":"ok","port":65536})", R"(field "port" must be an integer from 0 to 65535)"},
      {R"({"name":"ok","role":"root"})", R"(field "role" must be one of: admin, viewer)"},
      {R"({"name":"ok","limit":15})", R"(field "limit" must be one of: 10, 20)"},
      {R"({"name":"ok","email":"a"})", R"(field "email" must be at least 3 characters long)"},
      {R"({"name":"ok","tags":["a","b","c"]})", R"(field "tags" must have at most 2 items)"},
      {R"({"name":"ok","tags":"a"})", R"(field "tags" must be an array)"},
      {R"({"name":"ok","tags":[1]})", R"(field "tags[0]" must be a string)"},
      {R"({"name":"ok","score":0.25})", R"(field "score" must be at least 0.5)"},
      {R"({"name":"ok","active":1})", R"(field "active" must be a boolean)"},
      {R"({"name":"ok","addresses":[{"city":"A","zip":"12345"},{"zip":"12345"}]})",
       R"(field "addresses[1].city" is required)"},
      {R"({"name":"ok","addresses":[{"city":"A","zip":"1234"}]})",
       R"(field "addresses[0].zip" must be at least 5 characters long)"},
      {R"({"name":"ok","addresses":[3]})", R"(field "addresses[0]" must be an object)"},
      {R"({"name":"ok","counters":{"a":"x"}})", R"(field "counters.a" must be an integer)"},
      {R"({"name":"ok","key":"XYZ"})", R"(field "key" is not lower-case hexadecimal)"},
      {R"({"name":"ok","age":"x","role":"root"})",
       R"(field "age" must be an integer)"},  // decoding comes first
  };
  for (const auto& c : cases) {
    // A fresh record for each case, since a failed decode may leave values behind.
    CreateUser u;
    auto result = DecodeJSON(c.body, u);
    // Must stop the test here: calling error() on a result that holds a value is undefined.
    ASSERT_FALSE(result) << c.body;
    EXPECT_EQ(result.error().status, 400);
    EXPECT_EQ(result.error().message, c.message) << c.body;
  }
}

TEST(Binding, CountsCharactersNotBytes) {
  CreateUser u;
  // Sits exactly at the upper limit of Length(1, 8); counting bytes would refuse it as 16.
  EXPECT_TRUE(DecodeJSON(R"({"name":"ÆØÅæøåÆØ"})", u));  // 8 characters, 16 bytes
}

TEST(Binding, RefusesDeepNesting) {
  // 600 levels exceed the 512 that DecodeJSON allows. Profile accepts any JSON value, so only the
  // depth can be the reason for the refusal.
  std::string deep = R"({"name":"ok","profile":)" + std::string(600, '[') + std::string(600, ']') + "}";
  CreateUser u;
  auto result = DecodeJSON(deep, u);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "invalid JSON: nested too deeply");
  // Brackets inside texts do not count.
  std::string quoted = R"({"name":"ok","profile":")" + std::string(600, '[') + R"("})";
  EXPECT_TRUE(DecodeJSON(quoted, u));
}

TEST(Binding, BindsListsOfRecordsAtTheTop) {
  std::vector<Address> list;
  // The first address has no zip, and its Length rule is skipped for an absent member.
  ASSERT_TRUE(DecodeJSON(R"([{"city":"A"},{"city":"B","zip":"99999"}])", list));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].zip, "99999");
  auto failed = DecodeJSON(R"({"city":"A"})", list);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "request body must be an array");
}

TEST(Binding, ContextBindingFixesStatusAndAborts) {
  Router r;
  std::vector<std::string> trace;
  // What follows Next() runs once the handler has returned, which makes "after" a sign that the
  // chain unwinds even when binding aborted it.
  r.Use([&trace](Context& c) {
    c.Next();
    trace.push_back("after");
  });
  r.POST("/users", [&trace](Context& c) {
    CreateUser u;
    // On failure BindJSON has already written the header with status 400, so the 200 passed to
    // JSON below has no effect on the answer.
    auto bound = BindJSON(c, u);
    if (!bound) {
      c.JSON(200, nlohmann::json{{"error", bound.error().message}});  // status already fixed at 400
      return;
    }
    trace.push_back("created " + u.name);
    c.String(201, u.name);
  });
  for (auto [body, status, text] :
       {std::tuple{R"({"name":"ana"})", 201, "ana"},
        std::tuple{R"({"age":1})", 400, R"({"error":"field \"name\" is required"})"}}) {
    Context c;
    c.request().SetMethod("POST");
    ASSERT_TRUE(c.request().SetTarget("/users"));
    c.request().headers().Add("Content-Type", "application/json");
    c.request().mutableBody() = body;
    r.Dispatch(c);
    EXPECT_EQ(c.ResponseStatus(), status);
    EXPECT_EQ(c.response().body, text);
  }
  // The good request leaves "created ana" and "after"; the bad one returns before its "created"
  // entry and leaves only "after".
  EXPECT_EQ(trace, (std::vector<std::string>{"created ana", "after", "after"}));

  Context c;
  c.request().headers().Add("Content-Type", "application/json");
  c.request().mutableBody() = R"({"name":"x"})";
  CreateUser u;
  EXPECT_TRUE(ShouldBindJSON(c, u));
  EXPECT_TRUE(ShouldBindJSON(c, u));  // the body stays readable
  // ShouldBindJSON leaves the response untouched, unlike BindJSON.
  EXPECT_FALSE(c.Written());
}

// A cross-site HTML form can post text/plain or form encodings without the
// browser asking first: only a body declared JSON is decoded as JSON.
TEST(Binding, DecodesOnlyBodiesDeclaredJSON) {
  struct Case {
    std::optional<std::string> type;  // nullopt: no Content-Type field
    bool bound;
  };
  // IsJSONContentType compares the whole string it gets, so the charset case passes only because
  // ContentType() yields the type without its parameters. The last two miss narrowly: "jsonp" is
  // neither equal nor ends in "+json", and "text/json+x" lacks the "application/" prefix.
  const Case cases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"Application/JSON", true},
      {"application/merge-patch+json", true},
      {"text/plain", false},
      {"text/plain; charset=utf-8", false},
      {std::nullopt, false},
      {"", false},
      {"application/x-www-form-urlencoded", false},
      {"multipart/form-data; boundary=xyz", false},
      {"application/jsonp", false},
      {"text/json+x", false},
  };
  for (const auto& tc : cases) {
    const std::string name = tc.type.value_or("(none)");
    Context c;
    c.request().SetMethod("POST");
    if (tc.type) c.request().headers().Add("Content-Type", *tc.type);
    // The role differs from the record's default, so its value afterwards tells whether the body
    // was decoded.
    c.request().mutableBody() = R"({"name":"ana","role":"admin"})";
    CreateUser u;
    auto bound = BindJSON(c, u);
    EXPECT_EQ(bound.has_value(), tc.bound) << name;
    if (tc.bound) {
      EXPECT_EQ(u.role, "admin") << name;
      EXPECT_FALSE(c.IsAborted()) << name;
      continue;
    }
    EXPECT_EQ(bound.error().status, 400) << name;
    EXPECT_EQ(bound.error().message, "request Content-Type isn't application/json") << name;
    EXPECT_EQ(u.role, "viewer") << name;  // nothing was decoded
    EXPECT_EQ(c.ResponseStatus(), 400) << name;
    EXPECT_TRUE(c.IsAborted()) << name;
  }
  // Without a body there is nothing to mistake for JSON.
  Context empty;
  CreateUser u;
  // The type check lets an empty body through although no Content-Type is set, so the message
  // comes from the decoder.
  EXPECT_EQ(ShouldBindJSON(empty, u).error().message, "invalid JSON: empty body");
}

// Numbers beyond a double's range are the client's mistake like any other
// malformed body, not a failure of the server.
TEST(Binding, NumbersOutOfRangeAreBadBodies) {
  // The second body is not an object and the third aims at an integer field, yet both report the
  // overflow: parsing fails before any field is looked at.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"name":"ok","score":1e999})", "invalid JSON: number overflow parsing '1e999'"},
      {"1e999", "invalid JSON: number overflow parsing '1e999'"},
      {R"({"name":"ok","age":-1e400})", "invalid JSON: number overflow parsing '-1e400'"},
  };
  for (const auto& [body, message] : cases) {
    CreateUser u;
    auto result = DecodeJSON(body, u);
    ASSERT_FALSE(result) << body;
    EXPECT_EQ(result.error().status, 400) << body;
    EXPECT_EQ(result.error().message, message) << body;
  }
}

TEST(Binding, ExcerptsCutOnCharacterBoundaries) {
  using binding_detail::Excerpt;
  const std::string e = "\xc3\xa9";  // one two-byte character
  // The limit is 64 bytes, dots not counted. With 63 letters the two-byte character would end at
  // 65, so it is dropped whole; with 62 it ends at 64 and stays, and only the "b" goes.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"short", "short"},
      {std::string(64, 'a'), std::string(64, 'a')},
      {std::string(65, 'a'), std::string(64, 'a') + "..."},
      {std::string(63, 'a') + e, std::string(63, 'a') + "..."},  // the character would straddle the cut
      {std::string(62, 'a') + e + "b", std::string(62, 'a') + e + "..."},
      {std::string(62, 'a') + "\xe2\x82\xac", std::string(62, 'a') + "..."},  // three bytes
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(Excerpt(text), want) << text;
}

// An error never echoes more than an excerpt of what the client sent.
TEST(Binding, ErrorsQuoteOnlyAnExcerptOfTheInput) {
  const std::string big(1 << 20, 'a');
  const std::string eacute = "\xc3\xa9";
  std::string accents;
  for (int i = 0; i < 1000; ++i) accents += eacute;
  struct Case {
    std::string body;
    std::string quoted;  // the excerpt the message must hold
  };
  // In the first two the opening quote takes one of the 64 bytes. That leaves room for 63 letters,
  // or for 31 accents (62 bytes), as a 32nd would end at byte 65. The number has no quote and
  // keeps all 64 digits, and the map key is cut by itself, after the "counters." prefix.
  const Case cases[] = {
      {R"({"name":")" + big, "\"" + std::string(63, 'a') + "..."},  // unterminated text
      {R"({"name":")" + accents, "\"" + accents.substr(0, 62) + "..."},
      {R"({"name":"ok","score":1)" + std::string(5000, '0') + "}", "1" + std::string(63, '0') + "..."},
      {R"({"name":"ok","counters":{")" + big + R"(":"x"}})", "counters." + std::string(64, 'a') + "..."},
  };
  for (const auto& tc : cases) {
    CreateUser u;
    auto result = DecodeJSON(tc.body, u);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().status, 400);
    const std::string& message = result.error().message;
    // Leaves room for the wording around the excerpt, while echoing the megabyte inputs would far
    // exceed it. The printed message is cut too, so that a failure does not flood the log.
    EXPECT_LT(message.size(), 400u) << message.substr(0, 400);
    EXPECT_NE(message.find(tc.quoted), std::string::npos) << message.substr(0, 400);
  }
}

}  // namespace
}  // namespace common::http
