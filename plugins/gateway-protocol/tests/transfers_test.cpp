// Transfers against stand-in gateways.
#include "plugins/gateway-protocol/transfers.hpp"

#include "common/testing/tempdir.hpp"
#include "plugins/gateway-protocol/codes.hpp"
#include "plugins/gateway-protocol/login.hpp"
#include "plugins/gateway-protocol/tests/lab.hpp"

namespace plugins::gateway {
namespace {

// These tests run the dsc_ transfer calls (export, import, firmware upgrade, console download)
// against a simulated gateway and check both the returned code and what the gateway received. A
// test describes its gateway, starts it, attaches a session, logs in, and only then transfers;
// Begin does all of that for the plain cases. The session handle outlives a simulator, so two
// tests swap the simulator under it and log in again for each case.
class GatewayTransfers : public GatewayLab {
 protected:
  // Returns void because the ASSERT macros can only be used in functions that do. The image byte
  // at i is i * 7 cut to eight bits, so byte 37 is 259 - 256 = 3, which lets a test recompute the
  // expected content. An image of 0 leaves config_image empty, for tests that only send.
  void Begin(std::size_t image, std::size_t stop_after = SIZE_MAX) {
    auto g = Gateway("10.77.0.10", 1);
    g.password = "pw";
    for (std::size_t i = 0; i < image; ++i) g.config_image.push_back(static_cast<std::uint8_t>(i * 7));
    g.stop_after = stop_after;
    Start({g});
    dsc_device d;
    d.apid = g.apid;
    std::memcpy(d.mac, g.mac.data(), 6);
    d.address = Ip("10.77.0.10");
    d.flags = kFlagDirected;
    ASSERT_EQ(dsc_Attach(&d, &session), kOk);
    ASSERT_EQ(dsc_SetTimeout(session, 200, 2), kOk);
    ASSERT_EQ(dsc_Login(session, "pw"), kOk);
  }
  int session = -1;
};

TEST_F(GatewayTransfers, ExportKeepsWhatFitsAndDrainsTheRest) {
  Begin(3000);
  // One byte more than the room passed below; the 0xaa at index 100 shows a write past the
  // caller's limit.
  std::vector<std::uint8_t> buffer(101, 0xaa);
  std::uint32_t total = 0;
  EXPECT_EQ(dsc_ExportConfig(session, buffer.data(), 100, &total), kOk);
  // The total is the gateway's full size, not the 100 bytes copied, so a caller can tell that its
  // buffer was too small.
  EXPECT_EQ(total, 3000u);
  for (std::size_t i = 0; i < 100; ++i) ASSERT_EQ(buffer[i], static_cast<std::uint8_t>(i * 7)) << i;
  EXPECT_EQ(buffer[100], 0xaa);
  // The connection holds nothing of the old image: the next export starts clean.
  std::vector<std::uint8_t> whole(4000);
  EXPECT_EQ(dsc_ExportConfig(session, whole.data(), 4000, &total), kOk);
  EXPECT_EQ(total, 3000u);
  // The last byte is 20993 modulo 256, which is 1; leftover bytes of the first export would shift
  // it.
  EXPECT_EQ(whole[2999], static_cast<std::uint8_t>(2999 * 7));
}

TEST_F(GatewayTransfers, ExportArgumentsAndAStoppedStream) {
  // The gateway has 3000 bytes but stops after 1000, so the export below has to end by time-out.
  Begin(3000, 1000);
  std::vector<std::uint8_t> buffer(5000);
  std::uint32_t total = 0;
  EXPECT_EQ(dsc_ExportConfig(session, nullptr, 10, &total), kBadArgument);
  EXPECT_EQ(dsc_ExportConfig(session, buffer.data(), 0, &total), kBadArgument);
  EXPECT_EQ(dsc_ExportConfig(session, buffer.data(), 5000, &total), kTimeout);
  // The total comes from the announcement, so it is set even though the data never completed.
  EXPECT_EQ(total, 3000u);
  ASSERT_EQ(dsc_Logout(session), kOk);
  EXPECT_EQ(dsc_ExportConfig(session, buffer.data(), 10, &total), kNotLoggedIn);
}

// Announcements a hostile device may make: a huge size with nothing behind
// it ends after the stall limit with the caller's area untouched past its
// room, a size of zero is an empty image, a short announcement no size.
TEST_F(GatewayTransfers, ExportAnnouncementsFromAHostileDevice) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> reply;
    int result;
    std::uint32_t total;
  };
  // Each reply is a command byte, a 1, a two-byte big-endian length and then the announced size.
  // The last two rows expect total to keep the 7 it is preset to: a reply that is refused must not
  // write it.
  const Case cases[] = {
      {"4 GiB announced, nothing sent", {3, 1, 0, 4, 0xff, 0xff, 0xff, 0xff}, kTimeout, 0xffffffffu},
      {"zero announced", {3, 1, 0, 4, 0, 0, 0, 0}, kOk, 0},
      {"short announcement", {3, 1, 0, 2, 0, 1}, kUnexpectedReply, 7},
      {"length field beyond the size", {3, 1, 0, 9, 0, 0, 0, 1}, kFailed, 7},
  };
  auto g = Gateway("10.77.0.10", 1);
  g.password = "pw";
  Start({g});
  dsc_device d;
  d.apid = g.apid;
  std::memcpy(d.mac, g.mac.data(), 6);
  d.address = Ip("10.77.0.10");
  d.flags = kFlagDirected;
  ASSERT_EQ(dsc_Attach(&d, &session), kOk);
  ASSERT_EQ(dsc_SetTimeout(session, 100, 2), kOk);
  for (const auto& c : cases) {
    // The old simulator has to go first: a plain assignment would build the new one on the same
    // lab and address while the old one still existed.
    sim.reset();
    // A fresh copy per case, so the reply set for command 3 never carries over.
    auto h = g;
    h.tcp_reply[3] = c.reply;
    sim = std::make_unique<plugins::testing::GatewaySimulator>(lab, std::vector{h});
    ASSERT_EQ(dsc_Login(session, "pw"), kOk) << c.what;
    std::vector<std::uint8_t> buffer(65, 0xaa);
    std::uint32_t total = 7;
    EXPECT_EQ(dsc_ExportConfig(session, buffer.data(), 64, &total), c.result) << c.what;
    EXPECT_EQ(total, c.total) << c.what;
    EXPECT_EQ(buffer[64], 0xaa) << c.what;
    dsc_Logout(session);
  }
}

