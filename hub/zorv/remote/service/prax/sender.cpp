/*
 * Turns device features into request messages for prax devices and stages the files those requests
 * point to. A feature call checks that the device is online; createJob then has actionWrapper
 * build one request, which publish encodes and sends. The export goes straight to publish, as it
 * has no file to hand over. A local file is written to the staging folder and its name registered
 * before the request goes out with a "/temp/" link. StagedFiles turns such names back into paths
 * for a limited time. Success means that the message was handed to the connection, not that the
 * device acted on it.
 */
#include "hub/zorv/remote/service/prax/sender.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <any>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "hub/runtime/database/database.hpp"
#include "hub/zorv/device/manager/manager.hpp"
#include "hub/zorv/device/sdk/schema/uuid.hpp"
#include "hub/zorv/remote/model/model.hpp"
#include "hub/zorv/remote/service/prax/jsonpath.hpp"

namespace hub::remote::prax {

namespace {

namespace fs = std::filesystem;
using device::schema::GenericOutput;
using nlohmann::json;

constexpr std::string_view kMustBeOnline = "device must be online";
constexpr mode_t kStagingDirMode = 0755;
// A configuration may hold the device's secrets: only the hub reads it.
constexpr mode_t kConfigFileMode = 0600;
// Unlike a configuration, an image may be read by other users of the machine.
constexpr mode_t kImageFileMode = 0644;

// Judges by the record passed in with the call. A device without a prax part counts as offline.
bool Online(const device::schema::FeatureParams& params) {
  const auto& prax = params.Device.protocolData.prax;
  return prax && prax->online;
}

GenericOutput Success() { return GenericOutput{device::schema::kCodeSuccess, "success"}; }

// Accepts a single path component only, so that joining it to the staging folder cannot lead out
// of it. A NUL is refused because open and lstat would take the path as ending there.
bool PlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The staging folder, made when missing, is never writable by others,
// whatever the process's umask.
std::expected<void, std::string> MakeStagingDir(const fs::path& dir) {
  std::error_code ec;
  // The result is false when the folder already exists, and its permissions are then left as they
  // are.
  bool made = fs::create_directories(dir, ec);
  if (!ec && made) fs::permissions(dir, static_cast<fs::perms>(kStagingDirMode), ec);
  if (ec) return std::unexpected(fmt::format("mkdir {}: {}", dir.string(), ec.message()));
  return {};
}

}  // namespace

// A name that is not plain is ignored without an error, and Open will not find it. Adding a name
// again restarts its lifetime.
void StagedFiles::Add(const std::string& name) {
  if (!PlainName(name)) return;
  std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  // Expired names are cleared at each addition, so the map does not keep growing with names nobody
  // asks for. The steady clock keeps ages right when the system time is changed.
  std::erase_if(staged_, [&](const auto& entry) { return now - entry.second > lifetime_; });
  staged_[name] = now;
}

// Not staged, expired, missing on disk and not a regular file all give the same error text, so a
// caller cannot tell them apart.
std::expected<api::File, std::string> StagedFiles::Open(std::string_view name) const {
  // One leading slash is dropped, so "/a.ini" and "a.ini" mean the same; "//a.ini" keeps a slash
  // and is refused by PlainName.
  std::string_view plain = name.starts_with('/') ? name.substr(1) : name;
  {
    std::lock_guard lock(mutex_);
    auto it = PlainName(plain) ? staged_.find(plain) : staged_.end();
    // Expiry is tested here too, since Add clears old names only when it is called. An age equal
    // to the lifetime still counts as valid.
    if (it != staged_.end() && std::chrono::steady_clock::now() - it->second > lifetime_) {
      staged_.erase(it);
      it = staged_.end();
    }
    if (it == staged_.end()) return std::unexpected("open " + std::string(name) + ": file does not exist");
  }
  fs::path path = dir_ / std::string(plain);
  struct stat st {};
  // lstat does not follow a link in the last component, so a link under a staged name is refused
  // as not being a regular file.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::unexpected("open " + std::string(name) + ": file does not exist");
  return api::File{.path = path};
}

// An empty clock is replaced by the system clock. The connection and the database may be null:
// publish then answers "not connected" and look-ups by id find nothing. The logger and the staged
// files are used without a test, so they have to be set.
PraxClient::PraxClient(std::shared_ptr<Connection> client, std::shared_ptr<database::DBClient> dbcli,
                       logging::LoggerPtr logger, std::shared_ptr<device::manager::DeviceManager> dmMgr,
                       std::shared_ptr<StagedFiles> staged, std::filesystem::path uploadDir, Clock clock)
    : client_(std::move(client)),
      dbcli_(std::move(dbcli)),
      logger_(std::move(logger)),
      dmMgr_(std::move(dmMgr)),
      staged_(std::move(staged)),
      uploadDir_(std::move(uploadDir)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })) {}

