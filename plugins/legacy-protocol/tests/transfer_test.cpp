// Firmware images, console files and the configuration image against a
// stand-in device that takes or streams them.
#include "plugins/legacy-protocol/transfer.hpp"

#include <cstdio>
#include <cstring>
#include <fstream>

#include "common/testing/tempdir.hpp"
#include "plugins/legacy-protocol/login.hpp"
#include "plugins/legacy-protocol/tests/session_lab.hpp"

namespace plugins::legacy {
namespace {

using Bytes = std::vector<std::uint8_t>;
using plugins::testing::LegacyDevice;

// Sends firmware images, configuration files and a console file to a simulated device, receives a
// configuration image back, and checks result codes, bytes on the wire and the session's flash
// wait. A case logs in through LoggedIn, writes its input into a temporary directory, runs one
// transfer call and reads the requests back with Sent. Progress arrives through Observe, which
// fills the fixture's Watch. Both the request log and the Watch keep growing, so cases that loop
// or repeat a transfer clear what they compare.
std::string Write(const common::testing::TempDir& dir, const char* name, const Bytes& bytes) {
  std::string path = (dir / name).string();
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
  return path;
}

// Builds a 96-byte header and two parts behind it. The header has the magic at 0 and 16-byte
// entries at 64 and 80, each with the type at +0, the offset at +4 and the length at +8. Image(10,
// 10) puts part 1 at 96 and part 2 at 106, and the file is 116 bytes long.
Bytes Image(std::uint32_t first, std::uint32_t second, std::uint16_t type2 = 2) {
  Bytes image(96 + first + second, 0);
  std::memcpy(image.data(), "*FRM", 4);
  auto put = [&](std::size_t at, std::uint16_t type, std::uint32_t offset, std::uint32_t length) {
    // Just the low byte of the type is written; the high byte stays 0 from the fill, so types must
    // stay below 256.
    image[at] = static_cast<std::uint8_t>(type);
    std::memcpy(&image[at + 4], &offset, 4);
    std::memcpy(&image[at + 8], &length, 4);
  };
  put(64, 1, 96, first);
  put(80, type2, 96 + first, second);
  // A running pattern, so that swapped or shifted part data would differ from what the test
  // expects.
  for (std::size_t i = 96; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 13);
  return image;
}

struct Watch {
  int handle = -1;
  // The flash waits seen during a transfer, with repeats in a row stored once, so two parts with
  // different shares leave two entries.
  std::vector<std::int32_t> flash_waits;
  std::vector<std::pair<std::int32_t, std::int32_t>> reports;
  int at_percent_60 = 0;
};
// Looks up the live session at each report to read the flash wait in force at that moment. The
// handle in Watch must therefore name an attached session before this callback is installed.
int Observe(std::uint32_t code, std::int32_t phase, std::int32_t percent, void* user) {
  auto* w = static_cast<Watch*>(user);
  if (code != 0x80000003) {
    std::int32_t wait = AttachedSession(w->handle)->timing.flash_wait_ms;
    if (w->flash_waits.empty() || w->flash_waits.back() != wait) w->flash_waits.push_back(wait);
  }
  if (code == 0x80000005) w->reports.emplace_back(phase, percent);
  if (code == 0x80000003 && percent == 60) ++w->at_percent_60;
  return 1;
}

class LegacyTransfer : public SessionLab {
 protected:
  int LoggedIn(LegacyDevice d) {
    d.firmware = true;
    int handle = Attach({d});
    // A failed attach passes its negative handle on, and the ASSERT_GE in each test stops there.
    if (handle < 0) return handle;
    EXPECT_EQ(dsc_Login(handle, "sixteen-chars-pw"), kOk);
    // Set before dsc_SetCallback, because Observe dereferences the session of this handle and -1
    // names none.
    watch.handle = handle;
    dsc_SetCallback(handle, Observe, &watch);
    // Drops the login traffic, so that Sent returns just what the transfer itself sends.
    sim->ClearRequests();
    return handle;
  }
  common::testing::TempDir dir;
  Watch watch;
};

TEST_F(LegacyTransfer, ForeignOrBrokenImagesAreRefusedBeforeAnythingIsSent) {
  int handle = LoggedIn(MainDevice("10.77.0.10", 1));
  ASSERT_GE(handle, 0);
  Bytes not_frm = Image(10, 10);
  not_frm[0] = 'X';
  // One byte less makes the file 115 bytes long, while the entry of part 2 still claims 106 up to
  // 116.
  Bytes cut = Image(10, 10);
  cut.pop_back();  // part 2 then ends past the file
  struct Case {
    const char* name;
    Bytes image;
  } cases[] = {
      {"magic", not_frm},
      {"type", Image(10, 10, 7)},
      {"short", cut},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dsc_UpgradeFirmware(handle, Write(dir, c.name, c.image).c_str(), nullptr), kStatus252) << c.name;
  }
  EXPECT_EQ(dsc_UpgradeFirmware(handle, (dir / "missing").string().c_str(), nullptr), kNoFile);
  // The log is not cleared between the cases, so this one check covers all four refused calls.
  EXPECT_TRUE(sim->requests().empty());
}

TEST_F(LegacyTransfer, PartsShareTheFlashWaitByLengthAndGoInChunks) {
  int handle = LoggedIn(MainDevice("10.77.0.10", 1));
  ASSERT_GE(handle, 0);
  const Bytes image = Image(3000000, 1000000);
  EXPECT_EQ(dsc_UpgradeFirmware(handle, Write(dir, "fw", image).c_str(), nullptr), kOk);
  // The 60000 ms flash wait is split by length: 3000000 of 4000000 bytes give 45000 ms, and the
  // other quarter gives 15000 ms.
  EXPECT_EQ(watch.flash_waits, (std::vector<std::int32_t>{45000, 15000}));
  // The shares last for the transfer alone; afterwards the session has its full wait back.
  EXPECT_EQ(AttachedSession(handle)->timing.flash_wait_ms, 60000);
  auto sent = Sent(4900);
  ASSERT_EQ(sent.size(), 4u);
  // Each part is a header followed by its data. The header starts with the command, 5 or 6, and
  // ends with the length, high byte first: 3000000 is 0x002dc6c0.
  EXPECT_EQ(sent[0], (Bytes{5, 1, 0, 4, 0x00, 0x2d, 0xc6, 0xc0}));
  EXPECT_EQ(sent[1], Bytes(image.begin() + 96, image.begin() + 96 + 3000000));
  EXPECT_EQ(sent[2], (Bytes{6, 1, 0, 4, 0x00, 0x0f, 0x42, 0x40}));
  EXPECT_EQ(sent[3], Bytes(image.begin() + 96 + 3000000, image.end()));
}

TEST_F(LegacyTransfer, SmallPartReportsItsChunks) {
  int handle = LoggedIn(MainDevice("10.77.0.10", 1));
  ASSERT_GE(handle, 0);
  // Two parts of 1000 bytes; the first part's reports come first. (An empty
  // part would get no share of the flash wait at all.)
  EXPECT_EQ(dsc_UpgradeFirmware(handle, Write(dir, "fw", Image(1000, 1000)).c_str(), nullptr), kOk);
  std::vector<std::pair<std::int32_t, std::int32_t>> sending;
  for (auto& r : watch.reports) {
    // Phase 20 selects the reports on sending the first part, leaving out its other phases.
    if (r.first == 20) sending.push_back(r);
  }
  ASSERT_EQ(sending.size(), 5u);  // the reports of command 5, the first part
  EXPECT_EQ(std::vector(sending.begin(), sending.begin() + 5),
            (std::vector<std::pair<std::int32_t, std::int32_t>>{{20, 0}, {20, 20}, {20, 50}, {20, 70}, {20, 100}}));
}

// A progress callback that detaches its own session in the middle of a
// transfer: the transfer ends on its record and connection, the slot is
// freed after it.
struct DetachDuring {
  int handle = -1;
  int calls = 0;
  // 0 until the detach is tried, then 1 if it succeeded or -1 if it failed, so it is tried once.
  int detached = 0;
};
int DetachOnFirstReport(std::uint32_t, std::int32_t, std::int32_t, void* user) {
  auto* d = static_cast<DetachDuring*>(user);
  ++d->calls;
  if (d->detached == 0) d->detached = dsc_Detach(d->handle) == kOk ? 1 : -1;
  return 1;
}

TEST_F(LegacyTransfer, CallbackDetachingItsSessionDuringATransferEndsItSafely) {
  Bytes image = Image(1000, 1000);
  int handle = LoggedIn(MainDevice("10.77.0.10", 1));
  ASSERT_GE(handle, 0);
  DetachDuring detach{handle};
  // Takes the place of Observe, which needs its session to be attached at every report.
  ASSERT_EQ(dsc_SetCallback(handle, DetachOnFirstReport, &detach), kOk);
  EXPECT_EQ(dsc_UpgradeFirmware(handle, Write(dir, "fw", image).c_str(), nullptr), kOk);
  // Both parts went out on the session's connection.
  auto sent = Sent(4900);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[3], Bytes(image.begin() + 96 + 1000, image.end()));
  EXPECT_EQ(detach.detached, 1);
  // More than one call shows that progress reports go on after the detach.
  EXPECT_GT(detach.calls, 1);
  EXPECT_EQ(AttachedSession(handle), nullptr);
}

