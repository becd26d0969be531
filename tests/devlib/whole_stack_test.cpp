// VqMp3 over the whole stack: Win32 device I/O, the kernel, Tunedrv or
// VqMscDrv (VqMp3Rec in recovery mode), the USB bus and the simulated player.
#include <windows.h>

#include <gtest/gtest.h>

#include <memory>

#include "devlib/VqMp3.h"
#include "devlib/command_packet.h"
#include "devlib/nand_commands.h"
#include "drivers/install.h"
#include "sim/player.h"
#include "tests/support/machine_fixture.h"
#include "usb/bus.h"

namespace {

using machine::milliseconds;
using machine::OsVersion;
using machine::seconds;
using Bytes = std::vector<UCHAR>;

// Forms the last part of each test's name, so a failure tells which Windows it came from.
std::string SystemName(const testing::TestParamInfo<OsVersion>& info) { return std::string(machine::osName(info.param)); }

class WholeStackTest : public testing_support::MachineTest, public testing::WithParamInterface<OsVersion> {
 protected:
  // GetParam() can be used this early because GoogleTest sets the parameter before it constructs
  // the fixture.
  WholeStackTest() : MachineTest(machine::Machine::Options{0, GetParam(), false}) {}

  // The machine is set up first, since the drivers are installed onto it, and before a test plugs
  // a player that needs them.
  void SetUp() override {
    MachineTest::SetUp();
    drivers::InstallPlayerDrivers(m());
  }
  // Closes here as well because a failed ASSERT leaves a test early with the driver open. The
  // result is ignored: a test may have closed already or never opened.
  void TearDown() override {
    VqMp3CloseDriver();
    MachineTest::TearDown();
  }

  // Uses EXPECT because GoogleTest's ASSERT macros need a function returning void. A second call
  // replaces the member, so don't keep the returned reference across calls.
  sim::Player& plug(sim::PlayerConfig config = {}) {
    player = std::make_shared<sim::Player>(std::move(config));
    EXPECT_NE(usb::Bus::of(m()).plug(0, player), nullptr);
    return *player;
  }