// The handlers capture `this`, so the client has to outlive the map and whatever copies of the
// handlers are made.
device::feature::Map PraxClient::FeatureMap() {
  using namespace device::schema;
  using device::feature::MakeImpl;
  device::feature::Map m;
  m.AddFeatureImpl(MakeImpl<RebootInput, GenericOutput>(
      "reboot", "prax", "default",
      [this](const FeatureParams& p, const RebootInput& in) { return Reboot(p, in); }));
  m.AddFeatureImpl(MakeImpl<ExportConfigInput, GenericOutput>(
      "exportConfig", "prax", "default",
      [this](const FeatureParams& p, const ExportConfigInput& in) { return ExportConfig(p, in); }));
  m.AddFeatureImpl(MakeImpl<ImportConfigInput, GenericOutput>(
      "importConfig", "prax", "default",
      [this](const FeatureParams& p, const ImportConfigInput& in) { return ImportConfig(p, in); }));
  m.AddFeatureImpl(MakeImpl<UpgradeFirmwareInput, GenericOutput>(
      "firmwareUpgrade", "prax", "default",
      [this](const FeatureParams& p, const UpgradeFirmwareInput& in) { return UpgradeFirmware(p, in); }));
  return m;
}

PraxClient::Output PraxClient::Reboot(const device::schema::FeatureParams& params,
                                      const device::schema::RebootInput&) {
  if (!Online(params)) return std::unexpected(std::string(kMustBeOnline));
  if (auto sent = createJob({params.Device.deviceId}, "reboot", json::object()); !sent)
    return std::unexpected(sent.error());
  return Success();
}

// Only a file path is passed on, so actionWrapper takes its filePath branch, not the one for a
// stored firmware id.
PraxClient::Output PraxClient::UpgradeFirmware(const device::schema::FeatureParams& params,
                                               const device::schema::UpgradeFirmwareInput& in) {
  if (!Online(params)) return std::unexpected(std::string(kMustBeOnline));
  if (auto sent = createJob({params.Device.deviceId}, "firmware", json{{"filePath", in.filePath}}); !sent)
    return std::unexpected(sent.error());
  return Success();
}

// The feature is called an import, but the action sent to the device is "restore"; actionWrapper
// chooses its branch by that word.
PraxClient::Output PraxClient::ImportConfig(const device::schema::FeatureParams& params,
                                            const device::schema::ImportConfigInput& in) {
  if (!Online(params)) return std::unexpected(std::string(kMustBeOnline));
  if (auto sent = createJob({params.Device.deviceId}, "restore", json{{"filePath", in.filePath}}); !sent)
    return std::unexpected(sent.error());
  return Success();
}

PraxClient::Output PraxClient::ExportConfig(const device::schema::FeatureParams& params,
                                            const device::schema::ExportConfigInput&) {
  if (!Online(params)) return std::unexpected(std::string(kMustBeOnline));
  // Built by hand because there is nothing to look up or stage; id and method are set as in
  // actionWrapper.
  PraxRequest request{.JobId = JobId(clock_()), .Action = "backup", .Method = "post"};
  if (auto sent = publish(kTypeServer, params.Device.deviceId, request); !sent)
    return std::unexpected(sent.error());
  return Success();
}

// One request is built for all the devices, so they share a job id and a staged file. If it cannot
// be built, nothing is sent.
std::expected<void, std::string> PraxClient::createJob(const std::vector<std::string>& deviceIds,
                                                       const std::string& action, nlohmann::json payload) {
  json jobInput = {{"deviceIdList", deviceIds}, {"action", action}, {"payload", std::move(payload)}};
  auto request = actionWrapper(jobInput);
  if (!request) return std::unexpected(request.error());
  std::string firstError;
  // A failure does not stop the loop. With three devices of which the second fails, the third is
  // still sent its message and the second's error is returned, so an error does not mean that no
  // device got the request.
  for (const auto& id : deviceIds) {
    auto sent = publish(kTypeServer, id, *request);
    if (!sent && firstError.empty()) firstError = sent.error();
  }
  if (!firstError.empty()) return std::unexpected(firstError);
  return {};
}

