// The device routes under /dm-api/v1.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <set>

#include "common/json/encode.hpp"
#include "hub/pkg/server/errors.hpp"
#include "hub/runtime/api/context.hpp"
#include "hub/runtime/api/engine.hpp"
#include "hub/runtime/api/http_error.hpp"
#include "hub/zorv/device/manager/manager.hpp"
#include "hub/zorv/device/manager/respond.hpp"
#include "hub/zorv/device/sdk/schema/uuid.hpp"

namespace hub::device::manager {

namespace {

namespace fs = std::filesystem;
using schema::OJson;

// Each record goes through PublicJSON, as on the single-device routes. No devices give an empty
// array, not null.
OJson DeviceList(const std::vector<schema::DeviceBase>& devices) {
  OJson list = OJson::array();
  for (const auto& d : devices) list.push_back(schema::PublicJSON(d));
  return list;
}

// The device of the path, or the request ends with "invalid input" or
// "device not found".
schema::DeviceBase LoadDevice(Service& s, api::Context& c) {
  // ParseUUID takes other spellings of the id as well and gives back the canonical text, so the
  // lookup does not depend on how the client wrote it.
  auto id = schema::ParseUUID(c.Param("deviceId"));
  if (!id) Bad(std::string(schema::kErrInvalidInput));
  // Without an SDK the lookup counts as "no device": the client gets "device not found" here, not
  // the database text of TheSDK.
  auto device = s.SDK() ? s.SDK()->GetDeviceById(*id) : std::nullopt;
  if (!device) Bad(std::string(schema::kErrDeviceNotFound));
  return *device;
}

// The id for the routes that run a feature. A text that does not parse is thrown as a TextError
// with the parser's own message, not passed to Bad.
std::string StrictId(api::Context& c) {
  auto id = schema::ParseUUIDStrict(c.Param("deviceId"));
  if (!id) throw api::TextError(id.error());
  return *id;
}

// For handlers that cannot go on without the SDK. Bad does not return, so the dereference is
// reached only when the SDK was there.
sdk::SDK& TheSDK(Service& s) {
  if (!s.SDK()) Bad("create db client failed, err: db client not init");
  return *s.SDK();
}

// Writes an uploaded file into the upload folder; an existing file of that
// name is replaced, a link there is not followed.
std::expected<fs::path, std::string> SaveUpload(const fs::path& dir, const ::common::http::FileHeader& file) {
  const std::string& name = file.filename;
  // The name comes from the client and is joined to dir, so it must be a single path component:
  // "../x" is refused for its slash and ".." by its name, while "a..b" passes.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return std::unexpected("invalid file name");
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected("mkdir " + dir.string() + ": " + ec.message());
  fs::path target = dir / name;
  // O_NOFOLLOW makes the open fail if the last component is a symbolic link. O_TRUNC empties an
  // existing file, so no tail of a longer old one is left behind the new content. The mode counts
  // only when the file is created.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) return std::unexpected("open " + target.string() + ": " + std::strerror(errno));
  std::string_view rest = file.content;
  while (!rest.empty()) {
    // A write may take fewer bytes than asked: with 10 bytes left and n = 4, the loop goes on with
    // the last 6. An interrupted call has written nothing and is simply repeated.
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // The error text is taken before close, which may change errno.
      std::string error = std::strerror(errno);
      ::close(fd);
      return std::unexpected("write " + target.string() + ": " + error);
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // Some file systems report a failed write only at close, so its result decides success as well.
  if (::close(fd) != 0) return std::unexpected("close " + target.string() + ": " + std::strerror(errno));
  return target;
}

// A file path a client chose may only name a file directly in the upload
// folder, judged after resolving links and dot segments. Files to read must
// exist as regular files. The resolved path replaces the given one.
std::expected<void, std::string> CheckFilePath(const fs::path& uploadDir, std::string& filePath,
                                               bool mustExist) {
  // An empty path names no file: there is nothing to check, and it stays empty.
  if (filePath.empty()) return {};
  const std::string refused = "invalid file path: only files uploaded to the hub can be used";
  std::error_code ec;
  // canonical fails for a folder that does not exist, so until the upload folder is there each
  // non-empty path is refused, even one for a file still to be written.
  fs::path dir = fs::canonical(uploadDir, ec);
  if (ec) return std::unexpected(refused);
  // Joining keeps a relative path below uploadDir, while an absolute one replaces it.
  // weakly_canonical also accepts a last part that does not exist yet. With the folder /d/up,
  // "a.cfg" and "/d/up/a.cfg" both resolve to /d/up/a.cfg and pass; "../x" resolves to /d/x, and
  // "sub/a" has the parent /d/up/sub, so both are refused.
  fs::path resolved = fs::weakly_canonical(uploadDir / fs::path(filePath), ec);
  if (ec || resolved.parent_path() != dir || resolved.filename().empty()) return std::unexpected(refused);
  if (mustExist && !fs::is_regular_file(resolved, ec)) return std::unexpected(refused);
  filePath = resolved.string();
  return {};
}

// Runs the feature on a worker of the bounded feature calls; the request
// ends with the feature's error or when the time limit is up.
feature::Output Exec(Service& s, const std::string& id, const std::string& featureName, const std::any& input,
                     const schema::DeviceSecrets& secrets) {
  auto sdk = s.SDK();  // the call may outlive the request: it holds what it uses
  auto out = s.Calls().Run<std::expected<feature::Output, std::string>>(
      featureName,
      [sdk, id, featureName, input, secrets] { return sdk->Exec(id, featureName, input, secrets); });
  // There are two layers of failure: the outer one comes from the bounded call itself, such as its
  // time limit, the inner one from the feature. The outer must be tested first, since without it
  // there is no inner result to look at.
  if (!out) Bad(out.error());
  if (!*out) Bad(out->error());
  return std::move(**out);
}

// Runs a feature on the path's device: bound from the body or a multipart
// form, at once or as a job.
void FeatureOperation(Service& s, api::Context& c, const std::string& featureName, bool login = false) {
  // The path's own spelling is kept for the vault, which derives its key from it; the SDK and the
  // jobs get the strictly parsed id instead.
  std::string rawId(c.Param("deviceId"));
  std::string async = c.DefaultQuery("async", "false");
  std::string startTime = c.DefaultQuery("startTime", "");
  std::string id = StrictId(c);
  auto& sdk = TheSDK(s);
  // The feature is looked up before the body is handled, so an unknown name ends the request
  // before SaveUpload writes anything.
  auto object = sdk.GetFeature(featureName);
  if (!object) Bad("invalid action");

  std::expected<std::any, std::string> input;
  if (c.ContentType() == "multipart/form-data") {
    auto form = c.MultipartForm();
    if (!form) Bad("failed to parse form: " + form.error());
    const auto* file = form->get().FirstFile("file");
    if (file == nullptr) Bad("failed to retrieve file");
    auto saved = SaveUpload(s.UploadDir(), *file);
    if (!saved) Bad("failed to save uploaded file: " + saved.error());
    // The saved path is only the starting value: fromFields begins empty, so a form field named
    // filePath replaces it. CheckFiles below judges whichever path is left.
    schema::FormValues values{{"filePath", saved->string()}};
    std::set<std::string> fromFields;  // a field's first value wins
    for (const auto& field : form->get().fields()) {
      // insert reports true only for a name not seen before: of a=1 and a=2 the record gets a=1.
      if (fromFields.insert(field.name).second) values[field.name] = std::string(field.value);
    }
    input = object->Bind(schema::BindSource{values});
  } else {
    // Any other content type, also a request with no body, is bound from the request context
    // itself.
    input = object->Bind(schema::BindSource{&c});
  }
  if (!input) Bad(input.error());
  // This has to come after binding, when the record holds the path, and before the two ways of
  // running split, so that a job stores the resolved path too.
  if (auto checked = CheckFiles(s.UploadDir(), *input); !checked) Bad(checked.error());

  // Only the exact text "true" makes a job; "1" or "True" runs the feature at once, and startTime
  // is then not looked at.
  if (async == "true") {
    // The schedule stays empty without a startTime. A time that does not parse ends the request
    // before a job is added.
    std::optional<job::model::Schedule> schedule;
    if (!startTime.empty()) {
      auto parsed = job::model::ParseRFC3339(startTime);
      if (!parsed) Bad("invalid schedule format, must be RFC3339: " + parsed.error());
      schedule = job::model::Schedule{.startTime = *parsed};
    }
    // The job gets the bound and checked input, not the raw request. Going through text turns the
    // payload into the plain nlohmann::json that is handed to AddJob. The vault's secrets are not
    // passed along here, unlike in the direct call below.
    auto payload = job::PayloadOf(*input);
    if (!payload) Bad("create job failed, err: " + payload.error());
    auto added = s.Jobs().AddJob({id}, object->FeatureName, nlohmann::json::parse(payload->dump()), schedule);
    if (!added) Bad("create job failed, err: " + added.error());
    WriteJSON(c, 202, OJson{{"data", {{"code", 1}, {"result", "success"}}}});
    return;
  }

  // A device without an entry in the vault gives an empty record, so the feature still runs, only
  // without stored credentials.
  auto out = Exec(s, id, object->FeatureName, *input, s.Vault().GetSecrets(rawId));
  // A login's token moves from the result into the vault, where later calls for this device find
  // it through GetSecrets. The record passed on holds nothing but the token, and SetSecrets
  // merges, so the other stored credentials stay. A token that is empty or no string is not
  // stored, but it is taken out of the answer all the same.
  if (login && out.is_object()) {
    auto token = out.find("httpsToken");
    if (token != out.end() && token->is_string() && !token->get<std::string>().empty()) {
      s.Vault().SetSecrets(rawId, schema::DeviceSecrets{.httpsToken = token->get<std::string>()});
    }
    out.erase("httpsToken");
  }
  WriteJSON(c, 200, OJson{{"data", out}});
}

// Runs a feature on one interface of the device, with the path's interfaceId added to the body
// before binding. It knows no async parameter: the client waits for the result.
void InterfaceOperation(Service& s, api::Context& c, const std::string& featureName) {
  std::string rawId(c.Param("deviceId"));
  std::string id = StrictId(c);
  RequireJSONBody(c);
  // With false as the last argument, text that does not parse gives a discarded value instead of
  // an exception; an empty body counts as such. Arrays and plain values are refused because a
  // member is set on the body next.
  auto body = nlohmann::json::parse(c.Raw().Body(), nullptr, false);
  if (body.is_discarded() || !body.is_object()) Bad("invalid request payload");
  // Set after parsing, so the path wins over an interfaceId in the body.
  body["interfaceId"] = std::string(c.Param("interfaceId"));
  auto& sdk = TheSDK(s);
  auto object = sdk.GetFeature(featureName);
  if (!object) Bad("invalid action");
  auto input = object->Bind(schema::BindSource{body});
  if (!input) Bad(input.error());
  auto out = Exec(s, id, object->FeatureName, *input, s.Vault().GetSecrets(rawId));
  WriteJSON(c, 200, OJson{{"data", out}});
}

// Starts one kind of search, chosen by the members of the body: ipRange comes before ipList, and
// broadcast is used when neither is there. The 202 says only that the search has started, not that
// it found anything.
void SearchDevice(Service& s, api::Context& c) {
  RequireJSONBody(c);
  auto body = nlohmann::json::parse(c.Raw().Body(), nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    c.JSON(400, nlohmann::json{
                    {"error", body.is_discarded() ? "invalid JSON" : "request body must be an object"}});
    return;
  }
  // Only the presence of productLine is tested here, not its value.
  if (!body.contains("productLine")) Bad("invalid(unknown) request payload");
  auto& sdk = TheSDK(s);
  std::expected<void, std::string> started;
  if (body.contains("ipRange")) {
    schema::SearchDeviceByIPRangeInput in;
    if (auto done = ::common::http::FromJSON(body, in); !done) Bad(done.error().message);
    started = sdk.SearchDeviceByIPRange(in);
  } else if (body.contains("ipList")) {
    schema::SearchDeviceByIPListInput in;
    if (auto done = ::common::http::FromJSON(body, in); !done) Bad(done.error().message);
    started = sdk.SearchDeviceByIPList(in);
  } else {
    schema::SearchDeviceByBroadcastInput in;
    if (auto done = ::common::http::FromJSON(body, in); !done) Bad(done.error().message);
    started = sdk.SearchDeviceByBroadcast(in);
    // The mDNS search is an addition to the broadcast and is tried only once that has started. Its
    // result replaces the broadcast's, so a failure here is what the client is told.
    if (started && in.mdns) started = sdk.SearchDeviceByMDNS();
  }
  if (!started) Bad(started.error());
  WriteJSON(c, 202, OJson{{"message", "starting to search for devices"}});
}

void GetDevices(Service& s, api::Context& c) {
  // Without query parameters this asks for the first 20 devices by ascending serial number.
  // Decimal turns text that is no number into 0, so limit=abc asks for no rows, while limit=-1
  // stays negative, which SDK::GetDeviceList takes as no limit.
  schema::GetDeviceListInput in{.DeviceName = c.DefaultQuery("deviceName", ""),
                                .SerialNumber = c.DefaultQuery("serialNumber", ""),
                                .MAC = c.DefaultQuery("mac", ""),
                                .ModelName = c.DefaultQuery("modelName", ""),
                                .FirmwareVersion = c.DefaultQuery("firmwareVersion", ""),
                                .Protocol = c.DefaultQuery("protocol", ""),
                                .ProtocolData = c.DefaultQuery("protocolData", ""),
                                .Order = c.DefaultQuery("order", "serial_number"),
                                .Sort = c.DefaultQuery("sort", "asc"),
                                .Limit = Decimal(c.DefaultQuery("limit", "20")),
                                .Offset = Decimal(c.DefaultQuery("offset", "0"))};
  auto devices = s.GetDevices(in);
  OJson list = DeviceList(devices);
  // Each protocol asked for is a member of every listed device's data, null
  // where the device has none, so a client can tell "none" from "not asked".
  if (auto names = schema::ProtocolNames(in.ProtocolData); !names.empty()) {
    for (auto& d : list) {
      OJson data = OJson::object();
      for (const auto& name : names) {
        // operator[] adds a missing protocolData as null, and find on null gives end(), so such a
        // device needs no case of its own. Asked for local and lwm2m, a device with only local
        // data gets its local part and "lwm2m": null. The new object is built apart because part
        // points into the old one.
        auto part = d["protocolData"].find(name);
        data[name] = part != d["protocolData"].end() ? std::move(*part) : OJson(nullptr);
      }
      d["protocolData"] = std::move(data);
    }
  }
  // count is the length of this list, not the number of all matches. limit and offset are echoed
  // as they were read.
  WriteJSON(c, 200,
            OJson{{"count", devices.size()},
                  {"data", std::move(list)},
                  {"limit", in.Limit},
                  {"offset", in.Offset}});
}

// The body is decoded as a list, also for a single device, and the answer holds the records as
// they were made.
void CreateDevices(Service& s, api::Context& c) {
  std::vector<schema::CreateDeviceInput> inputs;
  RequireJSONBody(c);
  if (auto done = ::common::http::DecodeJSON(c.Raw().Body(), inputs); !done) Bad(done.error().message);
  auto made = s.CreateDevice(inputs);
  if (!made) Bad(made.error());
  WriteJSON(c, 200, OJson{{"data", DeviceList(*made)}});
}

}  // namespace

// The type held by the std::any picks the rule; any_cast on a pointer gives null for another type
// instead of throwing. The path is rewritten in place, so the caller must go on with this same
// input. Records of other types pass untouched: a new record that carries a client's path needs
// its own branch here.
std::expected<void, std::string> CheckFiles(const std::filesystem::path& uploadDir, std::any& input) {
  // A link is for a device that fetches the file itself; the hub opens
  // nothing for it, and devices whose library would open it refuse it.
  if (auto* in = std::any_cast<schema::UpgradeFirmwareInput>(&input)) {
    if (schema::IsFileLink(in->filePath)) return {};
    return CheckFilePath(uploadDir, in->filePath, true);
  }
  if (auto* in = std::any_cast<schema::ImportConfigInput>(&input)) {
    if (schema::IsFileLink(in->filePath)) return {};
    return CheckFilePath(uploadDir, in->filePath, true);
  }
  // An export names a file to be written, so it need not exist yet, and links get no exemption.
  if (auto* in = std::any_cast<schema::ExportConfigInput>(&input))
    return CheckFilePath(uploadDir, in->filePath, false);
  return {};
}

// The handlers hold a reference to s, so the Service must outlive the routes registered here.
void RegisterDeviceRoutes(Service& s, api::Route& r) {
  const std::string base = "/dm-api/v1/devices";
  const std::string one = base + "/:deviceId";
  // The feature name is captured by copy, because the handler runs long after op has returned.
  auto op = [&s](std::string feature) {
    return [&s, feature](api::Context& c) { FeatureOperation(s, c, feature); };
  };

  r.POST(base + "/search", [&s](api::Context& c) { SearchDevice(s, c); });
  r.GET(base, [&s](api::Context& c) { GetDevices(s, c); });
  r.POST(base, [&s](api::Context& c) { CreateDevices(s, c); });
  r.GET(one, [&s](api::Context& c) {
    WriteJSON(c, 200, OJson{{"data", schema::PublicJSON(LoadDevice(s, c))}});
  });
  r.PATCH(one, [&s](api::Context& c) {
    auto device = LoadDevice(s, c);
    auto updated = TheSDK(s).UpdateDeviceById(schema::DeviceBase{.deviceId = device.deviceId});
    if (!updated) Bad(updated.error());
    WriteJSON(c, 200, OJson{{"data", schema::PublicJSON(*updated)}});
  });
  // An unknown id ends in LoadDevice. If another request deletes the record after that,
  // DeleteDeviceById still reports success and the client gets 204.
  r.DELETE(one, [&s](api::Context& c) {
    auto device = LoadDevice(s, c);
    if (auto deleted = TheSDK(s).DeleteDeviceById(device.deviceId); !deleted) {
      c.JSON(400, nlohmann::json{{"message", deleted.error()}});
      return;
    }
    c.JSON(204, nlohmann::json());
  });
  // The extra true makes FeatureOperation keep the token in the vault; handlers made by op leave
  // it false.
  r.POST(one + "/login", [&s](api::Context& c) { FeatureOperation(s, c, "login", true); });
  r.GET(one + "/fetch", op("fetchDeviceInfo"));
  RegisterSecretRoutes(s, r);
  RegisterJobRoutes(s, r);
  r.GET(one + "/system/firmware", [&s](api::Context& c) {
    WriteJSON(c, 200, OJson{{"data", {{"firmwareVersion", LoadDevice(s, c).firmwareVersion}}}});
  });
  r.POST(one + "/system/firmware", op("firmwareUpgrade"));
  // Firmware images and configuration files: large bodies, spooled to the
  // service's tmp folder.
  r.AcceptUploads("POST", one + "/system/firmware", s.UploadDir().parent_path());
  r.AcceptUploads("POST", one + "/system/configuration", s.UploadDir().parent_path());
  r.GET(one + "/system/configuration", op("exportConfig"));
  r.POST(one + "/system/configuration", op("importConfig"));
  r.PUT(one + "/system/configuration/info", op("setSystemInfo"));
  // Three dashed spellings are mapped to their feature names. Other text is passed on as it
  // stands, and FeatureOperation answers "invalid action" if no feature has that name.
  r.POST(one + "/system/operation/:action", [&s](api::Context& c) {
    std::string action(c.Param("action"));
    if (action == "exec-cli") action = "execCLI";
    if (action == "factory-default") action = "factoryDefault";
    if (action == "start-locator") action = "startLocator";
    FeatureOperation(s, c, action);
  });
  r.GET(one + "/network/interface", op("getEthInterfaceList"));
  // The routes for a single interface need the path's interfaceId in the input, which op does not
  // add.
  r.GET(one + "/network/interface/:interfaceId",
        [&s](api::Context& c) { InterfaceOperation(s, c, "getEthInterface"); });
  r.PATCH(one + "/network/interface/:interfaceId",
          [&s](api::Context& c) { InterfaceOperation(s, c, "setEthInterface"); });
  r.PUT(one + "/network/vlan", op("setVlanSetting"));
  r.GET(one + "/network/vlan", op("getVlanSetting"));
  r.PUT(one + "/network/rstp", op("setRstpSetting"));
  r.GET(one + "/network/rstp", op("getRstpSetting"));
  r.PUT(one + "/network/loop-protection", op("setLoopProtectionSetting"));
  r.GET(one + "/network/loop-protection", op("getLoopProtectionSetting"));
}

}  // namespace hub::device::manager
