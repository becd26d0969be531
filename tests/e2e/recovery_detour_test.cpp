// A formatter that finds the player waiting in recovery mode brings it back
// first: the recovery dialog downloads the recovery image from the install
// folder, and then, as the system waits for the player's driver or not,
// goes on to the formatter's dialog or ends the program.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/e2e/formatter_fixture.h"
#include "tools/fwgen/firmware_set.h"
#include "tools/fwgen/install_config.h"
#include "tools/rig/player_rig.h"
#include "win32/files.h"

namespace e2e {
namespace {

using afx::test::UiDriver;

constexpr int kRecoveryText = 1016;
constexpr int kRecoveryBar = 1017;
constexpr const char* kDetected =
    "The formatter utility has detected your device in Media Recovery mode.  Portions of firmware are being loaded "
    "onto the device.\n\nPlease wait...";
constexpr const char* kNoDriver = "The drivers did not load; unable to continue.";

class RecoveryDetour : public FormatterTest {
 protected:
  explicit RecoveryDetour(OsVersion os) : FormatterTest(os) {}

  void SetUp() override {
    FormatterTest::SetUp();
    // Drive C: with the install folder as setup leaves it.
    drive = std::filesystem::path(testing::TempDir()) /
            ("recovery_detour_" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(drive);
    std::filesystem::create_directories(drive / "Program Files" / "Tamrick" / "RQM Player");
    win32::files::mapDrive('C', drive, DRIVE_FIXED);
    fwgen::InstallConfig config;
    config.installFolder = "C:\\Program Files\\Tamrick\\RQM Player";
    config.sets = {fwgen::makeFirmwareSet(8210), fwgen::makeFirmwareSet(8200)};
    std::string error;
    for (const auto& set : config.sets)
      ASSERT_TRUE(fwgen::writeFirmwareFiles(set, drive / "Program Files" / "Tamrick" / "RQM Player", error)) << error;
    ASSERT_TRUE(fwgen::writeInstallConfig(config));
  }
  void TearDown() override {
    FormatterTest::TearDown();
    std::filesystem::remove_all(drive);
  }

  // A player whose chip waits for its recovery image, back in player mode
  // `back` after an accepted image.
  std::shared_ptr<sim::Player> plugInRecovery(sim::SimTime back) {
    sim::PlayerConfig config;
    config.mode = sim::PlayerMode::Recovery;
    config.recoveryToPlayerDelay = back;
    config.flash.mediaType = 7;
    auto player = rig::PlugPlayer(m(), config, 0, 'E');
    EXPECT_NE(player, nullptr);
    return player;
  }

  std::filesystem::path drive;
};

class RecoveryDetourOn2000 : public RecoveryDetour {
 protected:
  RecoveryDetourOn2000() : RecoveryDetour(OsVersion::Win2000) {}
};
class RecoveryDetourOn98 : public RecoveryDetour {
 protected:
  RecoveryDetourOn98() : RecoveryDetour(OsVersion::Win98) {}
};

TEST_F(RecoveryDetourOn2000, ThePlayerComesBackAndTheFormatterOpensOnItsDrive) {
  auto player = plugInRecovery(20 * sim::kSecond);
  UiDriver ui;
  HANDLE process = start("E:");
  HWND recovery = ui.waitWindow(kTitle);
  ASSERT_EQ(ui.text(kRecoveryText), kDetected);
  EXPECT_FALSE(ui.visible(IDCANCEL));
  const machine::Time began = m().now();
  ui.waitUntil([&] { return ui.position(kRecoveryBar) == 100; }, "the download's end", machine::seconds(60));
  ui.waitGone(recovery, machine::seconds(120));
  // Downloaded, then the player-mode driver answered within a second of the player's return.
  EXPECT_EQ(player->mode(), sim::PlayerMode::Player);
  EXPECT_GE(m().now() - began, machine::seconds(20));
  EXPECT_LE(m().now() - began, machine::seconds(30));

  ui.use(ui.waitWindow(kTitle));
  ui.waitUntil([&] { return ui.enabled(kStart); }, "Start");
  EXPECT_EQ(ui.text(kDrive), "E:");
  EXPECT_EQ(ui.text(kCapacity), "64 MB");
  ui.pressEsc();
  EXPECT_EQ(exitCode(process), 0u);
}

TEST_F(RecoveryDetourOn2000, APlayerThatNeverComesBackEndsTheProgramWithTheNoDriverText) {
  plugInRecovery(3600 * sim::kSecond);
  UiDriver ui;
  HANDLE process = start("");
  ui.waitWindow(kTitle);
  const machine::Time began = m().now();
  ui.waitText(kRecoveryText, kNoDriver, machine::seconds(400));
  EXPECT_GE(m().now() - began, machine::seconds(300));  // 300 probes, a second apart
  ui.waitUntil([&] { return ui.visible(IDCANCEL) && ui.enabled(IDCANCEL); }, "the Cancel button");
  ui.click(IDCANCEL);
  // Without the driver the formatter has nothing to format: it ends.
  EXPECT_EQ(exitCode(process), 0u);
  EXPECT_EQ(ui.findWindow(kTitle), nullptr);
}

TEST_F(RecoveryDetourOn98, TheDialogEndsAfterTheDownloadAndSoDoesTheProgram) {
  auto player = plugInRecovery(20 * sim::kSecond);
  UiDriver ui;
  HANDLE process = start("E:");
  HWND recovery = ui.waitWindow(kTitle);
  ui.waitGone(recovery, machine::seconds(60));
  // This system does not wait for the driver: the person starts the formatter again.
  EXPECT_EQ(exitCode(process), 0u);
  EXPECT_EQ(player->recoveryLoader().accepted(), 1u);
  Sleep(21000);
  EXPECT_EQ(player->mode(), sim::PlayerMode::Player);
  EXPECT_EQ(rig::PlayerDriveLetter(m()), 'E');
}

}  // namespace
}  // namespace e2e
