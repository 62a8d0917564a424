/*
 * Checks that nested injectors pass both handles, a deadline and a cancellation down to the
 * innermost handler and hand its answer back. The contexts are examined while the handler runs and
 * again after it returned, since cancellation must come only at that point.
 */
#include "lwm2m-server/internal/app/db/inject.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <string>

namespace lwm2m::db {
namespace {

using namespace std::chrono_literals;

// Stands in for a router's request: the injectors need only its context.
struct Request {
  std::string path;
  Context ctx;
};

// Does nothing: the tests compare only the handle's address.
class NoWrites : public ReadWrite {
 public:
  std::expected<void, std::string> Insert(const Device&) override { return {}; }
  std::expected<void, std::string> SetPSK(const std::string&, const std::string&) override { return {}; }
  std::expected<std::optional<Device>, std::string> FindByProjectSerialModel(const std::string&, const std::string&,
                                                                             const std::string&) override {
    return std::nullopt;
  }
  std::expected<void, std::string> DeleteByID(const std::string&) override { return {}; }
  std::expected<void, std::string> DeleteByIDs(const std::vector<std::string>&) override { return {}; }
};

class NoReads : public ReadOnly {
 public:
  std::expected<Device, std::string> FindByID(const std::string&) override {
    return std::unexpected("record not found");
  }
};

TEST(InjectTest, HandlesReachTheHandlerWithADeadlineAndEndWithIt) {
  NoWrites rw;
  NoReads ro;
  Request outer{"/bs", {}};
  // A copy taken out of the handler, so the stop token can still be asked after the derived
  // contexts are gone.
  Context seen;
  // Starts as true so that the check below fails if the handler never runs.
  bool stoppedInside = true;
  auto before = std::chrono::steady_clock::now();
  int answer = InjectDBToCtx(&rw, outer, [&](const Request& r) {
    return InjectRODBToCtx(&ro, r, [&](const Request& inner) {
      seen = inner.ctx;
      stoppedInside = inner.ctx.done.stop_requested();
      EXPECT_EQ(inner.path, "/bs");
      return 7;
    });
  });
  auto after = std::chrono::steady_clock::now();
  EXPECT_EQ(answer, 7);
  EXPECT_EQ(seen.rwdb, &rw);
  EXPECT_EQ(seen.rodb, &ro);
  // The outer injector reads the clock between before and after, so its deadline lies in this
  // range. The inner one computes a slightly later time and keeps the earlier.
  EXPECT_GE(seen.deadline, before + 60s);
  EXPECT_LE(seen.deadline, after + 60s);
  EXPECT_FALSE(stoppedInside) << "not cancelled while the handler runs";
  EXPECT_TRUE(seen.done.stop_requested()) << "cancelled once the handler returned";
  // The request's own context is left as it was.
  EXPECT_EQ(outer.ctx.rwdb, nullptr);
  EXPECT_EQ(outer.ctx.deadline, std::chrono::steady_clock::time_point::max());
}

TEST(InjectTest, AnEarlierDeadlineAndTheParentsCancellationCarryOver) {
  NoWrites rw;
  std::stop_source parent;
  Request outer{"/bs", {}};
  // 5 s is sooner than the injector's 60 s, so the parent's deadline must come through unchanged.
  outer.ctx.deadline = std::chrono::steady_clock::now() + 5s;
  outer.ctx.done = parent.get_token();
  InjectDBToCtx(&rw, outer, [&](const Request& inner) {
    EXPECT_EQ(inner.ctx.deadline, outer.ctx.deadline);
    EXPECT_FALSE(inner.ctx.done.stop_requested());
    // Stop callbacks run inside request_stop, so the derived token is already stopped on the next
    // line.
    parent.request_stop();
    EXPECT_TRUE(inner.ctx.done.stop_requested());
    return 0;
  });
}

}  // namespace
}  // namespace lwm2m::db