// Copies an uploaded file into the staging folder and returns its bare name, which the caller puts
// into the link. The file is read into memory whole before it is written.
std::expected<std::string, std::string> PraxClient::Stage(const std::string& filePath, mode_t mode) {
  // Only a file the hub received as an upload, judged after resolving links
  // and dot segments, as the device manager judges it.
  std::any input = device::schema::UpgradeFirmwareInput{.filePath = filePath};
  if (auto checked = device::manager::CheckFiles(uploadDir_, input); !checked)
    return std::unexpected("failed to read file: " + checked.error());
  // Taken from the checked input and not from filePath, so that the path opened is the one that
  // was judged.
  fs::path resolved(std::any_cast<device::schema::UpgradeFirmwareInput&>(input).filePath);
  std::ifstream file(resolved, std::ios::binary);
  std::ostringstream content;
  // Inserting a stream buffer sets failbit when no byte is copied, so an empty file is refused
  // like an unreadable one.
  if (!file || !(content << file.rdbuf()))
    return std::unexpected(fmt::format("failed to read file: open {}: {}", filePath, std::strerror(errno)));
  std::string name = resolved.filename().string();
  if (auto staged = StageBytes(name, content.view(), mode); !staged) return std::unexpected(staged.error());
  return name;
}

std::expected<void, std::string> PraxClient::StageBytes(const std::string& name, std::string_view bytes,
                                                        mode_t mode) {
  if (auto made = MakeStagingDir(staged_->Dir()); !made) return made;
  if (!PlainName(name))
    return std::unexpected(fmt::format("failed to write file: invalid file name {}", name));
  fs::path target = staged_->Dir() / name;
  // Uses errno, so the error paths below call it before they close the descriptor.
  auto fail = [&](const char* what) {
    return std::unexpected(
        fmt::format("failed to write file: {} {}: {}", what, target.string(), std::strerror(errno)));
  };
  // A file of the same name is emptied and written anew. O_NOFOLLOW makes open fail if the name is
  // a link, so the bytes do not land in the link's target.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return fail("open");
  // A file staged before under other permissions gets these.
  if (::fchmod(fd, mode) != 0) {
    auto error = fail("chmod");
    ::close(fd);
    return error;
  }
  // write may take fewer bytes than offered; the view is shortened by what was taken until it is
  // empty. An interrupted call is repeated.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      auto error = fail("write");
      ::close(fd);
      return error;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return fail("close");
  // Registered only after the bytes are written and closed without error, so a failed attempt does
  // not add the name or renew its lifetime.
  staged_->Add(name);
  return {};
}

