/*
 * Checks the code-to-text mapping, the rules of the stored failure text and the life cycle of the
 * search context. The text and the context are shared by the whole process, so the tests set their
 * own starting point before they compare.
 */
#include "plugins/ulvat/state.hpp"

#include <gtest/gtest.h>

#include "plugins/ulvat/models.hpp"

namespace plugins::ulvat {
namespace {

TEST(UlvatState, ResultTextsOfBothClients) {
  struct Case {
    int code;
    const char* text;
  } cases[] = {
      {-1, "General error"},         {-2, "Timeout"},           {-3, "Socket error"},
      {-4, "User break"},            {-5, "Input invalid"},     {-6, "File open failed"},
      {-7, "Flash is wrong length"}, {-9, "File format error"}, {-10, "Over max limit"},
      {-11, "Memory alloc error"},   {-12, "Not login"},        {-8, "DSCI return unexpected value"},
      {0, "DSCI return unexpected value"}, {-13, "DSCI return unexpected value"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_result(c.code), -1) << c.code;
    EXPECT_EQ(LastError(), c.text) << c.code;
  }
}

TEST(UlvatState, SuccessKeepsTheOldText) {
  SetLastError("Timeout");
  EXPECT_EQ(check_result(1), 0);
  EXPECT_EQ(check_text_arg("x"), 0);
  EXPECT_EQ(check_timeout_arg(0), 0);
  EXPECT_STREQ(LastErrorBuffer(), "Timeout");
  EXPECT_EQ(check_text_arg(nullptr), -1);
  EXPECT_EQ(LastError(), "Input invalid");
  EXPECT_EQ(check_timeout_arg(-1), -1);
  EXPECT_EQ(LastError(), "Timeout invalid");
}

TEST(UlvatState, TextIsCopiedNotInterpretedAndCut) {
  SetLastError("%s%n%d");
  EXPECT_EQ(LastError(), "%s%n%d");
  // One of the 1024 bytes is the terminator, so 1023 characters of the 5000 remain.
  SetLastError(std::string(5000, 'x'));
  EXPECT_EQ(LastError().size(), kLastErrorSize - 1);
}

TEST(UlvatState, ContextIsMadeOnceAndDeleted) {
  destroy_context();
  EXPECT_EQ(current_context(), nullptr);
  PluginContext* c = ensure_context();
  ASSERT_NE(c, nullptr);
  // The expected count is the size of the model table, so adding or removing a model changes it.
  EXPECT_EQ(c->model_count, 53);
  EXPECT_EQ(ensure_context(), c);
  destroy_context();
  // The second call finds no context and must do no harm.
  destroy_context();
  EXPECT_EQ(current_context(), nullptr);
}

}  // namespace
}  // namespace plugins::ulvat