TEST_F(LegacyTransfer, FileSystemRecordDecidesWhetherThePartIsSent) {
  int handle = LoggedIn(MainDevice("10.77.0.10", 1));
  ASSERT_GE(handle, 0);
  Bytes image = Image(300, 100);
  // Clearing 44 bytes first leaves zeros behind the name at 0 and the version at 32, so the
  // pattern from Image does not run on into either text.
  std::memset(&image[96], 0, 44);
  std::memcpy(&image[96], "Custom FS", 9);
  std::memcpy(&image[96 + 32], "v1.2.3.4", 8);
  const std::string path = Write(dir, "fw", image);
  dsc_filesystem same{};
  same.filled = 1;
  std::memcpy(same.name, "Custom FS", 9);
  std::memcpy(same.version, "v1.2.3.4", 8);
  same.length = 300;
  dsc_filesystem newer = same;
  std::memcpy(newer.version, "v1.2.3.3", 8);
  dsc_filesystem foreign = same;
  std::memcpy(foreign.name, "Other FS", 8);
  // Name aside, the record matches the image in version and length, yet the part is sent: the
  // factory name overrides both the match and the refusal of a foreign name.
  dsc_filesystem factory = foreign;
  std::strcpy(factory.name, kFactoryFileSystem);
  dsc_filesystem unfilled = foreign;
  // Keeps the foreign name that is refused when filled is 1, which shows that an unfilled record
  // is not compared at all.
  unfilled.filled = 0;
  struct Case {
    const char* what;
    const dsc_filesystem* record;
    int result;
    std::vector<std::uint8_t> commands;
  } cases[] = {
      {"same", &same, kOk, {6}},
      {"newer", &newer, kOk, {5, 6}},
      {"foreign", &foreign, kStatus252, {}},
      {"factory", &factory, kOk, {5, 6}},
      {"unfilled", &unfilled, kOk, {5, 6}},
      {"none", nullptr, kOk, {5, 6}},
  };
  for (const auto& c : cases) {
    sim->ClearRequests();
    watch.flash_waits.clear();
    EXPECT_EQ(dsc_UpgradeFirmware(handle, path.c_str(), c.record), c.result) << c.what;
    std::vector<std::uint8_t> commands;
    for (const auto& r : Sent(4900)) {
      // Picks the headers out of the traffic. The data of the two parts is 300 and 100 bytes long,
      // so it cannot pass for an 8-byte header.
      if (r.size() == 8 && r[1] == 1 && r[3] == 4) commands.push_back(r[0]);
    }
    EXPECT_EQ(commands, c.commands) << c.what;
  }
  // A skipped first part leaves the second its own share.
  watch.flash_waits.clear();
  EXPECT_EQ(dsc_UpgradeFirmware(handle, path.c_str(), &same), kOk);
  // The second part has 100 of 400 bytes and gets 15000 of 60000 ms; the 45000 ms of the skipped
  // part are not handed on.
  EXPECT_EQ(watch.flash_waits, (std::vector<std::int32_t>{15000}));
}

