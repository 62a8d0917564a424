/*
 * Runs RegisterDevice against device records held in memory, a temporary folder and a clock that
 * stands still, so the time window can be tested to the second. One made-up key rule serves both
 * sides: the code under test gets it through Registration, and the tests use it to encipher the
 * passports they send. Each test has a fixture of its own and so starts without records. The tests
 * check the answer together with what is left in the records and in the folder.
 */
#include "hub/zorv/remote/service/prax/registration.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "common/testing/tempdir.hpp"
#include "hub/zorv/device/manager/manager.hpp"
#include "hub/zorv/device/sdk/schema/uuid.hpp"

namespace hub::remote::prax {
namespace {

namespace schema = device::schema;
using namespace std::chrono_literals;

// The device records as the device manager keeps them, in memory.
class Records final : public device::manager::DeviceManager {
 public:
  // Returns copies of what it stores. A change the caller makes to a returned record, such as
  // adding the prax part, shows up here only after UpdateDeviceData.
  std::expected<std::vector<schema::DeviceBase>, std::string> CreateDevice(
      const std::vector<schema::CreateDeviceInput>& inputs) override {
    std::lock_guard lock(mutex_);
    std::vector<schema::DeviceBase> made;
    for (const auto& in : inputs) {
      schema::DeviceBase d{.deviceId = schema::NewUUID(),
                           .serialNumber = in.serialNumber,
                           .mac = in.mac,
                           .modelName = in.modelName,
                           .firmwareVersion = in.firmwareVersion,
                           .location = in.location.value_or("")};
      d.protocol.items = in.protocol;
      devices_[d.deviceId] = d;
      made.push_back(d);
    }
    return made;
  }
  std::expected<void, std::string> DeleteDevices(const std::vector<std::string>&) override { return {}; }
  // Hands out a copy made under the lock, so the caller can change it without touching the stored
  // record.
  std::optional<schema::DeviceBase> GetDeviceById(const std::string& id) override {
    std::lock_guard lock(mutex_);
    auto it = devices_.find(id);
    if (it == devices_.end()) return std::nullopt;
    return it->second;
  }
  // As the device table filters: the MAC text contained, any case.
  std::vector<schema::DeviceBase> GetDevices(const schema::GetDeviceListInput& in) override {
    std::lock_guard lock(mutex_);
    std::vector<schema::DeviceBase> out;
    for (const auto& [id, d] : devices_) {
      // Only the MAC of the input is used. An empty one would match each record, since find gives
      // 0 for an empty text.
      if (d.mac.find(in.MAC) != std::string::npos) out.push_back(d);
    }
    return out;
  }
  void SetFeatureMap(const device::feature::Map&) override {}
  std::expected<void, std::string> UpdateDeviceData(const std::string& id, const schema::DeviceBase& d) override {
    std::lock_guard lock(mutex_);
    // Replaces the whole record, or adds it if the id is new; no fields are merged.
    devices_[id] = d;
    ++saves_;
    return {};
  }
  void UpdateDeviceSecret(const std::string&, const schema::DeviceSecrets&) override {}

  // Plants a record as if it had been there before the test, without counting a save.
  void Put(schema::DeviceBase d) {
    std::lock_guard lock(mutex_);
    devices_[d.deviceId] = std::move(d);
  }
  std::vector<schema::DeviceBase> All() {
    std::lock_guard lock(mutex_);
    std::vector<schema::DeviceBase> out;
    for (const auto& [id, d] : devices_) out.push_back(d);
    return out;
  }
  // Lets a test show that a call saved nothing, which comparing records would miss if the same
  // data were written again.
  int Saves() {
    std::lock_guard lock(mutex_);
    return saves_;
  }

