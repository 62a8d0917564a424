/*
 * Builds the process's message bus from its configuration and runs it. NewSvcFunc lays the
 * settings file over the configured section and constructs the service; Start then settles address
 * and password, records the credentials for the process, starts the broker and hands it to the
 * boot manager for in-process clients. The order matters: the credentials are final before the
 * broker listens, and the broker is handed over after the wait for its start event.
 */
#include "hub/runtime/ipc/server/server.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "common/mqtt/broker.hpp"
#include "hub/pkg/common/random.hpp"
#include "hub/runtime/bootstrap/boot_manager.hpp"
#include "hub/runtime/ipc/server/hook.hpp"

namespace hub::ipc::server {

namespace {

constexpr const char* kDefaultAddr = "127.0.0.1:59001";
constexpr std::size_t kMaxSettingsBytes = 64 * 1024;
constexpr std::size_t kPasswordBytes = 32;

// CRYPTO_memcmp takes the same time wherever the bytes differ, but it reads the given length from
// both buffers, so the sizes must be equal first.
bool SameSecret(std::string_view given, std::string_view expected) {
  return given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

}  // namespace

std::expected<confmap::ConfMap, std::string> WithSettingsFile(const confmap::ConfMap& section,
                                                              const std::string& dir) {
  const std::string file = dir + "/" + kSettingsFile;
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return section;
    return std::unexpected("open " + file + ": " + std::strerror(errno));
  }
  std::string text;
  std::array<char, 4096> buffer;
  std::string failure;
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Failures are noted and end the loop instead of returning at once, so that the descriptor
      // is closed on this path too.
      failure = "read " + file + ": " + std::strerror(errno);
      break;
    }
    if (n == 0) break;
    // Checked before appending, so text never grows past 65536 bytes; a file of exactly that size
    // is still accepted.
    if (text.size() + static_cast<std::size_t>(n) > kMaxSettingsBytes) {
      failure = file + ": larger than " + std::to_string(kMaxSettingsBytes) + " bytes";
      break;
    }
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!failure.empty()) return std::unexpected(failure);
  // With exceptions turned off, malformed text parses to a discarded value, which is not an
  // object. An empty file is rejected the same way.
  if (!nlohmann::json::parse(text, nullptr, false).is_object()) {
    return std::unexpected(file + ": not a JSON object");
  }
  // Keys the file does not name keep the section's values: {"password":"new"} over an address and
  // a password changes only the password.
  confmap::ConfMap merged = section;
  merged.Override(text);
  OPENSSL_cleanse(text.data(), text.size());
  return merged;
}

std::string NewBusPassword() { return common::RandomHex(kPasswordBytes); }

Service::Service(bootstrap::BootManager& boot, bootstrap::ServiceRootPtr root, logging::LoggerPtr logger,
                 confmap::ConfMap conf)
    : boot_(boot), root_(std::move(root)), logger_(std::move(logger)), conf_(std::move(conf)) {}

Service::~Service() = default;

std::expected<void, std::string> Service::Start() {
  Settings settings;
  if (auto bound = conf_.BindJSON(settings); !bound) {
    // Not a reason to stop: the start goes on with what settings holds, and the checks below
    // replace an empty address or password.
    logger_->Errorf("invalid ipcServer settings, err: {}", bound.error());
  }
  if (settings.Addr.empty()) settings.Addr = kDefaultAddr;
  // The built-in password is the same on every install and readable in the
  // program: left at it, only this process's own random secret gets in.
  if (settings.Password.empty() || settings.Password == kDefaultBusPassword) {
    settings.Password = NewBusPassword();
    if (settings.Password.empty())
      logger_->Fatal("failed to make the bus password: the random source failed");
  }
  // ExternalClient::Connect reads these when its own configuration has no password or the built-in
  // one, so they must be the final values and not the configured ones.
  SetProcessBusCredentials({settings.UserName, settings.Password});

  auto hook = std::make_shared<Hook>();
  ::common::mqtt::BrokerOptions options;
  options.listen_address = settings.Addr;
  options.observer = hook;
  // The listener is on the loopback interface, but every local user can reach
  // it: only programs that know the bus's credentials get in.
  options.authenticate = [user = settings.UserName,
                          password = settings.Password](const ::common::mqtt::Credentials& c) {
    // The single & runs both comparisons even when the user name is already wrong, where && would
    // stop early. An absent name or password is compared as an empty one, so a client may leave
    // out the name if none is configured.
    return SameSecret(c.user_name.value_or(""), user) & SameSecret(c.password.value_or(""), password);
  };
  options.log = [log = logger_](::common::mqtt::LogLevel level, std::string_view text) {
    switch (level) {
      case ::common::mqtt::LogLevel::kDebug:
        log->Debug(text);
        break;
      case ::common::mqtt::LogLevel::kInfo:
        log->Info(text);
        break;
      case ::common::mqtt::LogLevel::kWarning:
        log->Warn(text);
        break;
      case ::common::mqtt::LogLevel::kError:
        log->Error(text);
        break;
    }
  };
  server_ = std::make_shared<::common::mqtt::Broker>(std::move(options));
  if (auto started = server_->Start(); !started) {
    logger_->Fatalf("failed to listen on {}, err: {}", settings.Addr, started.error().message);
  }
  hook->WaitReady();

  ipc::Conf context;
  context.InlineServer = server_;
  boot_.SetIPCContext(std::move(context));
  return {};
}

std::expected<void, std::string> Service::Stop() {
  // server_ is null until Start has created the broker, so stopping earlier does nothing.
  if (server_) server_->Stop();
  return {};
}

bootstrap::ServiceNewFunc NewSvcFunc(bootstrap::BootManager& boot) {
  // The function and each service it makes hold boot by reference, so boot must outlive them.
  return [&boot](const bootstrap::ServiceRootPtr& root) -> bootstrap::ServicePtr {
    auto [conf, found] = root->GetConfMap().GetConfMap("ipcServer");
    (void)found;  // a missing section is an empty one
    auto withFile = WithSettingsFile(conf, (root->GetWorkDir().ConfDir.Path() / "ipcServer").string());
    if (withFile) {
      conf = std::move(*withFile);
    } else {
      // conf is still the plain section here, so the service is built from runtime.ipcServer
      // alone.
      root->GetLogger()->Error("failed to read ipcServer settings, err:", withFile.error());
    }
    return std::make_shared<Service>(boot, root, root->GetLogger(), std::move(conf));
  };
}

}  // namespace hub::ipc::server
