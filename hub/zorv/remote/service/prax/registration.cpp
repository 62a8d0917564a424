/*
 * Admits a prax device in a fixed order: required fields, age of the request, passport, and then,
 * under a process-wide lock, its record and key. A request refused by the first three leaves no
 * record and no file behind. The MAC decides whether the device is known; one that already has a
 * prax part is answered with its stored key instead of a new one. The file step comes last and
 * rewrites device.json before it looks at psk.txt. Failures come back as text in the expected.
 */
#include "hub/zorv/remote/service/prax/registration.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "hub/zorv/device/manager/manager.hpp"
#include "hub/zorv/device/sdk/schema/record_lock.hpp"

// After the device headers: these open namespace hub::common, which would
// hide ::common from the headers above.
#include "hub/pkg/common/decrypt.hpp"
#include "hub/pkg/common/psk.hpp"
#include "hub/pkg/common/version.hpp"

namespace hub::remote::prax {

namespace fs = std::filesystem;
namespace schema = device::schema;

namespace {

// The limit itself still passes: a request 180 seconds old is taken, one of 181 is refused.
constexpr std::int64_t kTimeWindowSeconds = 180;

// Registrations one at a time: a device asking twice at once gets one
// record, one key and one psk.txt line.
std::mutex registrationMutex;

// The lambda takes unsigned char because std::toupper is undefined for negative values, which a
// plain char above 0x7F may be.
std::string Upper(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
  return out;
}

// Without a dash, find gives npos and substr takes the whole name. So "halven-x1" and "HALVEN"
// both give "HALVEN", while "-halven" has an empty first part and gives "ROUTER".
std::string Product(std::string_view modelName) {
  return Upper(modelName.substr(0, modelName.find('-'))) == "HALVEN" ? "HALVEN" : "ROUTER";
}

// Gives the spelling that is stored and looked up: "0a:1b:2c:3d:4e:5f" becomes "0A1B2C3D4E5F".
// Colons are the only characters dropped.
std::string NormalisedMAC(std::string_view mac) {
  std::string out;
  for (char c : Upper(mac)) {
    if (c != ':') out.push_back(c);
  }
  return out;
}

// The passport must decrypt to exactly the MAC text of the request, with its own case and colons,
// so the input has to come here before the MAC is normalised. The key rule gets the time stamp in
// milliseconds, as sent. An unset rule, an empty passport, no key or a failed decryption count as
// not holding.
bool PassportHolds(const Registration& r, const RegisterDeviceByPraxInput& in) {
  if (!r.passportKey || in.passport.empty()) return false;
  auto key = r.passportKey(in.timestamp, in.mac);
  if (!key) return false;
  auto plain = common::DecryptData(*key, in.passport);
  return plain && std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()) == in.mac;
}

// The record whose MAC is `mac`, if the device manager has one; a failing
// look-up counts as none.
std::optional<schema::DeviceBase> FindByMAC(device::manager::DeviceManager& dm, const std::string& mac) {
  try {
    for (auto& d : dm.GetDevices(schema::GetDeviceListInput{.MAC = mac, .ProtocolData = "prax"})) {
      // The list may hold near matches, so the MAC is compared whole; the record is then fetched
      // by its id.
      if (d.mac == mac) return dm.GetDeviceById(d.deviceId);
    }
  } catch (...) {
  }
  return std::nullopt;
}

// Reads errno, so it has to run before another call, such as close, can overwrite it.
std::string FileError(const char* what, const fs::path& file) {
  return fmt::format("{} {}: {}", what, file.string(), std::strerror(errno));
}

}  // namespace

