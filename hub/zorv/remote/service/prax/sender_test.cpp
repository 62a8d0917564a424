/*
 * Runs the job sender against a real mosquitto broker and checks the exact text that a subscribed
 * mosquitto_sub prints. The fixture starts the broker, connects, and builds a PraxClient with a
 * fixed clock, so that job ids are known in advance. A test subscribes first, sends through the
 * client and then waits for the subscriber to exit with its output. File tests also look at the
 * staging folder and at what StagedFiles agrees to open. The last two tests leave the fixture out,
 * as they need port 1884 with no broker on it or with one that stops answering.
 */
#include "hub/zorv/remote/service/prax/sender.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "common/testing/tempdir.hpp"
#include "hub/zorv/remote/service/prax/test_support.hpp"

namespace hub::remote::prax {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kId = "6f1c2b3a-4d5e-4f60-8a1b-2c3d4e5f6a7b";
// 2024-01-31T12:00:00Z
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1706702400));

// With `praxPart` false the device has no prax data at all, which the features must refuse in the
// same way as a prax part whose `online` is false.
device::schema::FeatureParams Params(const std::string& id, bool online, bool praxPart = true) {
  device::schema::FeatureParams p;
  p.Device.deviceId = id;
  if (praxPart) p.Device.protocolData.prax = device::schema::DevicePraxModel{.online = online};
  return p;
}

std::string ReadAll(const fs::path& p) { return common::testing::ReadFile(p); }

class SenderTest : public ::testing::Test {
 protected:
  // The broker is a member and its constructor waits for it to run, so it accepts connections by
  // the time Connect is called. Creating the upload folder creates the staging folder too, as
  // upload lies inside it.
  void SetUp() override {
    fs::create_directories(upload());
    connected_ = Connect(ConnectOptions{.address = "127.0.0.1:1884", .clientId = "120000"});
    ASSERT_FALSE(connected_.error) << *connected_.error;
    staged_ = std::make_shared<StagedFiles>(staging());
    // The database and the device manager are null: the paths tested here must get by without
    // them. The fixed clock makes the generated job ids "20240131120000".
    client_ = std::make_unique<PraxClient>(connected_.connection, nullptr, logging::New(), nullptr, staged_,
                                           upload(), [] { return kNow; });
  }
  fs::path upload() const { return dir_.path() / "tmp/devicemgr/upload"; }
  fs::path staging() const { return dir_.path() / "tmp"; }
  // A device waiting for `count` requests on its server topic.
  std::unique_ptr<common::testing::Process> Listen(int count = 1) {
    // The `+` matches whatever device id is in the topic, so a request sent to the wrong device
    // shows up in the output instead of being missed. Call this before sending, since the broker
    // does not replay an ordinary message to a later subscriber.
    auto p = Device("$vyl/devices/+/server", count);
    // mosquitto_sub has subscribed once the broker logs it.
    std::this_thread::sleep_for(300ms);
    return p;
  }
  // The subscriber exits by itself after its `count` messages, so the output is complete once Wait
  // succeeds. If fewer arrive, it gives up after its own 15 seconds.
  static std::string Received(common::testing::Process& device) {
    EXPECT_TRUE(device.Wait(15s)) << device.Output();
    return device.Output();
  }

  // Members are destroyed in reverse order, so the client and the connection go away while the
  // broker is still running. Keep the broker first.
  Broker broker_;
  common::testing::TempDir dir_;
  Connected connected_;
  std::shared_ptr<StagedFiles> staged_;
  std::unique_ptr<PraxClient> client_;
};

TEST_F(SenderTest, RebootOfAnOnlineDeviceSendsTheRequestToItsLowerCaseTopic) {
  auto device = Listen();
  // Only the id passed in is upper case. The expected line below uses kId as it stands, so the
  // test fails if the sender copies the id into the topic unchanged.
  std::string upper = kId;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto out = client_->Reboot(Params(upper, true), {});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->code, 1);
  EXPECT_EQ(out->result, "success");
  EXPECT_EQ(Received(*device),
            std::string("$vyl/devices/") + kId +
                R"(/server {"jobId":"20240131120000","action":"reboot","method":"post","payload":{}})"
                "\n");
}