 private:
  // Guards the map and the counter together, since one test registers from eight threads.
  std::mutex mutex_;
  std::map<std::string, schema::DeviceBase> devices_;
  int saves_ = 0;
};

// A rule for the tests only (the devices' own rule is not known here): the
// MAC text's first 12 bytes and the time stamp's 4 low bytes; none for a
// MAC text shorter than 12.
std::optional<std::array<std::uint8_t, 16>> FixtureKey(std::int64_t timestamp, std::string_view mac) {
  // For "0a:1b:2c:3d:4e:5f" the 12 bytes are "0a:1b:2c:3d:". MACs that differ only after them
  // share a key at the same time stamp, and only the enciphered text tells their passports apart.
  if (mac.size() < 12) return std::nullopt;
  std::array<std::uint8_t, 16> key{};
  for (int i = 0; i < 12; ++i) key[i] = static_cast<std::uint8_t>(mac[i]);
  // Low byte first: i = 0 puts bits 0 to 7 into key[12], i = 3 puts bits 24 to 31 into key[15]. A
  // time stamp one millisecond later therefore already gives another key.
  for (int i = 0; i < 4; ++i) key[12 + i] = static_cast<std::uint8_t>(timestamp >> (8 * i));
  return key;
}

// What a genuine device sends: its MAC text under AES-128-ECB with PKCS#7
// padding, in Base64.
std::string Passport(std::int64_t timestamp, const std::string& mac, const std::string& plain) {
  // The key comes from `mac`, while `plain` is what gets enciphered. Passing two different texts
  // makes a well-formed passport that names another device.
  auto key = FixtureKey(timestamp, mac);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Padding adds 1 to 16 bytes, so 32 spare bytes are enough: the 17 characters of kMac become 32
  // bytes.
  std::vector<unsigned char> out(plain.size() + 32);
  int n = 0, m = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key->data(), nullptr);
  EVP_EncryptUpdate(ctx, out.data(), &n, reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  // The padded last block goes behind the n bytes already written; the full length is n + m.
  EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a
  // closing NUL: 32 bytes need 4 * 11 + 1 = 45.
  std::string b64(4 * ((n + m + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), out.data(), n + m);
  // The returned length leaves out the NUL, so 44 of those 45 characters stay.
  b64.resize(static_cast<std::size_t>(len));
  return b64;
}

constexpr std::int64_t kNow = 1'800'000'000;  // seconds
// Lower case and with colons, so the stored form differs from the sent one and a missed
// normalisation would show.
constexpr const char* kMac = "0a:1b:2c:3d:4e:5f";

class RegistrationTest : public ::testing::Test {
 protected:
  // Refers to records_ and dir_ of the fixture, so several calls in one test work on the same
  // records and files.
  Registration Reg() {
    return Registration{.dm = records_,
                        .dir = dir_.path(),
                        .passportKey = FixtureKey,
                        .now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kNow)); }};
  }
  // The passport is made for the given time stamp and MAC. Changing either field afterwards makes
  // it invalid, so a test that wants another value passes it in here.
  static RegisterDeviceByPraxInput Input(std::int64_t timestampMs = kNow * 1000, std::string mac = kMac) {
    RegisterDeviceByPraxInput in{.serialNumber = "sn1",
                                 .mac = mac,
                                 .modelName = "halven-x1",
                                 .hostname = "gw1",
                                 .location = "hall 2",
                                 .firmwareVersion = "v1.2 build 7",
                                 .timestamp = timestampMs};
    in.passport = Passport(timestampMs, mac, mac);
    return in;
  }
  std::string PskFile() { return common::testing::ReadFile(dir_.path() / "psk.txt"); }

  Records records_;
  common::testing::TempDir dir_;
};