std::expected<RegisterDeviceByPraxOutput, std::string> RegisterDevice(const Registration& r,
                                                                      const RegisterDeviceByPraxInput& in) {
  if (in.serialNumber.empty() || in.mac.empty() || in.modelName.empty())
    return std::unexpected("missing required field");
  const std::string product = Product(in.modelName);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(r.now().time_since_epoch()).count();
  // A time stamp ahead of the hub's clock passes: only replays are refused.
  if (now - in.timestamp / 1000 > kTimeWindowSeconds) return std::unexpected("exceeded time limit");
  const std::string firmwareVersion = common::VersionPadding(in.firmwareVersion);
  if (!PassportHolds(r, in)) return std::unexpected("unsupported device");

  const std::string mac = NormalisedMAC(in.mac);
  // Held to the end of the function, file step included, so that look-up, creation and append do
  // not interleave with another registration.
  std::lock_guard serialised(registrationMutex);
  schema::DevicePraxModel part{.hostname = in.hostname, .product = product};
  try {
    // Drawn before it is known to be needed; if the device already has a key, this one is
    // discarded.
    part.psk = common::CreatePSK();
  } catch (const std::exception& e) {
    return std::unexpected(e.what());
  }
  part.createdAt = part.updatedAt = std::chrono::system_clock::now();

  std::string deviceId;
  std::string psk;
  if (auto found = FindByMAC(r.dm, mac)) {
    deviceId = found->deviceId;
    auto lock = schema::LockDeviceRecord(deviceId);
    // Read again under the record's lock: another writer may have saved it.
    auto current = r.dm.GetDeviceById(deviceId).value_or(*found);
    // The stored key wins and nothing is saved: a new host name or serial number in the request is
    // ignored.
    if (current.protocolData.prax) {
      psk = current.protocolData.prax->psk;
    } else {
      // Appended, so the protocols the device already had stay listed.
      current.protocol.items.push_back("prax");
      current.protocolData.prax = part;
      if (auto saved = r.dm.UpdateDeviceData(deviceId, current); !saved) return std::unexpected(saved.error());
      psk = part.psk;
    }
  } else {
    auto made = r.dm.CreateDevice({schema::CreateDeviceInput{.location = in.location,
                                                             .serialNumber = in.serialNumber,
                                                             .mac = mac,
                                                             .modelName = in.modelName,
                                                             .firmwareVersion = firmwareVersion,
                                                             .protocol = {"prax"}}});
    if (!made) return std::unexpected(made.error());
    // front() on an empty vector is undefined, so success without a record becomes an error first.
    if (made->empty()) return std::unexpected("the device record was not created");
    schema::DeviceBase record = std::move(made->front());
    deviceId = record.deviceId;
    auto lock = schema::LockDeviceRecord(deviceId);
    record.protocolData.prax = part;
    if (auto saved = r.dm.UpdateDeviceData(deviceId, record); !saved) return std::unexpected(saved.error());
    psk = part.psk;
  }
  // Runs for a known device too. If it fails, the record is already saved; a repeated request that
  // finds it takes the stored key and tries the line again.
  if (auto added = addDevicePsk(r.dir, psk, deviceId); !added) return std::unexpected(added.error());
  return RegisterDeviceByPraxOutput{.deviceId = deviceId, .initial = true, .psk = psk};
}

std::expected<void, std::string> addDevicePsk(const fs::path& dir, const std::string& psk,
                                              const std::string& deviceId) {
  if (auto touched = touchPskFile(dir); !touched) return touched;
  const fs::path file = dir / "psk.txt";
  // It holds keys: owner only, and never through a link someone planted.
  int fd = ::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(FileError("open", file));
  // Builds the message before close, which may change errno.
  auto fail = [&](const char* what) {
    auto error = FileError(what, file);
    ::close(fd);
    return std::unexpected(error);
  };
  // open applies its mode only to a file it creates, so a psk.txt that was there before gets its
  // mode here.
  if (::fchmod(fd, 0600) != 0) return fail("chmod");
  std::string content;
  char buffer[8192];
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("read");
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
  // The id is searched for anywhere in the text. A listed device keeps its line, even if the key
  // passed in differs.
  if (content.find(deviceId) == std::string::npos) {
    std::string line = deviceId + ":" + psk + "\n";
    // write may take only part of the line: if 60 of 102 bytes went out, the next round sends the
    // other 42.
    for (std::string_view rest = line; !rest.empty();) {
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail("write");
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Some file systems report a failed write only at close, so its result counts as well.
  if (::close(fd) != 0) return std::unexpected(FileError("close", file));
  return {};
}

std::expected<void, std::string> touchPskFile(const fs::path& dir) {
  const fs::path file = dir / "device.json";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return std::unexpected(FileError("open", file));
  constexpr std::string_view kContent = R"({"psk": true})";
  ssize_t n = ::write(fd, kContent.data(), kContent.size());
  // A short write sets no errno, so it gets a message of its own.
  if (n != static_cast<ssize_t>(kContent.size())) {
    auto error = n < 0 ? FileError("write", file) : "write " + file.string() + ": short write";
    ::close(fd);
    return std::unexpected(error);
  }
  if (::close(fd) != 0) return std::unexpected(FileError("close", file));
  return {};
}

}  // namespace hub::remote::prax
