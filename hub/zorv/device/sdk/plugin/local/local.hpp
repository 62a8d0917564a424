#pragma once

// The local context: the binding of the outside native device library
// (Trovask.so in the install root's dmlib/), its device searches, its device
// operations and the mDNS browse, and the handling of the devices it reports.

#include <atomic>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "hub/runtime/logging/logger.hpp"
#include "hub/zorv/device/sdk/plugin/common/feature/feature.hpp"
#include "hub/zorv/device/sdk/plugin/local/library.hpp"
#include "hub/zorv/device/sdk/plugin/local/local_device.hpp"
#include "hub/zorv/device/sdk/plugin/option.hpp"
#include "hub/zorv/device/sdk/schema/feature.hpp"

namespace hub::device::local {

class Context : public std::enable_shared_from_this<Context> {
 public:
  // Opens and initialises the library (Option::InstallRoot, else the
  // process's install root). The loader's error when it cannot.
  static std::expected<std::shared_ptr<Context>, std::string> New(const plugin::Option& opt);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Searches: only a failure to form the argument, to find the function or
  // to get an answer in time is an error; the result is printed.
  std::expected<void, std::string> BroadcastSearch(const schema::SearchDeviceByBroadcastInput& in);
  std::expected<void, std::string> IpRangeSearch(const schema::SearchDeviceByIPRangeInput& in);
  std::expected<void, std::string> IpListSearch(const schema::SearchDeviceByIPListInput& in);
  // Starts an mDNS browse of _zorv._tcp on a task of the context, bounded in
  // time; while one runs, another call starts nothing. Never fails.
  std::expected<void, std::string> MDNSSearch();
  // Whether an mDNS browse is running (for tests).
  bool MDNSRunning() const { return mdnsRunning_; }

  // The operations of the feature table.
  feature::Map FeatureMap();

  using P = schema::FeatureParams;
  std::expected<schema::LoginOutput, std::string> LoginMgmtInterface(const P& p,
                                                                     const schema::LoginInput& in);
  std::expected<schema::DeviceBase, std::string> FetchDeviceInfo(const P& p, const schema::NilInput& in);
  std::expected<schema::GenericOutput, std::string> ImportConfig(const P& p,
                                                                 const schema::ImportConfigInput& in);
  std::expected<schema::GenericOutput, std::string> ExportConfig(const P& p,
                                                                 const schema::ExportConfigInput& in);
  std::expected<schema::GenericOutput, std::string> Reboot(const P& p, const schema::RebootInput& in);
  std::expected<schema::GenericOutput, std::string> FactoryDefault(const P& p,
                                                                   const schema::FactoryDefaultInput& in);
  std::expected<schema::GenericOutput, std::string> UpgradeFirmware(const P& p,
                                                                    const schema::UpgradeFirmwareInput& in);
  std::expected<schema::GenericOutput, std::string> DeviceStartLocator(const P& p,
                                                                       const schema::StartLocatorInput& in);
  std::expected<schema::ExecCLIOutput, std::string> ExecCLI(const P& p, const schema::ExecCLIInput& in);
  std::expected<schema::GenericOutput, std::string> SetSystemInfo(const P& p,
                                                                  const schema::SetSystemInfoInput& in);
  std::expected<schema::GenericOutput, std::string> SetEthInterface(const P& p,
                                                                    const schema::EthInterfaceSettings& in);
  std::expected<schema::EthInterfaceSettings, std::string> GetEthInterface(
      const P& p, const schema::GetEthInterfaceInput& in);
  std::expected<schema::EthInterfaceList, std::string> GetEthInterfaceList(const P& p,
                                                                           const schema::NilInput& in);

  // Handles one callback message (what the library's callback and the mDNS
  // browse deliver).
  void HandleMessage(const std::string& text) const { (*handler_)(text); }

  Library& Lib() { return *lib_; }

 private:
  Context(plugin::Option opt, std::shared_ptr<Library> lib);
  std::expected<std::string, std::string> Call(const std::string& function, const P& p,
                                               const schema::OJson& input);
  std::expected<schema::GenericOutput, std::string> Generic(const std::string& function,
                                                            const std::string& label, const P& p,
                                                            const schema::OJson& input);
  std::expected<void, std::string> RunSearch(const std::string& function, const std::string& label,
                                             const schema::OJson& input);

  const plugin::Option opt_;
  const logging::LoggerPtr logger_;
  const std::shared_ptr<Library> lib_;
  const std::shared_ptr<MessageHandler> handler_;

  std::mutex mdnsMutex_;  // guards mdnsTask_
  std::jthread mdnsTask_;
  std::atomic<bool> mdnsRunning_{false};
};

// The callback handling on its own (see Context::HandleMessage).
void HandleCallbackMessage(const std::string& text, const plugin::DeviceCallback& onDevice,
                           const logging::LoggerPtr& logger);

// The code of a reply: the number (or text holding a number) under `key`;
// 0 when the reply is not JSON or the value is missing or unreadable.
int64_t ReplyCode(const std::string& reply, const char* key);

}  // namespace hub::device::local