// A "*FRM" image with two parts of the given types and lengths.
std::string WriteImage(const common::testing::TempDir& dir, std::uint16_t type_a, std::uint32_t length_a,
                       std::uint16_t type_b, std::uint32_t length_b, const char* magic = "*FRM",
                       std::uint32_t extra_offset = 0) {
  // Layout: magic at 0, part entries at 64 and 80, data from 96. Lengths of 1000 and 500 give 1596
  // bytes, with the second part at 1096.
  std::vector<std::uint8_t> image(96 + length_a + length_b);
  std::memcpy(image.data(), magic, 4);
  // An entry holds the type at +0, the offset at +4 and the length at +8, the last two in host
  // byte order. Only the low byte of the type is stored, enough for the types used here.
  auto put = [&](std::size_t at, std::uint16_t type, std::uint32_t offset, std::uint32_t length) {
    image[at] = static_cast<std::uint8_t>(type);
    std::memcpy(&image[at + 4], &offset, 4);
    std::memcpy(&image[at + 8], &length, 4);
  };
  put(64, type_a, 96, length_a);
  // extra_offset moves the second entry without growing the file. With two parts of 10 and an
  // extra 5, the part spans 111 to 121 in a file of 116 bytes.
  put(80, type_b, 96 + length_a + extra_offset, length_b);
  for (std::size_t i = 96; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 13);
  // The name is fixed, so a further call with the same directory replaces the previous image.
  auto file = dir / "image.frm";
  common::testing::WriteFile(file, std::string(image.begin(), image.end()));
  return file.string();
}