TEST_F(LegacyTransfer, FailedFirstPartRestoresTheFlashWaitAndSkipsTheSecond) {
  LegacyDevice d = MainDevice("10.77.0.10", 1);
  d.final_status = 254;
  int handle = LoggedIn(d);
  ASSERT_GE(handle, 0);
  EXPECT_EQ(dsc_UpgradeFirmware(handle, Write(dir, "fw", Image(300, 100)).c_str(), nullptr), kStatus254);
  EXPECT_EQ(AttachedSession(handle)->timing.flash_wait_ms, 60000);
  // The header and data of the first part; nothing of the second went out after the failure.
  EXPECT_EQ(Sent(4900).size(), 2u);
}

TEST_F(LegacyTransfer, ConfigurationImageIsReceivedWholeOrTimesOutWithinTheBuffer) {
  LegacyDevice d = MainDevice("10.77.0.10", 1);
  for (int i = 0; i < 5000; ++i) d.config_image.push_back(static_cast<std::uint8_t>(i * 3));
  int handle = LoggedIn(d);
  ASSERT_GE(handle, 0);
  dsc_SetTimeout(handle, 300, 2);
  std::uint32_t length = 0;
  ASSERT_EQ(dsc_GetConfigLength(handle, &length), kOk);
  ASSERT_EQ(length, 5000u);
  // The 16 extra bytes hold 0xee, so a write past the 5000 bytes asked for would show at index
  // 5000.
  Bytes buffer(5000 + 16, 0xee);
  EXPECT_EQ(dsc_receive_data(handle, buffer.data(), 5000), kOk);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 5000), d.config_image);
  EXPECT_EQ(buffer[5000], 0xee);

  // A device that stops at 3000 bytes.
  sim->Change(0, [](LegacyDevice& dev) { dev.stop_after = 3000; });
  // The length is asked for again before the second receive, just as before the first.
  ASSERT_EQ(dsc_GetConfigLength(handle, &length), kOk);
  // Wipes the first image, so that its bytes cannot pass for data received this time.
  std::fill(buffer.begin(), buffer.end(), 0xee);
  watch.at_percent_60 = 0;
  EXPECT_EQ(dsc_receive_data(handle, buffer.data(), 5000), kTimeout);
  // 3000 of 5000 bytes is 60 percent, so each wait that brings nothing reports 60 again: 2 retries
  // + 1 makes 3.
  EXPECT_EQ(watch.at_percent_60, 3) << "retries + 1 empty waits";
  EXPECT_EQ(buffer[2999], d.config_image[2999]);
  EXPECT_EQ(buffer[3000], 0xee);
  EXPECT_EQ(buffer[5000], 0xee);
}