TEST_F(RegistrationTest, ANewDeviceGetsARecordAKeyAndItsLine) {
  auto out = RegisterDevice(Reg(), Input());
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(out->initial);
  // The key cannot be known beforehand, so only its form is checked: 64 lower-case hex digits.
  EXPECT_TRUE(std::regex_match(out->psk, std::regex("[0-9a-f]{64}"))) << out->psk;
  auto all = records_.All();
  ASSERT_EQ(all.size(), 1u);
  const auto& d = all[0];
  EXPECT_EQ(d.deviceId, out->deviceId);
  EXPECT_EQ(d.mac, "0A1B2C3D4E5F");
  EXPECT_EQ(d.serialNumber, "sn1");
  EXPECT_EQ(d.modelName, "halven-x1");
  // From "v1.2 build 7" the padding keeps the version, writes a capital V, fills the third number
  // with 0 and drops the rest.
  EXPECT_EQ(d.firmwareVersion, "V1.2.0");
  EXPECT_EQ(d.location, "hall 2");
  EXPECT_EQ(d.protocol.items, std::vector<std::string>{"prax"});
  // ASSERT rather than EXPECT, because the next lines dereference the part.
  ASSERT_TRUE(d.protocolData.prax);
  EXPECT_EQ(d.protocolData.prax->hostname, "gw1");
  EXPECT_EQ(d.protocolData.prax->product, "HALVEN");
  EXPECT_EQ(d.protocolData.prax->psk, out->psk);
  EXPECT_FALSE(d.protocolData.prax->online);
  EXPECT_FALSE(d.protocolData.local || d.protocolData.lwm2m || d.protocolData.sparkplugb);

  EXPECT_EQ(PskFile(), out->deviceId + ":" + out->psk + "\n");
  struct stat st{};
  ASSERT_EQ(::stat((dir_.path() / "psk.txt").c_str(), &st), 0);
  // The mask keeps the nine permission bits and leaves out the file type, which st_mode also
  // holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(common::testing::ReadFile(dir_.path() / "device.json"), R"({"psk": true})");
}

TEST_F(RegistrationTest, RequestsThatDoNotPass) {
  struct Case {
    const char* name;
    std::function<void(RegisterDeviceByPraxInput&)> change;
    const char* error;
  };
  // Each change starts from an input that would pass and spoils one property, so the error text
  // tells which check refused it.
  const Case cases[] = {
      {"no serial number", [](auto& in) { in.serialNumber.clear(); }, "missing required field"},
      {"no MAC", [](auto& in) { in.mac.clear(); }, "missing required field"},
      {"no model name", [](auto& in) { in.modelName.clear(); }, "missing required field"},
      {"181 s old", [](auto& in) { in = Input((kNow - 181) * 1000); }, "exceeded time limit"},
      {"empty passport", [](auto& in) { in.passport.clear(); }, "unsupported device"},
      {"not Base64", [](auto& in) { in.passport = "%%%%"; }, "unsupported device"},
      {"not whole blocks", [](auto& in) { in.passport = "QUJD"; }, "unsupported device"},
      {"another MAC enciphered",
       [](auto& in) { in.passport = Passport(in.timestamp, in.mac, "0a:1b:2c:3d:4e:60"); }, "unsupported device"},
      {"another time stamp's key",
       [](auto& in) { in.passport = Passport(in.timestamp + 1, in.mac, in.mac); }, "unsupported device"},
      {"a MAC too short for the rule", [](auto& in) { in = Input(kNow * 1000, "0a1b2c"); }, "unsupported device"},
  };
  for (const auto& c : cases) {
    auto in = Input();
    c.change(in);
    auto out = RegisterDevice(Reg(), in);
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error(), c.error) << c.name;
  }
  // Looked at once after the loop: no refusal, at whichever check, may leave a record or a key
  // file.
  EXPECT_TRUE(records_.All().empty());
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "psk.txt"));

  // Without the devices' rule nothing passes.
  auto reg = Reg();
  // Makes the std::function empty. PassportHolds tests for that before calling it, since calling
  // an empty one would throw.
  reg.passportKey = nullptr;
  EXPECT_EQ(RegisterDevice(reg, Input()).error(), "unsupported device");
}

TEST_F(RegistrationTest, TheTimeWindowLooksBackOnly) {
  for (auto [seconds, passes] : {std::pair{-179, true}, {-180, true}, {-181, false}, {600, true}}) {
    // The extra 999 ms are cut off by the division by 1000 in RegisterDevice. At -180 the age is
    // exactly 180 s and passes; at -181 it is 181 s and is refused; at 600 it is -600 s, below the
    // limit.
    auto out = RegisterDevice(Reg(), Input((kNow + seconds) * 1000 + 999));
    EXPECT_EQ(out.has_value(), passes) << seconds << ": " << (out ? "" : out.error());
  }
}

