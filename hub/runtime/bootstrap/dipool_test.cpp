/*
 * Checks the registry's promises: lazy construction, one value per type, the first provider wins,
 * and constructors may call back into the registry.
 */
#include "hub/runtime/bootstrap/dipool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace hub::bootstrap {
namespace {

struct Widget {
  int id;
};
struct Gadget {
  std::shared_ptr<Widget> widget;
};

TEST(DIPoolTest, ConstructsOnFirstRequestAndKeepsTheValue) {
  DIPool pool;
  std::atomic<int> calls{0};
  ASSERT_TRUE(pool.Provide<Widget>([&] {
                    ++calls;
                    return std::make_shared<Widget>(Widget{7});
                  })
                  .has_value());
  // Registering alone constructs nothing.
  EXPECT_EQ(calls, 0);
  std::vector<std::shared_ptr<Widget>> seen(8);
  {
    std::vector<std::jthread> threads;
    // Eight threads race for the first request, each writing its own slot. The enclosing block
    // joins them before the slots are read.
    for (auto& slot : seen) threads.emplace_back([&pool, &slot] { slot = *pool.Resolve<Widget>(); });
  }
  EXPECT_EQ(calls, 1);
  for (const auto& w : seen) EXPECT_EQ(w, seen[0]);
  EXPECT_EQ(seen[0]->id, 7);
}

// The ids show which constructor survived: the refused one would give 2, the kept one gives 1.
TEST(DIPoolTest, SecondProviderOfATypeIsRefusedAndTheFirstStays) {
  DIPool pool;
  ASSERT_TRUE(pool.Provide<Widget>([] { return std::make_shared<Widget>(Widget{1}); }).has_value());
  auto second = pool.Provide<Widget>([] { return std::make_shared<Widget>(Widget{2}); });
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().find("already provided"), std::string::npos);
  EXPECT_EQ((*pool.Resolve<Widget>())->id, 1);
}

// The error carries the demangled name, including the anonymous namespace.
TEST(DIPoolTest, MissingTypeNamesIt) {
  DIPool pool;
  auto missing = pool.Resolve<Widget>();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "missing type: hub::bootstrap::(anonymous namespace)::Widget");
}

// Resolving Gadget resolves Widget on the same thread, which would deadlock if the registry held
// its mutex during construction.
TEST(DIPoolTest, AConstructorMayResolveOtherTypes) {
  DIPool pool;
  ASSERT_TRUE(pool.Provide<Widget>([] { return std::make_shared<Widget>(Widget{3}); }).has_value());
  ASSERT_TRUE(
      pool.Provide<Gadget>([&pool] { return std::make_shared<Gadget>(Gadget{*pool.Resolve<Widget>()}); })
          .has_value());
  EXPECT_EQ((*pool.Resolve<Gadget>())->widget->id, 3);
}

}  // namespace
}  // namespace hub::bootstrap