// Builds the request from a job of the form {"action", "payload"}. For "restore" and "firmware" a
// stored id is preferred to a file path when both are given. Other actions, such as "reboot", go
// out with an empty payload, whatever the job's payload held.
std::expected<PraxRequest, std::string> PraxClient::actionWrapper(const nlohmann::json& jobInput) {
  namespace jp = jsonpath;
  PraxRequest request{
      .JobId = JobId(clock_()), .Action = jp::ValueText(jobInput, "action"), .Method = "post"};
  json payload = json::object();
  auto isHttp = [](const std::string& path) { return path.starts_with("http"); };
  if (request.Action == "restore") {
    if (const json* id = jp::Find(jobInput, "payload.configId"); id != nullptr) {
      model::Config config;
      // An id that is not a number counts as 0 and goes through the same look-up.
      std::int64_t configId = id->is_number() ? id->get<std::int64_t>() : 0;
      if (dbcli_) (void)dbcli_->FindFirst(config, database::Conditions{{"config_id", configId}});
      // The result of the query is dropped, so the name tells whether a row was read: without a
      // row or a database it stays empty.
      if (config.ConfigName.empty()) return std::unexpected("the config cannot be found");
      // The job id in the name gives each restore a file of its own, so a later job with another
      // id does not overwrite one a device may still be fetching.
      std::string name = fmt::format("config_{}_{}.ini", config.ConfigId, request.JobId);
      std::string_view bytes(reinterpret_cast<const char*>(config.FileContent.data.data()),
                             config.FileContent.data.size());
      if (auto staged = StageBytes(name, bytes, kConfigFileMode); !staged)
        return std::unexpected(staged.error());
      payload = {{"configId", config.ConfigId}, {"configName", config.ConfigName}, {"link", "/temp/" + name}};
    } else if (jp::Present(jobInput, "payload.filePath")) {
      std::string path = jp::ValueText(jobInput, "payload.filePath");
      if (isHttp(path)) {
        // A bare file has no stored configuration, so id and name are fixed values. The link
        // carries path and query only, without scheme and host.
        payload = {{"configId", 1}, {"configName", "config"}, {"link", getPathWithQuery(path)}};
      } else {
        auto name = Stage(path, kConfigFileMode);
        if (!name) return std::unexpected(name.error());
        payload = {{"configId", 1}, {"configName", "config"}, {"link", "/temp/" + *name}};
      }
    }
  } else if (request.Action == "firmware") {
    if (const json* id = jp::Find(jobInput, "payload.firmwareId"); id != nullptr) {
      model::Firmware firmware;
      std::int64_t firmwareId = id->is_number() ? id->get<std::int64_t>() : 0;
      if (dbcli_) (void)dbcli_->FindFirst(firmware, database::Conditions{{"firmware_id", firmwareId}});
      // An id of 0 is refused by itself, because it is also what a non-numeric id becomes.
      if (firmware.FirmwareId != firmwareId || firmwareId == 0)
        return std::unexpected("the firmware cannot be found");
      if (auto made = MakeStagingDir(staged_->Dir()); !made) return std::unexpected(made.error());
      std::string name = fmt::format("{}_{}.rom", firmware.SeriesName, firmware.Version);
      // This branch writes no bytes. It registers the name, and Open later serves it if a regular
      // file of that name lies in the staging folder.
      staged_->Add(name);
      payload = {{"version", firmware.Version}, {"link", "/temp/" + name}};
    } else if (jp::Present(jobInput, "payload.filePath")) {
      std::string path = jp::ValueText(jobInput, "payload.filePath");
      if (isHttp(path)) {
        payload = {{"link", getPathWithQuery(path)}};
      } else {
        auto name = Stage(path, kImageFileMode);
        if (!name) return std::unexpected(name.error());
        payload = {{"link", "/temp/" + *name}};
      }
    }
  }
  request.Payload = std::move(payload);
  return request;
}

// The message is traced before the checks, so a refused one can be found in the trace as well.
std::expected<void, std::string> PraxClient::publish(std::string_view type, const std::string& deviceId,
                                                     const PraxRequest& request) {
  Trace(fmt::format("[{}] topic: {} payload: {}\n", deviceId, type, DefaultText(request)));
  // An id that parses as a UUID goes into the topic in its canonical form; other ids are used as
  // they are.
  auto canonical = device::schema::ParseUUID(deviceId);
  std::string topic = Topic(canonical ? *canonical : deviceId, type);
  if (!IsMessageType(type)) {
    Trace(fmt::format("PraxPublish unsupported topic type: {}\n", type));
    return std::unexpected(fmt::format("unsupported topic type: {}", type));
  }
  std::string body = Encode(request);
  logger_->Infof("device: [{}], send payload: {}", deviceId, body);
  if (!client_) {
    Trace("Error publishing message: not connected\n");
    return std::unexpected("not connected");
  }
  if (auto sent = client_->Publish(topic, body); !sent) {
    Trace(fmt::format("Error publishing message: {}\n", sent.error()));
    return std::unexpected(sent.error());
  }
  return {};
}

// The caller chooses the job id. The send result is dropped and the online state is not tested, so
// the request comes back even if it did not go out.
PraxRequest PraxClient::DeleteDevice(const device::schema::DeviceBase& device, const std::string& jobId) {
  PraxRequest request{.JobId = jobId,
                      .Action = "device",
                      .Method = "delete",
                      .Payload = {{"name", device.deviceName}, {"enable", true}}};
  (void)publish(kTypeServer, device.deviceId, request);
  return request;
}

std::string PraxClient::getPathWithQuery(std::string_view address) {
  auto url = boost::urls::parse_uri_reference(address);
  if (!url) return "";
  std::string out = url->path();
  if (!url->encoded_query().empty()) out += "?" + std::string(url->encoded_query());
  return out;
}

}  // namespace hub::remote::prax