TEST_F(RegistrationTest, TheProductFollowsTheModelNamesFirstPart) {
  for (auto [model, product] : {std::pair{"halven-x1", "HALVEN"}, {"HALVEN", "HALVEN"}, {"x-halven", "ROUTER"},
                                {"halvenx-1", "ROUTER"}, {"-halven", "ROUTER"}}) {
    // The MAC ends in the number of records so far plus 10, so the rounds use 10, 11, 12 and so
    // on. With one MAC for all, the second round would find the first device and its stored
    // product.
    auto in = Input(kNow * 1000, std::string("0a:1b:2c:3d:4e:") + std::to_string(records_.All().size() + 10));
    in.modelName = model;
    auto out = RegisterDevice(Reg(), in);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(records_.GetDeviceById(out->deviceId)->protocolData.prax->product, product) << model;
  }
}

TEST_F(RegistrationTest, ASecondRegistrationAnswersTheStoredKeyAndChangesNothing) {
  auto first = RegisterDevice(Reg(), Input());
  ASSERT_TRUE(first) << first.error();
  auto record = records_.GetDeviceById(first->deviceId);
  // One save so far, from adding the prax part; creating the record is not counted.
  int saves = records_.Saves();
  std::string file = PskFile();

  auto in = Input();
  // The MAC is left alone, and that is what makes this the same device despite the other changes.
  in.hostname = "renamed";
  in.serialNumber = "other";
  auto second = RegisterDevice(Reg(), in);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->deviceId, first->deviceId);
  EXPECT_EQ(second->psk, first->psk);
  EXPECT_EQ(records_.Saves(), saves);
  EXPECT_EQ(records_.GetDeviceById(first->deviceId), record);
  EXPECT_EQ(PskFile(), file);
}

TEST_F(RegistrationTest, AKnownDeviceWithoutAPraxPartKeepsItsOtherProtocols) {
  // The MAC is in its stored form, because the look-up compares normalised text. The serial number
  // differs in case from the request's and plays no part in finding the device.
  schema::DeviceBase known{.deviceId = schema::NewUUID(), .serialNumber = "SN1", .mac = "0A1B2C3D4E5F"};
  known.protocol.items = {"local"};
  known.protocolData.local = schema::DeviceLocalModel{};
  records_.Put(known);
  auto out = RegisterDevice(Reg(), Input());
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->deviceId, known.deviceId);
  auto d = records_.GetDeviceById(known.deviceId);
  // The order counts in this comparison: prax comes after what was there.
  EXPECT_EQ(d->protocol.items, (std::vector<std::string>{"local", "prax"}));
  EXPECT_TRUE(d->protocolData.local);
  ASSERT_TRUE(d->protocolData.prax);
  EXPECT_EQ(d->protocolData.prax->psk, out->psk);
  EXPECT_EQ(records_.All().size(), 1u);
}

TEST_F(RegistrationTest, RegistrationsOfOneDeviceAtOnceGiveOneRecordAndOneLine) {
  // Sized before the threads start, so no element moves while a thread writes to its own.
  std::vector<std::expected<RegisterDeviceByPraxOutput, std::string>> outs(8);
  {
    // A jthread joins in its destructor, so the end of this block waits for all eight, and the
    // results can then be read without a lock.
    std::vector<std::jthread> threads;
    for (auto& out : outs) threads.emplace_back([&] { out = RegisterDevice(Reg(), Input()); });
  }
  for (const auto& out : outs) {
    ASSERT_TRUE(out) << out.error();
    // Whichever thread comes first creates the device; the others must answer with its key, not
    // with one they drew themselves.
    EXPECT_EQ(out->psk, outs[0]->psk);
    EXPECT_EQ(out->deviceId, outs[0]->deviceId);
  }
  EXPECT_EQ(records_.All().size(), 1u);
  // Comparing the whole file with one line rules out a second line as well as a garbled one.
  EXPECT_EQ(PskFile(), outs[0]->deviceId + ":" + outs[0]->psk + "\n");
}

}  // namespace
}  // namespace hub::remote::prax
