/*
 * Builds response objects from a code and options, fills them with data or values, and compares
 * fields and exact JSON text. A format and a message are kept apart: the format is set by options,
 * and the message is filled from it later. The predefined objects are shared by the tests, so a
 * test that changes one works on its own copy.
 */
#include "hub/pkg/api/response/response.hpp"

#include <gtest/gtest.h>

namespace hub::response {
namespace {

TEST(Response, NewResponseAppliesOptionsInOrder) {
  // With no options the status is 500, and the JSON leaves out data and i18n while they are unset.
  Obj o = NewResponse(7);
  EXPECT_EQ(o.Status(), 500);
  EXPECT_EQ(o.Code, 7);
  EXPECT_EQ(o.Marshal(), R"({"code":7,"message":""})");

  // Options run in list order, so the second OptMsg overwrites the first and the format ends as
  // "second {}".
  o = NewResponse(8, {OptHTTPCode(201), OptMsg("first"), OptMsg("second {}"), OptVariables({"v"})});
  EXPECT_EQ(o.Status(), 201);
  EXPECT_EQ(o.MessageFormat(), "second {}");
  EXPECT_EQ(o.Variables(), std::vector<std::string>{"v"});
  // The message stays empty until WithData, WithVar or H fills it.
  EXPECT_EQ(o.Message, "");
  // Use applies options to an object that already exists; here 409 replaces the 201 set when it
  // was built.
  o.Use({OptHTTPCode(409)});
  EXPECT_EQ(o.Status(), 409);
}

TEST(Response, PredefinedResponses) {
  struct Case {
    // A reference, so each row looks at the predefined object itself.
    const Obj& obj;
    int code;
    std::string format;
    int status;
  };
  const Case cases[] = {
      {DeviceUnreachable, 211000001, "Device is unreachable.", 500},
      {NetworkTimeout, 211000002, "Network request timed out.", 500},
      {InvalidProtocolResponse, 212000001, "Invalid protocol response.", 500},
      {DeviceNotFound, 213000001, "Device not found.", 500},
      {Success, 0, "Success.", 200},
      {SuccessAccepted, 0, "Success accepted.", 202},
      {InvalidInput, 100000001, "Invalid input.", 400},
      {InternalError, 100000002, "Internal error.", 500},
      {OperationNotSupported, 100000002, "Operation not supported: {}.", 500},
  };
  for (const auto& tc : cases) {
    // InternalError and OperationNotSupported share the code 100000002, so a code alone does not
    // name a row; the format is printed on failure instead.
    EXPECT_EQ(tc.obj.Code, tc.code) << tc.format;
    EXPECT_EQ(tc.obj.MessageFormat(), tc.format);
    EXPECT_EQ(tc.obj.Status(), tc.status) << tc.format;
    EXPECT_EQ(tc.obj.Message, "") << tc.format;
    EXPECT_TRUE(tc.obj.Data.is_null());
    EXPECT_FALSE(tc.obj.I18n);
  }
  EXPECT_EQ(OperationNotSupported.Variables(), std::vector<std::string>{"operation"});
}

TEST(Response, WithDataKeepsAnExistingMessage) {
  Obj o = Success;
  o.WithData({{"id", 3}});
  // The message was still empty, so WithData took it from the format "Success.".
  EXPECT_EQ(o.Marshal(), R"({"code":0,"message":"Success.","data":{"id":3}})");
  o.Message = "custom";
  o.WithData(nlohmann::json::array({1, 2.5, "<b>"}));
  EXPECT_EQ(o.Marshal(), R"({"code":0,"message":"custom","data":[1,2.5,"\u003cb\u003e"]})");
  // The predefined object itself is unchanged by changes to its copy.
  EXPECT_EQ(Success.Message, "");
}

TEST(Response, WithVarFillsTheFormatAndPairsNamesWithValues) {
  Obj one = OperationNotSupported;
  // One value for one name: the placeholder is filled and the name "operation" is paired with
  // "reboot".
  one.WithVar("reboot");
  EXPECT_EQ(one.Message, "Operation not supported: reboot.");
  ASSERT_TRUE(one.I18n);
  EXPECT_EQ(
      one.Marshal(),
      R"({"code":100000002,"message":"Operation not supported: reboot.","i18n":{"variables":{"operation":"reboot"}}})");

  Obj two = OperationNotSupported;
  // Two values against one name: the first still fills the placeholder, but the counts differ, so
  // no names are paired and I18n stays unset.
  two.WithVar("reboot", 2);
  EXPECT_EQ(two.Message, "Operation not supported: reboot.");
  EXPECT_FALSE(two.I18n);

  // Without names the format is taken as it is, even with values.
  Obj plain = InvalidInput;
  plain.WithVar("ignored");
  EXPECT_EQ(plain.Message, "Invalid input.");
  EXPECT_FALSE(plain.I18n);

  // Numbers and truth values print plainly.
  Obj many = NewResponse(1, {OptMsg("{} of {} ({})"), OptVariables({"a", "b", "c"})});
  many.WithVar(1, 2.5, true);
  EXPECT_EQ(many.Message, "1 of 2.5 (true)");
  // The values keep their JSON types under i18n. The "json" delimiter is needed because the text
  // holds a closing parenthesis and a quote after "true", which would end a plain raw string.
  EXPECT_EQ(
      many.Marshal(),
      R"json({"code":1,"message":"1 of 2.5 (true)","i18n":{"variables":{"a":1,"b":2.5,"c":true}}})json");

  // Fewer values than placeholders: the format unfilled.
  Obj missing = NewResponse(1, {OptMsg("{} and {}"), OptVariables({"a", "b"})});
  missing.WithVar("x");
  EXPECT_EQ(missing.Message, "{} and {}");
}

TEST(Response, HSetsDataAndReturnsTheStatus) {
  Obj o = SuccessAccepted;
  auto [status, obj] = o.H({{"job", "j1"}});
  EXPECT_EQ(status, 202);
  // H hands back the same object, not a copy, so its data is also visible through o.
  EXPECT_EQ(&obj, &o);
  EXPECT_EQ(o.MarshalS(), R"({"code":0,"message":"Success accepted.","data":{"job":"j1"}})");
}

}  // namespace
}  // namespace hub::response
