// quarn-harness under attack from outside: each case is something a hostile
// client tried, and what the broker must still hold while it does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/testing/daemon.hpp"
#include "hub/pkg/quarn/broker/testing/raw_client.hpp"

namespace {

using common::testing::BuildPath;
using common::testing::Process;
using common::testing::ProcessOptions;
using hub::quarn::broker::testing::Hex;
using hub::quarn::broker::testing::HexOf;
using hub::quarn::broker::testing::RawClient;
using namespace std::chrono_literals;

// A figure of /proc/<pid>/status ("VmRSS" in KiB, "Threads").
long StatusFigure(pid_t pid, std::string_view name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':') {
      return std::stol(line.substr(name.size() + 1));
    }
  }
  return -1;
}

long ResidentKiB(pid_t pid) { return StatusFigure(pid, "VmRSS"); }

std::size_t OpenFiles(pid_t pid) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    ++n;
  }
  return n;
}

class QuarnAttackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    harness_ = std::make_unique<Process>(ProcessOptions{.program = BuildPath("hub/quarn-harness")});
    ASSERT_TRUE(harness_->WaitForOutput("quarn-harness ready")) << harness_->Output();
  }

  std::unique_ptr<RawClient> Connected(const std::string& id) {
    auto client = std::make_unique<RawClient>(1884);
    common::mqtt::Connect connect;
    connect.client_id = id;
    auto ack = client->Login(connect);
    EXPECT_TRUE(ack && ack->return_code == common::mqtt::ConnectReturnCode::kAccepted) << id;
    return client;
  }

  std::unique_ptr<Process> harness_;
};

// The fixed header of a SUBSCRIBE announcing a whole mebibyte costs the
// sender four bytes; the broker must not pay the mebibyte before it comes.
TEST_F(QuarnAttackTest, AnnouncedPacketsCostNothingBeforeTheirBytesArrive) {
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 100; ++i) clients.push_back(Connected("big" + std::to_string(i)));
  auto good = Connected("good");
  long before = ResidentKiB(harness_->pid());
  for (auto& c : clients) ASSERT_TRUE(c->SendBytes(Hex("82 f0 ff 3f 00 01")));  // 1,048,560 bytes to come
  // Every header has been read once a later client's round trip is done.
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(good->Send(common::mqtt::PingReq{}));
  EXPECT_TRUE(good->NextAs<common::mqtt::PingResp>());
  long grown = ResidentKiB(harness_->pid()) - before;
  EXPECT_LT(grown, 32 * 1024) << "KiB for 100 announced mebibytes";
  for (auto& c : clients) EXPECT_FALSE(c->WaitClosed(10ms)) << "still waiting for its bytes";
}

// Hundreds of connections that never speak MQTT, plain and TLS, cost no
// thread, leave a well-behaved client served and are let go as soon as their
// peers hang up.
TEST_F(QuarnAttackTest, IdleConnectionsNeitherStarveOthersNorOutliveTheirPeers) {
  const pid_t pid = harness_->pid();
  auto good = Connected("good");
  const long threads = StatusFigure(pid, "Threads");
  const std::size_t files = OpenFiles(pid);
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 400; ++i) {
    idle.push_back(std::make_unique<RawClient>(i % 2 ? 1884 : 8884));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  // Half of the plain ones begin a CONNECT and stop.
  for (int i = 1; i < 400; i += 4) ASSERT_TRUE(idle[i]->SendBytes(Hex("10 0e 00 04 4d 51")));
  for (int i = 0; i < 20; ++i) {
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(good->Send(common::mqtt::PingReq{}));
    ASSERT_TRUE(good->NextAs<common::mqtt::PingResp>());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  }
  auto newcomer = Connected("newcomer");
  for (int i = 0; i < 50 && OpenFiles(pid) < files + 401; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_GE(OpenFiles(pid), files + 401) << "every connection accepted";
  EXPECT_EQ(StatusFigure(pid, "Threads"), threads) << "no thread per connection";

  idle.clear();
  newcomer.reset();
  for (int i = 0; i < 50 && OpenFiles(pid) > files; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(OpenFiles(pid), files);
}

}  // namespace
