/*
 * Calls the error functions and inspects what they throw, covering status, code, text and the
 * fallback for a format that does not parse.
 */
#include "hub/pkg/server/errors.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace hub::server {
namespace {

TEST(HTTPErrors, EachFunctionThrowsItsStatusAsStatusAndCode) {
  struct Case {
    std::function<void()> raise;
    int status;
  };
  // One row for each function the header defines; a new function needs its own row, as nothing
  // else ties the two together.
  const Case cases[] = {
      {[] { HTTPErrorBadRequest("invalid input, err: {}", "bad"); }, 400},
      {[] { HTTPErrorUnauthorized("invalid input, err: {}", "bad"); }, 401},
      {[] { HTTPErrorForbidden("invalid input, err: {}", "bad"); }, 403},
      {[] { HTTPErrorItemNotFound("invalid input, err: {}", "bad"); }, 404},
      {[] { HTTPErrorMethodNotAllowed("invalid input, err: {}", "bad"); }, 405},
      {[] { HTTPErrorRequestEntityTooLarge("invalid input, err: {}", "bad"); }, 413},
      {[] { HTTPErrorInternal("invalid input, err: {}", "bad"); }, 500},
  };
  for (const auto& tc : cases) {
    try {
      tc.raise();
      // Reached only if the call came back; std::function hides [[noreturn]], so the compiler
      // still keeps this line.
      ADD_FAILURE() << "returned";
    } catch (const api::HttpError& e) {
      EXPECT_EQ(e.Status(), tc.status);
      EXPECT_EQ(e.Code(), tc.status);
      EXPECT_EQ(e.Error(), "invalid input, err: bad");
      EXPECT_STREQ(e.what(), "invalid input, err: bad");
    }
  }
}

TEST(HTTPErrors, TheFormatIsAlwaysFilled) {
  // The deduced return type is std::string, so the text is copied out before the exception dies.
  auto message = [](const std::function<void()>& raise) {
    try {
      raise();
    } catch (const api::HttpError& e) {
      return e.Error();
    }
    return std::string("returned");
  };
  // Without values the format is still read as a format.
  EXPECT_EQ(message([] { HTTPErrorItemNotFound("100% {{done}}"); }), "100% {done}");
  EXPECT_EQ(message([] { HTTPErrorItemNotFound("device {} not found", std::string("d-1")); }),
            "device d-1 not found");
  EXPECT_EQ(message([] { HTTPErrorBadRequest("{} of {}", 3, 4.5); }), "3 of 4.5");
  // A format made at run time that does not parse keeps its status.
  std::string broken = "weird {";
  // fmt::runtime skips the compile-time check, so the bad format gets as far as Raise, whose catch
  // uses it as the message.
  EXPECT_EQ(message([&] { HTTPErrorForbidden(fmt::runtime(broken)); }), "weird {");
}

}  // namespace
}  // namespace hub::server
