/*
 * Gives the prax tests the other ends of the link. Broker and Device run the mosquitto programs as
 * child processes, so messages cross a real MQTT connection, while Ipc and Registry stand in for
 * the hub's own services in memory. Registry reports its saves through the Ipc it was built with,
 * so a test can look at either one. Both guard their state with a mutex, because the code under
 * test may call them from another thread.
 */
#pragma once

// Peers of the prax link's tests: a broker (mosquitto) on the hub's plain
// port, an in-memory device registry and a recording IPC client.

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/testing/daemon.hpp"
#include "hub/runtime/ipc/client/client.hpp"
#include "hub/zorv/device/manager/manager.hpp"

namespace hub::remote::prax::testing {

using namespace std::chrono_literals;

// The tests also write this port out in addresses and in JSON, so a change here has to be made
// there too.
inline constexpr int kBrokerPort = 1884;

// mosquitto on 127.0.0.1:1884 of the test's own network namespace.
class Broker {
 public:
  Broker() { Start(); }
  // Returns once mosquitto has logged that it is running. Call Stop before starting again: the new
  // process is created before the old one is released, and the old one would still hold the port.
  void Start() {
    process_ = std::make_unique<common::testing::Process>(common::testing::ProcessOptions{
        .program = "/usr/sbin/mosquitto", .args = {"-p", std::to_string(kBrokerPort), "-v"}});
    EXPECT_TRUE(process_->WaitForOutput("running", 10s)) << process_->Output();
  }
  // Waits for the process to exit so that the port is free for a later Start. Needs a running
  // broker, as process_ is null after a Stop.
  void Stop() {
    process_->Signal(SIGTERM);
    (void)process_->Wait(10s);
    process_.reset();
  }

 private:
  std::unique_ptr<common::testing::Process> process_;
};

// mosquitto_sub as a device: prints "topic payload" lines of `count` messages.
inline std::unique_ptr<common::testing::Process> Device(const std::string& filter, int count) {
  // Exits after `count` messages (-C) or after 15 seconds (-W), whichever comes first. Subscribing
  // with QoS 2 keeps the broker from lowering the QoS of what the hub publishes. The call returns
  // without waiting for the subscription, so callers pause before they send.
  auto p = std::make_unique<common::testing::Process>(
      common::testing::ProcessOptions{.program = "/usr/bin/mosquitto_sub",
                                      .args = {"-p", std::to_string(kBrokerPort), "-q", "2", "-t", filter,
                                               "-v", "-C", std::to_string(count), "-W", "15"}});
  return p;
}

// Returns when the program has exited. It publishes with mosquitto_pub's default QoS 0, so a
// message that no one has subscribed to yet is simply lost.
inline common::testing::RunResult DevicePublish(const std::string& topic, const std::string& payload) {
  return common::testing::RunProgram(
      {.program = "/usr/bin/mosquitto_pub",
       .args = {"-p", std::to_string(kBrokerPort), "-t", topic, "-m", payload}});
}

class Ipc final : public ipc::Client {
 public:
  void Publish(std::string_view topic, ipc::Payload payload) override {
    std::lock_guard lock(mutex_);
    // The bytes are copied into a string, because the payload ends with this call.
    auto bytes = payload.bytes();
    published_.emplace_back(std::string(topic), std::string(bytes.begin(), bytes.end()));
  }
  // Callbacks are dropped, so nothing is ever delivered through this client; it only records.
  void Subscribe(std::string_view, ipc::SubscribeCallback) override {}
  void UnSubscribe(std::string_view) override {}
  // Returns a copy, so a test can go through it while further messages are recorded.
  std::vector<std::pair<std::string, std::string>> Published() {
    std::lock_guard lock(mutex_);
    return published_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> published_;
};

// The registry as the device manager keeps it: a save publishes the record
// on dm/device/<id>/info.
class Registry final : public device::manager::DeviceManager {
 public:
  explicit Registry(std::shared_ptr<Ipc> ipc) : ipc_(std::move(ipc)) {}
  // Seeds a record without counting as a save or publishing anything.
  void Put(device::schema::DeviceBase d) {
    std::lock_guard lock(mutex_);
    // std::move by itself moves nothing; the record is moved by the assignment, after its id has
    // been read as the key.
    devices_[d.deviceId] = std::move(d);
  }
  std::optional<device::schema::DeviceBase> Get(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto it = devices_.find(id);
    if (it == devices_.end()) return std::nullopt;
    return it->second;
  }
  int Saves() {
    std::lock_guard lock(mutex_);
    return saves_;
  }

  std::expected<std::vector<device::schema::DeviceBase>, std::string> CreateDevice(
      const std::vector<device::schema::CreateDeviceInput>&) override {
    // An error and not an empty list, so that a test which gets here by accident notices.
    return std::unexpected("not used");
  }
  std::expected<void, std::string> DeleteDevices(const std::vector<std::string>& ids) override {
    std::lock_guard lock(mutex_);
    // An id without a record is skipped, and the call still succeeds.
    for (const auto& id : ids) devices_.erase(id);
    return {};
  }
  std::optional<device::schema::DeviceBase> GetDeviceById(const std::string& id) override { return Get(id); }
  std::vector<device::schema::DeviceBase> GetDevices(const device::schema::GetDeviceListInput&) override {
    return {};
  }
  void SetFeatureMap(const device::feature::Map& m) override {
    std::lock_guard lock(mutex_);
    // Merged into what is already there, so features registered by an earlier call are kept.
    features_.Merge(m);
  }
  std::expected<void, std::string> UpdateDeviceData(const std::string& id,
                                                    const device::schema::DeviceBase& d) override {
    {
      // The lock ends with this block, so the registry's mutex is not held while ipc_ takes its
      // own. An id without a record gets one.
      std::lock_guard lock(mutex_);
      devices_[id] = d;
      ++saves_;
    }
    // The payload is always "{}", so tests can check that a save was announced and for which
    // device, but not its content.
    ipc_->Publish("dm/device/" + id + "/info", ipc::Payload(std::vector<std::uint8_t>{'{', '}'}));
    return {};
  }
  void UpdateDeviceSecret(const std::string&, const device::schema::DeviceSecrets&) override {}
  device::feature::Map Features() {
    std::lock_guard lock(mutex_);
    return features_;
  }

 private:
  std::shared_ptr<Ipc> ipc_;
  std::mutex mutex_;
  std::map<std::string, device::schema::DeviceBase> devices_;
  device::feature::Map features_;
  int saves_ = 0;
};

}  // namespace hub::remote::prax::testing