TEST_F(GatewayTransfers, FirmwarePartsGoWithTheirCommands) {
  Begin(0);
  common::testing::TempDir dir;
  ASSERT_EQ(dsc_SetUpgradeTimeout(session, 30000), kOk);
  EXPECT_EQ(dsc_UpgradeFirmware(session, WriteImage(dir, 1, 1000, 3, 500).c_str()), kOk);
  auto files = sim->files();
  ASSERT_EQ(files.size(), 2u);
  // Part type 1 travels as command 5 and type 3 as command 8, in table order.
  EXPECT_EQ(files[0].first, 5);
  EXPECT_EQ(files[0].second.size(), 1000u);
  // Content bytes depend on their file offset, so this proves the right slice was sent: 96 * 13 =
  // 1248 gives 224, and 1096 * 13 below gives 168.
  EXPECT_EQ(files[0].second[0], static_cast<std::uint8_t>(96 * 13));
  EXPECT_EQ(files[1].first, 8);
  EXPECT_EQ(files[1].second.size(), 500u);
  EXPECT_EQ(files[1].second[0], static_cast<std::uint8_t>(1096 * 13));
  // The bulk headers: [command, 1, 0, 4, count big-endian].
  std::vector<std::vector<std::uint8_t>> headers;
  for (const auto& r : sim->requests()) {
    if (r.tcp && (r.bytes[0] == 5 || r.bytes[0] == 8)) headers.push_back(r.bytes);
  }
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers[0], (std::vector<std::uint8_t>{5, 1, 0, 4, 0, 0, 0x03, 0xe8}));
  EXPECT_EQ(headers[1], (std::vector<std::uint8_t>{8, 1, 0, 4, 0, 0, 0x01, 0xf4}));
  std::uint32_t upgrade = 0;
  ASSERT_EQ(dsc_GetUpgradeTimeout(session, &upgrade), kOk);
  EXPECT_EQ(upgrade, 30000u);
  // Type 2 goes with command 6.
  EXPECT_EQ(dsc_UpgradeFirmware(session, WriteImage(dir, 2, 10, 2, 0).c_str()), kOk);
  // The simulator's list grows across upgrades, so this image starts at index 2. Its empty second
  // part still counts as a transfer.
  ASSERT_EQ(sim->files().size(), 4u);
  EXPECT_EQ(sim->files()[2].first, 6);
  // Two empty parts share no time-out by division: each keeps all of it.
  EXPECT_EQ(dsc_UpgradeFirmware(session, WriteImage(dir, 1, 0, 3, 0).c_str()), kOk);
  ASSERT_EQ(sim->files().size(), 6u);
  EXPECT_TRUE(sim->files()[4].second.empty());
  EXPECT_TRUE(sim->files()[5].second.empty());
  ASSERT_EQ(dsc_GetUpgradeTimeout(session, &upgrade), kOk);
  EXPECT_EQ(upgrade, 30000u);
}

TEST_F(GatewayTransfers, RefusedImagesSendNothing) {
  Begin(0);
  common::testing::TempDir dir;
  struct Case {
    const char* what;
    std::string path;
    int result;
  } cases[] = {
      {"missing", (dir / "none.frm").string(), -6},
      {"magic", WriteImage(dir, 1, 10, 3, 10, "*FRX"), -9},
  };
  for (const auto& c : cases) EXPECT_EQ(dsc_UpgradeFirmware(session, c.path.c_str()), c.result) << c.what;
  // Written after the loop because every image shares one path; as table rows they would overwrite
  // the wrong-magic image before it was used.
  EXPECT_EQ(dsc_UpgradeFirmware(session, WriteImage(dir, 4, 10, 3, 10).c_str()), -9) << "part type";
  EXPECT_EQ(dsc_UpgradeFirmware(session, WriteImage(dir, 1, 10, 3, 10, "*FRM", 5).c_str()), -9) << "bounds";
  EXPECT_EQ(dsc_UpgradeFirmware(session, nullptr), kBadArgument);
  EXPECT_TRUE(sim->files().empty());
  // Looks for bulk headers as well as files, since the login also leaves requests in this list.
  for (const auto& r : sim->requests()) EXPECT_FALSE(r.tcp && (r.bytes[0] == 5 || r.bytes[0] == 8));
}