TEST_F(SenderTest, NoFeatureReachesADeviceThatIsNotOnline) {
  fs::path file = upload() / "img.rom";
  common::testing::WriteFile(file, "image");
  // This subscriber ends after one message. If a refused call below had published anything, that
  // would be the message received, and the final check for "backup" would fail.
  auto device = Listen();
  // First a device with a prax part that is offline, then one with no prax part.
  for (bool praxPart : {true, false}) {
    auto p = Params(kId, false, praxPart);
    std::vector<PraxClient::Output> outs = {
        client_->Reboot(p, {}), client_->UpgradeFirmware(p, {.filePath = file.string()}),
        client_->ImportConfig(p, {{.filePath = file.string()}}), client_->ExportConfig(p, {})};
    for (const auto& out : outs) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error(), "device must be online");
    }
  }
  // The online check has to come before the copy: the image is readable and in the upload folder,
  // so nothing else would have kept it from being staged.
  EXPECT_FALSE(fs::exists(staging() / "img.rom")) << "nothing staged";
  // The first request the device sees is the one sent once it is online.
  ASSERT_TRUE(client_->ExportConfig(Params(kId, true), {}));
  EXPECT_THAT(Received(*device), HasSubstr(R"("action":"backup","method":"post","payload":{}})"));
}

// A configuration file holds a device's settings: it is served only for a
// while after it was staged, not to whoever guesses its name later.
TEST(StagedFilesTest, AStagedFileIsServedForItsLifetimeOnly) {
  common::testing::TempDir dir;
  common::testing::WriteFile(dir.path() / "c.ini", "password=x");
  // A lifetime of 300 ms instead of the default hour lets the 400 ms sleep below run past it.
  StagedFiles staged(dir.path(), 300ms);
  EXPECT_FALSE(staged.Open("/c.ini")) << "not staged";
  staged.Add("c.ini");
  EXPECT_TRUE(staged.Open("/c.ini"));
  std::this_thread::sleep_for(400ms);
  EXPECT_FALSE(staged.Open("/c.ini"));
  staged.Add("c.ini");  // staged again: served again
  EXPECT_TRUE(staged.Open("/c.ini"));
  // Pins the default, as the checks above use a lifetime of their own.
  EXPECT_EQ(StagedFiles::kLifetime, std::chrono::hours(1));
}