TEST_F(LegacyTransfer, ConfigurationUploadMapsTheDevicesStatus) {
  int handle = LoggedIn(MainDevice("10.77.0.10", 1));
  ASSERT_GE(handle, 0);
  Bytes config(2500, 0x5c);
  const std::string path = Write(dir, "config", config);
  struct Case {
    std::uint8_t status;
    int result;
  } cases[] = {{1, kOk}, {251, kBadArgument}, {252, kStatus252}, {253, kTimeout}, {254, kStatus254},
               {255, kStatus252}, {7, kFailed}};
  for (const auto& c : cases) {
    sim->Change(0, [&](LegacyDevice& dev) { dev.final_status = c.status; });
    sim->ClearRequests();
    EXPECT_EQ(dsc_UpdateConfig(handle, path.c_str()), c.result) << int(c.status);
    auto sent = Sent(4900);
    ASSERT_EQ(sent.size(), 2u);
    // Command 4 with the length 2500, which is 0x09c4, high byte first.
    EXPECT_EQ(sent[0], (Bytes{4, 1, 0, 4, 0, 0, 0x09, 0xc4}));
    EXPECT_EQ(sent[1], config);
  }
  // A missing file is kFailed here, while dsc_UpgradeFirmware reports kNoFile for it.
  EXPECT_EQ(dsc_UpdateConfig(handle, (dir / "missing").string().c_str()), kFailed);
}

TEST_F(LegacyTransfer, SecondSetConsoleFileUsesItsOwnFraming) {
  int handle = LoggedIn(SecondDevice("10.77.0.12", 3));
  ASSERT_GE(handle, 0);
  Bytes console(700, 0x11);
  EXPECT_EQ(dsc_ConsoleDownload(handle, Write(dir, "console", console).c_str()), kOk);
  auto sent = Sent(4000);
  ASSERT_EQ(sent.size(), 2u);
  // The second set uses a 5-byte header on port 4000 with the length low byte first: 700 is
  // 0x02bc, sent as bc 02 00 00.
  EXPECT_EQ(sent[0], (Bytes{13, 0xbc, 0x02, 0, 0}));
  EXPECT_EQ(sent[1], console);
}

}  // namespace
}  // namespace plugins::legacy