  std::shared_ptr<sim::Player> player;
};

TEST_P(WholeStackTest, ABlockingOpenClaimsThePlayerAndReadsItsDccVersion) {
  plug();
  ASSERT_EQ(VqMp3OpenDriver(DEVICE_STATUS_PLAYER), 1);
  EXPECT_TRUE(m().trace().contains("Smartmedia DCC Version: 102"));
  // The nines make a field that the call fails to fill in stand out from a real 0 or 1.
  _USER_DATA record{9, 9, 9, 9};
  ASSERT_EQ(VqMp3GetStatus(&record), 1);
  EXPECT_EQ(record.claimFlag, 1u);
  EXPECT_EQ(record.formatStatus, 0u);
  EXPECT_EQ(record.removalAllowed, 1u);
  EXPECT_EQ(VqMp3CloseDriver(), 1);

  // Same status query after the non-blocking open: the player works but is left unclaimed, so
  // claimFlag is 0 where the blocking open gave 1.
  ASSERT_EQ(VqMp3OpenDriverNoBlockEx(DEVICE_STATUS_PLAYER), 1);
  record = {9, 9, 9, 9};
  ASSERT_EQ(VqMp3GetStatus(&record), 1);
  EXPECT_EQ(record.claimFlag, 0u);
  EXPECT_EQ(record.removalAllowed, 1u);
  EXPECT_EQ(VqMp3GetDeviceStatus(), DEVICE_STATUS_PLAYER);
  // Argument 0 gives the USB identity of a player in normal mode, 0x0C5D in the upper half and
  // 0xE701 in the lower. In recovery mode the same call gives the chip model.
  EXPECT_EQ(VqMp3GetChipId(0), 0x0C5DE701u);
}

TEST_P(WholeStackTest, DeviceQueriesAskThePlayer) {
  struct Case {
    ULONG chipModel;
    ULONG romVersion;
    ULONG mediaType;
    ULONG powerStatus;
  };
  // The third row is the one whose chip answer differs from its configuration: chip 8200 with ROM
  // 0x100 must be reported as 8210.
  const Case cases[] = {{8210, 0x101, 7, 0}, {8200, 0x101, 3, 1}, {8200, 0x100, 11, 0}, {8210, 0x200, 35, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "chip " << c.chipModel << " media " << c.mediaType);
    sim::PlayerConfig config;
    config.firmware.chipModel = c.chipModel;
    config.firmware.romVersion = c.romVersion;
    config.firmware.powerStatus = c.powerStatus;
    config.flash.mediaType = c.mediaType;
    plug(config);
    ASSERT_EQ(VqMp3OpenDriverEx(0, DEVICE_STATUS_PLAYER), 1);
    // A ROM of 0x100 or below has no revision query: it is taken as an 8210.
    EXPECT_EQ(VqMp3GetChipId(1), c.romVersion <= 0x100 ? 8210u : c.chipModel);
    // Filled with a value no row expects, so an entry left unwritten fails the comparisons.
    ULONG types[1] = {0xdeadbeef}, errors[1] = {0xdeadbeef};
    EXPECT_EQ(VqMp3GetFlashSizes(types, errors), ACCESS_DEVICE_SUCCESS);
    EXPECT_EQ(types[0], c.mediaType);
    EXPECT_EQ(errors[0], 0u);
    ULONG power = 0xdeadbeef;
    EXPECT_EQ(VqMp3GetPowerStatus(&power), ACCESS_DEVICE_SUCCESS);
    EXPECT_EQ(power, c.powerStatus);
    ULONG version = 0;
    EXPECT_EQ(VqMp3GetDeviceVersion(&version), 1);
    EXPECT_EQ(version, 0x0100u);
    // Closed before the unplug, so the next row opens a new player on the same port with nothing
    // left over.
    EXPECT_EQ(VqMp3CloseDriver(), 1);
    usb::Bus::of(m()).unplug(0);
  }
}

TEST_P(WholeStackTest, ReadLengthsAgainstThePlayersWholePacketAnswers) {
  struct Case {
    const char* command;
    // Also selects the packet built in the loop; the command text above just labels failures.
    DWORD answerBytes;  // what the player sends
    ULONG length;
    int result;
  };
  // A read succeeds up to the number of bytes sent and fails beyond it: of a 64-byte answer, 63
  // and 64 work and 65 does not. The rows after a failed read also show that the next command
  // still goes through.
  const Case cases[] = {
      {"info table", 64, 3, 1},     {"info table", 64, 63, 1},   {"info table", 64, 64, 1},
      {"info table", 64, 65, 0},    {"info table", 64, 128, 0},  {"one raw page", 576, 576, 1},
      {"one raw page", 576, 528, 1}, {"eight data pages", 4096, 4095, 1}, {"eight data pages", 4096, 4096, 1},
  };
  plug();
  ASSERT_EQ(VqMp3OpenDriverEx(0, DEVICE_STATUS_PLAYER), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.command << ", read " << c.length);
    // The raw page asks for 528 bytes, which is 8.25 packets of 64, so the player sends nine
    // packets, 576 bytes. Eight pages of 512 make 4096, exactly 64 packets, with nothing added.
    vqmp3::CommandPacket packet =
        c.answerBytes == 64  ? vqmp3::CommandPacket(vqmp3::DEVICE_GET_INFO_TABLE, vqmp3::CMD_CLASS_DEVICE, 0, 1)
        : c.answerBytes == 576 ? vqmp3::BuildReadPagesPacket(0x102, 0, 528, 1, 0)
                               : vqmp3::BuildReadPagesPacket(0x102, 0, 512, 8, 0);
    Bytes bytes(packet.bytes().begin(), packet.bytes().end());
    ASSERT_EQ(VqMp3DDWrite(bytes.data(), packet.length()), 1);
    // Sixteen guard bytes follow the requested length. They are checked for failed reads too, so a
    // long answer may not spill past what the caller asked for.
    Bytes buffer(c.length + 16, 0xEE);
    EXPECT_EQ(VqMp3DDRead(buffer.data(), c.length), c.result);
    EXPECT_EQ(Bytes(buffer.end() - 16, buffer.end()), Bytes(16, 0xEE));
    if (c.result && c.answerBytes == 64) {
      EXPECT_EQ(buffer[0], 3);  // three entries
      // With a length of 3, buffer[3] is already a guard byte, so the first entry can't be
      // checked.
      if (c.length > 3) {
        EXPECT_EQ(buffer[3], 0);  // the first is type 0
      }
    }
    if (c.result && c.answerBytes > 64) {
      EXPECT_EQ(buffer[0], 0xFF);  // erased flash
    }
  }
}

