// quarn-harness under attack from outside: each case is something a hostile
// client tried, and what the broker must still hold while it does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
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

// Resident memory of a process in KiB, from /proc.
long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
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

}  // namespace