TEST_F(SenderTest, LocalFilesAreStagedFromTheUploadFolderAndLinkedUnderTemp) {
  common::testing::WriteFile(upload() / "img.rom", "firmware image");
  common::testing::WriteFile(upload() / "c.ini", "password=x");
  auto device = Listen(2);
  // The new staging folder does not exist yet, so the sender has to create it. That lets the test
  // check the mode of the folder as well as the modes of the files.
  fs::remove_all(staging() / "staged");
  staged_ = std::make_shared<StagedFiles>(staging() / "staged");
  client_ = std::make_unique<PraxClient>(connected_.connection, nullptr, logging::New(), nullptr, staged_,
                                         upload(), [] { return kNow; });
  // With a umask of 0 no permission bit is masked out, so the modes 0755, 0644 and 0600 checked
  // below must be ones the sender sets itself. The old umask is put back before the first
  // assertion, because a failing ASSERT returns from the test at once.
  mode_t umask = ::umask(0);  // what the process allows changes nothing
  auto firmware = client_->UpgradeFirmware(Params(kId, true), {.filePath = (upload() / "img.rom").string()});
  auto config = client_->ImportConfig(Params(kId, true), {{.filePath = (upload() / "c.ini").string()}});
  ::umask(umask);
  ASSERT_TRUE(firmware) << firmware.error();
  ASSERT_TRUE(config) << config.error();
  struct stat dir {};
  ASSERT_EQ(::stat((staging() / "staged").c_str(), &dir), 0);
  EXPECT_EQ(dir.st_mode & 0777, 0755u);
  auto out = Received(*device);
  EXPECT_THAT(out, HasSubstr(R"("action":"firmware","method":"post","payload":{"link":"/temp/img.rom"}})"));
  // The configId and configName expected here come from the sender, as the input gave nothing but
  // a file path.
  EXPECT_THAT(out, HasSubstr(R"("action":"restore","method":"post",)"
                             R"("payload":{"configId":1,"configName":"config","link":"/temp/c.ini"}})"));
  const fs::path dest = staging() / "staged";
  EXPECT_EQ(ReadAll(dest / "img.rom"), "firmware image");
  EXPECT_EQ(ReadAll(dest / "c.ini"), "password=x");
  struct stat st {};
  ASSERT_EQ(::stat((dest / "img.rom").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat((dest / "c.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "a configuration may hold secrets";

  // Devices get only what was staged.
  auto served = staged_->Open("/img.rom");
  ASSERT_TRUE(served) << served.error();
  EXPECT_EQ(served->path, dest / "img.rom");
  // This file lies in the staging folder itself but was never added, so being in the folder is not
  // enough to be served.
  common::testing::WriteFile(dest / "other.txt", "not staged");
  // The other names are the bare root, folders, a path below a folder, a path that climbs out and
  // back to a staged file, and the empty text.
  for (const char* name :
       {"/other.txt", "/", "/devicemgr", "/devicemgr/upload/img.rom", "/../tmp/img.rom", ""})
    EXPECT_FALSE(staged_->Open(name)) << name;
}

// An http(s) address is reduced to the path and query that the device gets as `link`. The path is
// decoded, so "/fw/a%20b.rom" becomes "/fw/a b.rom", while the query keeps its "%20". An empty
// query loses its "?". The last address has an unclosed bracket and does not parse, yet the
// request is still sent, with an empty link.
TEST_F(SenderTest, AddressesAreSentAsTheirPathAndQueryAndNothingIsCopied) {
  struct Case {
    std::string address, link;
  } cases[] = {
      {"https://files.example.com:8443/fw/a.rom?v=2", "/fw/a.rom?v=2"},
      {"https://files.example.com/fw/a.rom", "/fw/a.rom"},
      {"http://h/fw/a%20b.rom?x=%20", "/fw/a b.rom?x=%20"},
      {"http://h/fw/a.rom?", "/fw/a.rom"},
      {"http://[::1/x", ""},
  };
  // One message is expected for each case, so the subscriber exits after the last one.
  auto device = Listen(static_cast<int>(std::size(cases)));
  for (const auto& c : cases) {
    EXPECT_EQ(PraxClient::getPathWithQuery(c.address), c.link) << c.address;
    ASSERT_TRUE(client_->UpgradeFirmware(Params(kId, true), {.filePath = c.address}));
  }
  auto out = Received(*device);
  for (const auto& c : cases) {
    EXPECT_THAT(out, HasSubstr(R"("payload":{"link":")" + c.link + R"("}})")) << c.address;
  }
  // SetUp has already put devicemgr/upload below the staging folder, so the result rests on a.rom
  // being absent.
  EXPECT_TRUE(fs::is_empty(staging()) || !fs::exists(staging() / "a.rom"));
}

// Both file features must refuse paths that do not end up at a regular file in the upload folder,
// whether the path leaves it directly, through ".." or through a link.
TEST_F(SenderTest, OnlyFilesInTheUploadFolderCanBeSent) {
  common::testing::WriteFile(dir_.path() / "secret", "key");
  // The link itself is in the upload folder but its target is not, so comparing the path text
  // alone would let it through.
  fs::create_symlink(dir_.path() / "secret", upload() / "link.rom");
  // In the second case the three ".." steps go from upload to devicemgr, to tmp and to the
  // temporary folder, which holds `secret`. The path starts with the upload folder's name all the
  // same.
  const std::string cases[] = {(dir_.path() / "secret").string(),
                               (upload() / "../../../secret").string(),
                               (upload() / "link.rom").string(),
                               (upload() / "missing.rom").string(),
                               "relative.rom",
                               "/etc/passwd"};
  for (const auto& path : cases) {
    auto firmware = client_->UpgradeFirmware(Params(kId, true), {.filePath = path});
    ASSERT_FALSE(firmware) << path;
    EXPECT_THAT(firmware.error(), StartsWith("failed to read file: ")) << path;
    auto config = client_->ImportConfig(Params(kId, true), {{.filePath = path}});
    ASSERT_FALSE(config) << path;
    EXPECT_THAT(config.error(), StartsWith("failed to read file: ")) << path;
  }
  EXPECT_FALSE(fs::exists(staging() / "secret"));
  EXPECT_FALSE(fs::exists(staging() / "link.rom"));
}

TEST_F(SenderTest, OneJobSendsTheSameRequestToEveryDeviceInOrder) {
  // The ids are deliberately not in sorted order, so a sender that sorted them would fail the
  // comparison.
  const std::string ids[] = {"00000000-0000-4000-8000-000000000003", "00000000-0000-4000-8000-000000000001",
                             "00000000-0000-4000-8000-000000000002"};
  auto device = Listen(3);
  // The payload passed in is not sent on: a reboot request goes out with an empty payload, as the
  // expected lines show.
  ASSERT_TRUE(client_->createJob({ids[0], ids[1], ids[2]}, "reboot", {{"ignored", 1}}));
  auto out = Received(*device);
  std::string expected;
  for (const auto& id : ids) {
    expected += "$vyl/devices/" + id +
                R"(/server {"jobId":"20240131120000","action":"reboot","method":"post","payload":{}})"
                "\n";
  }
  // Comparing the whole output checks the order and also that no device got a second or different
  // request.
  EXPECT_EQ(out, expected);
}

TEST_F(SenderTest, TheDeletionNoticeNamesTheDevice) {
  auto device = Listen();
  // The device has no prax part, so it does not count as online. The notice is sent regardless,
  // unlike the requests of the features.
  device::schema::DeviceBase d{.deviceId = kId, .deviceName = "gw1"};
  // The notice carries the job id given by the caller and not one made from the clock, which would
  // start with 20240131.
  auto request = client_->DeleteDevice(d, "20240101000000");
  EXPECT_EQ(
      Encode(request),
      R"({"jobId":"20240101000000","action":"device","method":"delete","payload":{"enable":true,"name":"gw1"}})");
  EXPECT_THAT(Received(*device), HasSubstr(Encode(request)));
}

TEST_F(SenderTest, TheFeaturesAreRegisteredUnderThePraxLabel) {
  auto m = client_->FeatureMap();
  for (const char* name : {"reboot", "exportConfig", "importConfig", "firmwareUpgrade"}) {
    auto f = m.GetFeatureByName(name);
    ASSERT_TRUE(f) << name;
    ASSERT_TRUE(f->Plugins.contains("prax")) << name;
    EXPECT_TRUE(f->Plugins.at("prax").contains("default")) << name;
  }
  auto reboot = m.GetFeatureByName("reboot");
  // A registered handler takes its input as std::any holding the schema type. The offline error
  // shows that the call reaches the client's own check, and it needs no subscriber.
  auto out =
      reboot->Plugins.at("prax").at("default")(Params(kId, false), std::any(device::schema::RebootInput{}));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "device must be online");
}

// A failed or unfinished publish is the feature's failure, never a success.
TEST(SenderFailure, APublishWithoutBrokerFails) {
  auto connected =
      Connect(ConnectOptions{.address = "127.0.0.1:1884", .clientId = "x", .connectTimeout = 2s});
  // A failed Connect reports an error and still returns a connection object, so the client can be
  // built and its publishes have to report the failure themselves.
  ASSERT_TRUE(connected.error);
  ASSERT_TRUE(connected.connection);
  common::testing::TempDir dir;
  PraxClient client(connected.connection, nullptr, logging::New(), nullptr,
                    std::make_shared<StagedFiles>(dir.path()), dir.path());
  // The clock is left out here, so the client falls back to its default one.
  for (auto out : {client.ExportConfig(Params(kId, true), {}), client.Reboot(Params(kId, true), {})}) {
    ASSERT_FALSE(out);
    EXPECT_FALSE(out.error().empty());
  }
}

// A broker that takes the connection and then never completes a QoS 2 exchange.
TEST(SenderFailure, AnUnfinishedQoS2ExchangeEndsInBoundedTime) {
  // The test plays the broker itself on the port that the other tests give to mosquitto, so the
  // two cannot run at the same time in one network namespace.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(1884);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  // Serves a single connection: it accepts the session and then reads without answering, so a QoS
  // 2 publish never gets its acknowledgement.
  std::jthread silent([listener] {
    int fd = ::accept(listener, nullptr, nullptr);
    char buf[512];
    (void)::read(fd, buf, sizeof buf);  // CONNECT
    const unsigned char connack[] = {0x20, 0x02, 0x00, 0x00};
    (void)::write(fd, connack, sizeof connack);
    // The loop ends when the client closes the connection. The thread has to finish by itself,
    // because the jthread destructor joins it at the end of the test.
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    ::close(fd);
  });
  {
    // The publish time-out of 700 ms is the limit that the error text below must name.
    auto connected =
        Connect(ConnectOptions{.address = "127.0.0.1:1884", .clientId = "x", .publishTimeout = 700ms});
    ASSERT_FALSE(connected.error) << *connected.error;
    common::testing::TempDir dir;
    PraxClient client(connected.connection, nullptr, logging::New(), nullptr,
                      std::make_shared<StagedFiles>(dir.path()), dir.path());
    // Drops the test's own reference, so the connection lives on through the client and closes
    // when the client is destroyed at the end of the block.
    connected.connection.reset();
    auto started = std::chrono::steady_clock::now();
    auto out = client.Reboot(Params(kId, true), {});
    ASSERT_FALSE(out);
    EXPECT_THAT(out.error(), HasSubstr("not completed within 700 ms"));
    // The bound is well above 700 ms to leave room for a slow machine, but a publish that waited
    // forever would not pass.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  }  // the client disconnects, which ends the silent broker's connection
  ::shutdown(listener, SHUT_RDWR);
  ::close(listener);
}

}  // namespace
}  // namespace hub::remote::prax