TEST_P(WholeStackTest, ASilentPlayerFailsAfterOneSecondAndTheNextExchangeStandsOnItsOwn) {
  sim::PlayerConfig config;
  config.firmware.powerStatus = 1;
  sim::Player& p = plug(config);
  ASSERT_EQ(VqMp3OpenDriverEx(0, DEVICE_STATUS_PLAYER), 1);
  // Armed after the open, so that the open's own exchanges are still answered.
  p.faults().silence = sim::FaultTrigger{1, 0};
  ULONG power = 0xdeadbeef;
  machine::Time start = m().now();
  EXPECT_EQ(VqMp3GetPowerStatus(&power), ACCESS_DEVICE_FAILURE);
  const machine::Time took = m().now() - start;
  EXPECT_GE(took, seconds(1));
  EXPECT_LT(took, seconds(1) + milliseconds(100));
  // A failed query leaves the caller's variable as it was.
  EXPECT_EQ(power, 0xdeadbeefu);
  EXPECT_EQ(usb::Bus::of(m()).pendingTransfers(0), 0u) << "the read was cancelled down to the bus";

  p.faults().silence = sim::FaultTrigger{};
  EXPECT_EQ(VqMp3GetPowerStatus(&power), ACCESS_DEVICE_SUCCESS);
  EXPECT_EQ(power, 1u);
}

TEST_P(WholeStackTest, ReconfigureResetsThePort) {
  plug();
  ASSERT_EQ(VqMp3OpenDriverEx(0, DEVICE_STATUS_PLAYER), 1);
  // The reset has to take at least 250 ms of the machine's time, which a call that merely returned
  // 1 would not show.
  const machine::Time start = m().now();
  EXPECT_EQ(VqMp3DDReconfigure(), 1);
  EXPECT_GE(m().now() - start, milliseconds(250));
  EXPECT_EQ(usb::Bus::of(m()).configuration(0), 1);
  // A real exchange without a new open proves that the connection survives the reset.
  ULONG types[1], errors[1];
  EXPECT_EQ(VqMp3GetFlashSizes(types, errors), ACCESS_DEVICE_SUCCESS);
}

TEST_P(WholeStackTest, RecoveryModeOpensTheRecoveryDeviceAndTakesTheDownload) {
  sim::PlayerConfig config;
  config.mode = sim::PlayerMode::Recovery;
  config.firmware.chipModel = 8200;
  sim::Player& p = plug(config);
  // A player in recovery mode must not open as a normal one; the caller has to ask for the
  // recovery device.
  EXPECT_EQ(VqMp3OpenDriver(DEVICE_STATUS_PLAYER), 0);
  ASSERT_EQ(VqMp3OpenDriver(DEVICE_STATUS_RECOVERY), 1);
  EXPECT_FALSE(m().trace().contains("Smartmedia DCC Version"));
  EXPECT_EQ(VqMp3GetDeviceStatus(), DEVICE_STATUS_RECOVERY);
  EXPECT_EQ(VqMp3GetChipId(0), 8200u);
  // The block goes out with no command packet before it, and the player must receive exactly 4096
  // bytes, nothing added.
  Bytes block(4096, 0x5A);
  EXPECT_EQ(VqMp3DDWrite(block.data(), 4096), 1);
  EXPECT_EQ(p.recoveryDownload().size(), 4096u);
}

TEST_P(WholeStackTest, NoPlayerNoOpen) {
  // Preset so that an error code left from an earlier call can't pass for the one expected.
  SetLastError(0xdeadbeef);
  EXPECT_EQ(VqMp3OpenDriver(DEVICE_STATUS_PLAYER), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

INSTANTIATE_TEST_SUITE_P(Systems, WholeStackTest, testing::Values(OsVersion::Win98, OsVersion::WinMe, OsVersion::WinXP),
                         SystemName);

}  // namespace
