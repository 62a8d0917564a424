/*
 * Carries device operations and searches from typed inputs to the native library and back. An
 * operation packs device, input, template and secrets into one JSON text, runs the named library
 * function under a time limit and turns the reply text into a typed output. Searches return no
 * devices themselves: these arrive as callback messages, and the mDNS browse, which runs on its
 * own thread, feeds messages of the same form into the same handler. The library holds that
 * handler weakly, so the Context decides how long messages are delivered.
 */
#include "hub/zorv/device/sdk/plugin/local/local.hpp"

#include <charconv>
#include <ctime>
#include <iostream>

#include "common/json/encode.hpp"
#include "common/mdns/browse.hpp"
#include "hub/pkg/common/dll_format.hpp"
#include "hub/runtime/env/env.hpp"
#include "hub/zorv/device/sdk/plugin/local/abi.hpp"

namespace hub::device::local {

namespace {

using schema::OJson;

std::string Now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  // The format yields 19 characters and a terminator, so it fits.
  char text[32];
  std::strftime(text, sizeof(text), "%Y/%m/%d %H:%M:%S", &tm);
  return text;
}

// Converts through text. Plain json keeps its keys sorted, so the result has them in that sorted
// order.
OJson Ordered(const nlohmann::json& j) { return OJson::parse(j.dump()); }

// A missing key and a value that is not a string both give an empty text, so callers cannot tell
// them apart.
std::string TextOf(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace

// Reads a result code leniently, as an integer, a float or a decimal text. Whatever cannot be
// read, including an empty reply or a missing key, counts as 0. For example, 1, 1.0 and "1" all
// give 1.
int64_t ReplyCode(const std::string& reply, const char* key) {
  auto j = nlohmann::json::parse(reply, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return 0;
  auto it = j.find(key);
  if (it == j.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) {
    double v = it->get<double>();
    // Casting a double outside the int64_t range is undefined behaviour. The limit lies just
    // inside the range, which ends near 9.223e18.
    if (v < -9.2e18 || v > 9.2e18) return 0;
    return static_cast<int64_t>(v);
  }
  if (it->is_string()) {
    const auto& s = it->get_ref<const std::string&>();
    int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole text must be a number: "12" gives 12, but "12ms" stops early and falls through to
    // 0.
    if (ec == std::errc() && end == s.data() + s.size()) return v;
  }
  return 0;
}

// Handles one message from the library or from the mDNS browse. Bad messages are logged and
// dropped; there is no caller to return an error to.
void HandleCallbackMessage(const std::string& text, const plugin::DeviceCallback& onDevice,
                           const logging::LoggerPtr& logger) {
  if (!onDevice) return;
  std::cout << "OnDeviceCB.setCallbackResult: " << text << std::endl;
  // Parsing without exceptions matters here, because the handler is called from the library's C
  // callback, through which an exception must not pass.
  auto j = nlohmann::json::parse(text, nullptr, false);
  auto fail = [&](const std::string& why) {
    if (logger) logger->Errorf("json unmarshal error: {}", why);
  };
  if (j.is_discarded() || !j.is_object()) return fail("invalid JSON message");
  auto type = j.find("type");
  if (type == j.end() || !type->is_string()) return fail("message without a type");
  const auto& kind = type->get_ref<const std::string&>();
  if (kind == "Progress") {
    auto value = j.find("value");
    // Null is accepted as an empty progress text; a missing value or any other type is an error.
    if (value == j.end() || !(value->is_string() || value->is_null()))
      return fail("progress value must be a text");
    std::cout << "Callback Progress: " << (value->is_string() ? value->get<std::string>() : "") << std::endl;
    return;
  }
  // Other message types are ignored without a log entry.
  if (kind != "AddDevice" && kind != "Refresh") return;
  LocalDevice device;
  auto value = j.find("value");
  if (value == j.end()) return fail("message without a value");
  if (auto done = ::common::http::FromJSON(*value, device); !done) return fail(done.error().message);
  onDevice(NewRecord(device));
}

// The handler copies the device callback and the logger instead of capturing this, so a message
// still being handled while the Context is destroyed does not touch it. It reads opt_, since opt
// has been moved from by then.
Context::Context(plugin::Option opt, std::shared_ptr<Library> lib)
    : opt_(std::move(opt)),
      logger_(logging::New()),
      lib_(std::move(lib)),
      handler_(
          std::make_shared<MessageHandler>([onDevice = opt_.OnDeviceCB, logger = logger_](std::string text) {
            std::cout << "deviceCallback data: " << text << std::endl;
            HandleCallbackMessage(text, onDevice, logger);
          })) {
  // The library keeps only a weak pointer, so messages are dropped once the Context and any
  // running browse have released the handler. Contexts on the same file share one Library, and the
  // newest takes over its messages.
  lib_->SetHandler(handler_);
}

// The browse thread writes mdnsRunning_ through this, so it has to end before the members go.
// Joining under the mutex is possible because the thread's own code does not lock it.
Context::~Context() {
  std::lock_guard lock(mdnsMutex_);
  if (mdnsTask_.joinable()) {
    mdnsTask_.request_stop();
    mdnsTask_.join();
  }
}

std::expected<std::shared_ptr<Context>, std::string> Context::New(const plugin::Option& opt) {
  std::filesystem::path root =
      opt.InstallRoot.empty() ? std::filesystem::path(env::GetKeldPath()) : opt.InstallRoot;
  // Open returns the existing Library when the file was loaded before; the data directory and
  // these limits then have no effect.
  auto lib = Library::Open(root / "dmlib" / kLibraryFile, root / "dll",
                           LibraryLimits{opt.InitTimeout, opt.LibraryWorkers, opt.LibraryQueue});
  if (!lib) return std::unexpected(lib.error());
  // Shared ownership is needed from the start, because FeatureMap calls shared_from_this.
  return std::shared_ptr<Context>(new Context(opt, *lib));
}

// Success means only that the library function returned in time. Its integer is printed but not
// judged.
std::expected<void, std::string> Context::RunSearch(const std::string& function, const std::string& label,
                                                    const OJson& input) {
  // FormatForDll can fail, in which case the library is not called.
  auto argument = hub::common::FormatForDll(nlohmann::json::parse(input.dump()));
  if (!argument) return std::unexpected(argument.error());
  auto result = lib_->Search(function, *argument, opt_.SearchTimeout);
  if (!result) return std::unexpected(result.error());
  std::cout << label << " " << *result << std::endl;
  return {};
}

std::expected<void, std::string> Context::BroadcastSearch(const schema::SearchDeviceByBroadcastInput& in) {
  // A chosen adapter needs a different library function, not just another argument.
  if (in.adapter) {
    return RunSearch("BroadcastSearch_NetInterface", "broadcast search net interface uintptr:", ToJSON(in));
  }
  return RunSearch("BroadcastSearch", "broadcast search uintptr:", ToJSON(in));
}

std::expected<void, std::string> Context::IpRangeSearch(const schema::SearchDeviceByIPRangeInput& in) {
  return RunSearch("IpRangeSearch", "ip range search uintptr:", ToJSON(in));
}

std::expected<void, std::string> Context::IpListSearch(const schema::SearchDeviceByIPListInput& in) {
  return RunSearch("IpListSearch", "ip list search uintptr:", ToJSON(in));
}

// Starts a browse in the background and returns at once. While one is running, a further call
// succeeds without starting another.
std::expected<void, std::string> Context::MDNSSearch() {
  std::lock_guard lock(mdnsMutex_);
  if (mdnsRunning_) return {};
  if (mdnsTask_.joinable()) mdnsTask_.join();  // the last browse has ended
  // Set before the thread starts; set afterwards, it could overwrite the false of a browse that
  // had already ended and block later searches.
  mdnsRunning_ = true;
  // The thread shares ownership of the handler, but uses this for the running flag, which is why
  // the destructor joins it.
  mdnsTask_ = std::jthread([this, handler = handler_, duration = opt_.MDNSDuration](std::stop_token stop) {
    auto browsed =
        ::common::mdns::Browse({.duration = duration}, stop, [&](const ::common::mdns::ServiceEntry& e) {
          // Looks up a TXT record by key. The first match wins, and the value is all that follows
          // the first equals sign, so "location=a=b" gives "a=b". Records without an equals sign
          // are skipped, and an unknown key gives an empty text.
          auto txt = [&](std::string_view key) {
            for (const auto& record : e.txt) {
              auto eq = record.find('=');
              if (eq == std::string::npos) continue;
              if (std::string_view(record).substr(0, eq) == key) return record.substr(eq + 1);
            }
            return std::string();
          };
          LocalDevice d;
          d.ip = e.ipv4;
          std::string mac;
          // Drops the colons before the upper-casing below: "00:1a:2b" becomes "001A2B".
          for (char ch : txt("mac")) {
            if (ch != ':') mac.push_back(ch);
          }
          d.mac = schema::ToUpper(mac);
          d.firmwareVersion = txt("firmware");
          auto underscore = e.instance.find('_');
          if (underscore == std::string::npos) {
            d.modelName = e.instance;
          } else {
            std::string model = e.instance.substr(0, underscore);
            for (size_t at; (at = model.find("\\ ")) != std::string::npos;) model.replace(at, 2, " ");
            d.modelName = model;
          }
          d.sysName = e.instance;
          d.location = txt("location");
          d.serialNumber = txt("serial");
          d.productLine = txt("productLine");
          d.fromLib = "mdns";
          d.status = {"Initialized", "Locked"};
          // Built in the library's message form with type AddDevice, so HandleCallbackMessage
          // treats the device like one found by the library.
          OJson message{{"header", "MDNS Discovery"}, {"type", "AddDevice"}, {"value", ToJSON(d)}};
          std::string text = ::common::json::Encode(message);
          std::cout << text << std::endl;
          (*handler)(text);
        });
    // MDNSSearch has already returned, so a failure can only be printed.
    if (!browsed) std::cerr << Now() << " Failed to browse: " << browsed.error() << std::endl;
    // Also reached after a failed browse, so that the next search can start.
    mdnsRunning_ = false;
  });
  return {};
}

// Common path of the device operations: builds the argument, calls the library function by name
// and returns the raw reply. An error means that the call itself failed; what the reply says is
// left to the caller.
std::expected<std::string, std::string> Context::Call(const std::string& function, const P& p,
                                                      const OJson& input) {
  OJson device = ToJSON(FromDevice(p.Device));
  // Prints the device part alone; the argument built below also carries the secrets.
  std::cout << ::common::json::Encode(device) << std::endl;
  OJson argument{{"device", device},
                 {"input", input},
                 {"template", Ordered(p.LibArgs)},
                 {"secrets", schema::ToJSONOmitEmpty(p.Secrets)}};
  return lib_->Operation(function, ::common::json::Encode(argument), opt_.CallTimeout);
}

// Serves operations whose reply matters only for its result code. A code that reports failure
// still comes back as an output, not as an error; only a failed call gives an error.
std::expected<schema::GenericOutput, std::string> Context::Generic(const std::string& function,
                                                                   const std::string& label, const P& p,
                                                                   const OJson& input) {
  auto reply = Call(function, p, input);
  if (!reply) return std::unexpected(reply.error());
  std::cout << label << " " << *reply << std::endl;
  return schema::MakeOutput(ReplyCode(*reply, "result"));
}

std::expected<schema::LoginOutput, std::string> Context::LoginMgmtInterface(const P& p,
                                                                            const schema::LoginInput& in) {
  auto reply = Call("Login", p, ToJSON(in));
  if (!reply) return std::unexpected(reply.error());
  auto j = nlohmann::json::parse(*reply, nullptr, false);
  std::string token;
  if (!j.is_discarded() && j.is_object()) {
    token = TextOf(j, "token");
    // Takes the token out of the parsed copy before it is printed. The code below is read from the
    // untouched reply.
    j.erase("token");
    std::cout << "login response: " << j.dump() << std::endl;
  } else {
    std::cout << "login response: " << *reply << std::endl;
  }
  int64_t code = ReplyCode(*reply, "result");
  return schema::LoginOutput{code, schema::ResultText(code), token};
}

std::expected<schema::DeviceBase, std::string> Context::FetchDeviceInfo(const P& p,
                                                                        const schema::NilInput& in) {
  auto reply = Call("FetchBasicInfo", p, ToJSON(in));
  if (!reply) return std::unexpected(reply.error());
  std::string text;
  auto j = nlohmann::json::parse(*reply, nullptr, false);
  if (!j.is_discarded() && j.is_object()) {
    // The device may be nested JSON or a text that itself contains JSON. Both are brought to text
    // here, so one parse below serves both.
    if (auto it = j.find("device"); it != j.end())
      text = it->is_string() ? it->get<std::string>() : it->dump();
  }
  std::cout << "fetch device info. result: " << text << std::endl;
  // A JSON null under device becomes the text "null" through dump, so it counts as no device, like
  // an absent key.
  if (text.empty() || text == "null") return std::unexpected("fetch device info. failed");
  auto value = nlohmann::json::parse(text, nullptr, false);
  LocalDevice d;
  if (value.is_discarded()) return std::unexpected("failed to unmarshal device data: invalid JSON");
  if (auto done = ::common::http::FromJSON(value, d); !done) {
    return std::unexpected("failed to unmarshal device data: " + done.error().message);
  }
  // Starts from the caller's device, so fields the library does not report keep their values.
  schema::DeviceBase out = p.Device;
  out.ip = d.ip;
  out.firmwareVersion = d.firmwareVersion;
  out.deviceName = d.sysName;
  out.location = d.location;
  // Clears the protocol data passed in, leaving only the freshly fetched local part.
  out.protocolData = schema::ProtocolData{};
  out.protocolData.local = LocalData(d);
  return out;
}

std::expected<schema::GenericOutput, std::string> Context::ImportConfig(const P& p,
                                                                        const schema::ImportConfigInput& in) {
  // The library would open a link as a path on the hub.
  if (schema::IsFileLink(in.filePath)) return std::unexpected(std::string(schema::kErrLinkNotSupported));
  return Generic("ImportConfig", "import response:", p, ToJSON(in));
}
std::expected<schema::GenericOutput, std::string> Context::ExportConfig(const P& p,
                                                                        const schema::ExportConfigInput& in) {
  return Generic("ExportConfig", "export response:", p, ToJSON(in));
}
std::expected<schema::GenericOutput, std::string> Context::Reboot(const P& p, const schema::RebootInput& in) {
  return Generic("Reboot", "reboot response:", p, ToJSON(in));
}
std::expected<schema::GenericOutput, std::string> Context::FactoryDefault(
    const P& p, const schema::FactoryDefaultInput& in) {
  return Generic("FactoryDefault", "default response:", p, ToJSON(in));
}
std::expected<schema::GenericOutput, std::string> Context::UpgradeFirmware(
    const P& p, const schema::UpgradeFirmwareInput& in) {
  // Refused before the call for the same reason as in ImportConfig.
  if (schema::IsFileLink(in.filePath)) return std::unexpected(std::string(schema::kErrLinkNotSupported));
  return Generic("FirmwareUpgrade", "upgrade firmware response:", p, ToJSON(in));
}
std::expected<schema::GenericOutput, std::string> Context::DeviceStartLocator(
    const P& p, const schema::StartLocatorInput& in) {
  return Generic("DeviceStartLocator", "start locator response:", p, ToJSON(in));
}
std::expected<schema::GenericOutput, std::string> Context::SetSystemInfo(
    const P& p, const schema::SetSystemInfoInput& in) {
  return Generic("SetSystemInfo", "system info response:", p, ToJSON(in));
}
std::expected<schema::GenericOutput, std::string> Context::SetEthInterface(
    const P& p, const schema::EthInterfaceSettings& in) {
  return Generic("SetEthInterface", "Set Eth Interface response:", p, ToJSON(in));
}

std::expected<schema::ExecCLIOutput, std::string> Context::ExecCLI(const P& p,
                                                                   const schema::ExecCLIInput& in) {
  auto reply = Call("ExecCLI", p, ToJSON(in));
  if (!reply) return std::unexpected(reply.error());
  std::cout << "CLI exec response: " << *reply << std::endl;
  // This reply carries its code under execResult, not result, so Generic cannot be used.
  int64_t code = ReplyCode(*reply, "execResult");
  auto j = nlohmann::json::parse(*reply, nullptr, false);
  std::string response = !j.is_discarded() && j.is_object() ? TextOf(j, "response") : "";
  return schema::ExecCLIOutput{code, schema::ResultText(code), response};
}

std::expected<schema::EthInterfaceSettings, std::string> Context::GetEthInterface(
    const P& p, const schema::GetEthInterfaceInput& in) {
  auto reply = Call("GetEthInterface", p, ToJSON(in));
  if (!reply) return std::unexpected(reply.error());
  std::cout << "Get Eth Interface response: " << *reply << std::endl;
  schema::EthInterfaceSettings out;
  auto j = nlohmann::json::parse(*reply, nullptr, false);
  // The outcome of the conversion is ignored, so a reply that does not fit gives no error. One
  // that is not JSON yields default settings.
  if (!j.is_discarded()) (void)::common::http::FromJSON(j, out);
  return out;
}

std::expected<schema::EthInterfaceList, std::string> Context::GetEthInterfaceList(
    const P& p, const schema::NilInput& in) {
  auto reply = Call("GetEthInterfaceList", p, ToJSON(in));
  if (!reply) return std::unexpected(reply.error());
  std::cout << "Get Eth Interface List response: " << *reply << std::endl;
  schema::EthInterfaceList out;
  auto j = nlohmann::json::parse(*reply, nullptr, false);
  // Lenient like GetEthInterface: a reply that is not JSON gives a default list, and only a failed
  // call is an error.
  if (!j.is_discarded()) (void)::common::http::FromJSON(j, out);
  return out;
}

}  // namespace hub::device::local
