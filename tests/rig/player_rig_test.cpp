// The player on a machine: its disk appears with the player-mode device,
// drive discovery finds it, it reads and writes the player's logical disk,
// sees a format over the command channel, and goes with the device.
#include <windows.h>

#include <gtest/gtest.h>

#include "devlib/VqMp3.h"
#include "tests/support/machine_fixture.h"
#include "tools/rig/player_rig.h"
#include "usb/bus.h"
#include "utilities/common/drive_discovery.h"
#include "utilities/common/platform_tests.h"

namespace {

using machine::OsVersion;

// Runs each test on Windows 98, 2000 and XP. The player system is installed in SetUp, before any
// player is plugged in, so that a plugged player can show up as a disk.
class PlayerRigTest : public testing_support::MachineTest, public testing::WithParamInterface<OsVersion> {
 protected:
  PlayerRigTest() : MachineTest(machine::Machine::Options{0, GetParam(), false}) {}
  void SetUp() override {
    MachineTest::SetUp();
    rig::InstallPlayerSystem(m());
  }

  static sim::PlayerConfig config(std::uint32_t mediaType = 7) {
    sim::PlayerConfig c;
    c.flash.mediaType = mediaType;
    return c;
  }

  // The quick format of the formatters, without their dialog.
  static void quickFormat() {
    // The order matters: the flash types read from the device feed the block status, and the
    // format then works with the same types and file information. Memory is freed before the
    // driver is closed. A failed ASSERT returns from this helper only, and the test goes on to its
    // own checks.
    ASSERT_EQ(VqMp3OpenDriver(DEVICE_STATUS_PLAYER), 1);
    ULONG types[2] = {0, 0}, errors[2] = {0, 0};
    VqMp3GetFlashSizes(types, errors);
    _BinaryFilesInformation files{};
    ASSERT_EQ(VqMp3BuildBlockStatus(types, 0, 0, &files, nullptr), PROGRAM_MEDIA_SUCCESS);
    ASSERT_EQ(VqMp3QuickFormatVqmp(types, 0, 1, &files, nullptr), PROGRAM_MEDIA_SUCCESS);
    VqMp3FreeMemoryDevice(0);
    VqMp3CloseDriver();
  }

  static std::string label(const char* root) {
    char name[MAX_PATH] = {};
    // The marker keeps a volume that cannot be read apart from one whose label is empty, which is
    // what a fresh format leaves.
    if (!GetVolumeInformationA(root, name, sizeof name, nullptr, nullptr, nullptr, nullptr, 0)) return "<error>";
    return name;
  }
};

TEST_P(PlayerRigTest, TheDiskComesWithThePlayerAndDriveDiscoveryFindsIt) {
  auto player = rig::PlugPlayer(m(), config(), 0, 'F');
  ASSERT_NE(player, nullptr);
  ASSERT_EQ(rig::PlayerDriveLetter(m()), 'F');

  PlayerDriveTable table;
  // Discovery has one routine for the NT family and another for Windows 9x. Both fill the same
  // table, and 10 is the number of entries offered to them.
  BOOL found = IsWindowsNT() ? FindPlayerDrivesByQuery(table.driveNames, table.mediaNumbers, table.unitNumbers, 10)
                             : FindPlayerDrives9x(table.driveNames, table.mediaNumbers, table.unitNumbers, 10);
  ASSERT_TRUE(found);
  EXPECT_STREQ(table.names[0], "F:");
  EXPECT_EQ(table.unitNumbers[0], 0);
  EXPECT_EQ(table.mediaNumbers[0], 0);

  usb::Bus::of(m()).unplug(0);
  // Unplugging must take away both the rig's drive letter, reported as 0, and the root directory
  // that Windows sees.
  EXPECT_EQ(rig::PlayerDriveLetter(m()), 0);
  EXPECT_EQ(GetDriveTypeA("F:\\"), static_cast<UINT>(DRIVE_NO_ROOT_DIR));
}

TEST_P(PlayerRigTest, AFormatOverTheCommandChannelShowsOnTheDriveAndTheLabelReachesTheFlash) {
  auto player = rig::PlugPlayer(m(), config(), 0, 'E');
  ASSERT_NE(player, nullptr);
  quickFormat();
  EXPECT_EQ(label("E:\\"), "");
  // Set through Windows and not over the command channel, so the label has to travel through the
  // disk to reach the flash.
  ASSERT_TRUE(SetVolumeLabelA("E:\\", "MYPLAYER"));
  EXPECT_EQ(label("E:\\"), "MYPLAYER");

  // A new disk reads it from the flash.
  usb::Bus::of(m()).unplug(0);
  ASSERT_EQ(GetDriveTypeA("E:\\"), static_cast<UINT>(DRIVE_NO_ROOT_DIR));
  // The same player object is plugged in again, so its flash contents survive while the disk is
  // made anew. A label held only by the old disk would be lost here.
  player->plugIn(sim::PlayerMode::Player);
  ASSERT_NE(usb::Bus::of(m()).plug(0, player), nullptr);
  ASSERT_EQ(rig::PlayerDriveLetter(m()), 'E');
  EXPECT_EQ(label("E:\\"), "MYPLAYER");
}

TEST_P(PlayerRigTest, TwoPlayersGetADiskEachWithTheirUnits) {
  ASSERT_NE(rig::PlugPlayer(m(), config(), 0, 'E'), nullptr);
  // The second player has another media type, so the two differ in more than their port.
  ASSERT_NE(rig::PlugPlayer(m(), config(11), 1, 'F'), nullptr);
  PlayerDriveTable table;
  ASSERT_TRUE(IsWindowsNT() ? FindPlayerDrivesByQuery(table.driveNames, table.mediaNumbers, table.unitNumbers, 10)
                            : FindPlayerDrives9x(table.driveNames, table.mediaNumbers, table.unitNumbers, 10));
  for (int slot = 0; slot < 2; ++slot) {
    // The order of the table is not taken for granted: the expected unit follows from the letter,
    // 0 for E: and 1 for F:.
    int unit = table.names[slot][0] == 'E' ? 0 : 1;
    EXPECT_EQ(table.unitNumbers[slot], unit) << table.names[slot];
  }
}

INSTANTIATE_TEST_SUITE_P(Systems, PlayerRigTest, testing::Values(OsVersion::Win98, OsVersion::Win2000, OsVersion::WinXP),
                         [](const testing::TestParamInfo<OsVersion>& info) { return std::string(machine::osName(info.param)); });

}  // namespace