TEST_F(GatewayTransfers, ConsoleFileGoesAsItIs) {
  Begin(0);
  common::testing::TempDir dir;
  std::string content(1000, '\0');
  // The pattern has zero bytes at 0, 256 and so on, and no "*FRM" at the start: the file is
  // neither parsed nor cut at a zero.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 3);
  common::testing::WriteFile(dir / "console.bin", content);
  EXPECT_EQ(dsc_ConsoleDownload(session, (dir / "console.bin").c_str()), kOk);
  auto files = sim->files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].first, 5);
  EXPECT_EQ(std::string(files[0].second.begin(), files[0].second.end()), content);
  EXPECT_EQ(dsc_ConsoleDownload(session, (dir / "none.bin").c_str()), -6);
  EXPECT_EQ(dsc_ConsoleDownload(session, nullptr), kBadArgument);
}

TEST_F(GatewayTransfers, ImportSendsTheImageFromMemory) {
  struct Case {
    std::uint8_t status;
    // The gateway's final status decides the result. Zero passes for an import, while the same
    // status fails a firmware part in FinalStatusZeroFailsAPart.
    int result;
  } cases[] = {{1, kOk}, {0, kOk}, {251, kBadArgument}, {252, -9}, {7, kFailed}};
  std::vector<std::uint8_t> image(3000);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 5);
  Begin(0);
  for (const auto& c : cases) {
    sim.reset();
    auto g = Gateway("10.77.0.10", 1);
    g.password = "pw";
    g.final_status = c.status;
    sim = std::make_unique<plugins::testing::GatewaySimulator>(lab, std::vector{g});
    ASSERT_EQ(dsc_Login(session, "pw"), kOk);
    EXPECT_EQ(dsc_ImportConfig(session, image.data(), static_cast<std::uint32_t>(image.size())), c.result)
        << int(c.status);
    auto files = sim->files();
    // Holds for the failing statuses too: the verdict comes after the whole image has arrived.
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].first, 4);
    EXPECT_EQ(files[0].second, image);
  }
  EXPECT_EQ(dsc_ImportConfig(session, nullptr, 10), kBadArgument);
  EXPECT_EQ(dsc_ImportConfig(session, image.data(), 0), kBadArgument);
}

TEST_F(GatewayTransfers, FinalStatusZeroFailsAPart) {
  // Set up by hand because Begin offers no way to choose the final status.
  auto g = Gateway("10.77.0.10", 1);
  g.password = "pw";
  g.final_status = 0;
  Start({g});
  dsc_device d;
  d.apid = g.apid;
  std::memcpy(d.mac, g.mac.data(), 6);
  d.address = Ip("10.77.0.10");
  d.flags = kFlagDirected;
  ASSERT_EQ(dsc_Attach(&d, &session), kOk);
  ASSERT_EQ(dsc_Login(session, "pw"), kOk);
  ASSERT_EQ(dsc_SetUpgradeTimeout(session, 20000), kOk);
  common::testing::TempDir dir;
  EXPECT_EQ(dsc_UpgradeFirmware(session, WriteImage(dir, 1, 100, 3, 100).c_str()), kFailed);
  EXPECT_EQ(sim->files().size(), 1u);  // the second part is not sent
  // A failed part leaves the caller's time-out as it was, too.
  std::uint32_t upgrade = 0;
  ASSERT_EQ(dsc_GetUpgradeTimeout(session, &upgrade), kOk);
  EXPECT_EQ(upgrade, 20000u);
}

}  // namespace
}  // namespace plugins::gateway
