/*
 * Sets up what an updater test runs against and gives it the steps to drive the updater. SetUp
 * maps a fresh host folder as drive C:, writes both firmware sets there and records them in the
 * configuration; a test then plugs in a player before it starts the dialog. The member `files`
 * ties these together, as folder, configuration and player firmware are all made from it. The
 * process handle taken by startDialog is used up by closeDialog, or closed in TearDown if a test
 * stops early.
 */
#include "tests/e2e/upgrade_worker_fixture.h"

#include <algorithm>

#include "devlib/VqMp3.h"
#include "tools/fwgen/factory_flash.h"
#include "tools/fwgen/install_config.h"
#include "tools/rig/player_rig.h"
#include "utilities/common/platform_tests.h"
#include "utilities/common/volume.h"
#include "utilities/upgrade/upgrade_app.h"
#include "win32/files.h"

namespace e2e::upgrade {

namespace {

// The path as programs on the machine see it. installFolder() gives the same folder on the host
// and startDialog spells it out again, so the three must change together.
constexpr const char* kInstallFolder = "C:\\Program Files\\Tamrick\\RQM Player";

}  // namespace

UpgradeWorkerTest::UpgradeWorkerTest(machine::OsVersion os) : MachineTest(machine::Machine::Options{0, os, false}) {}

void UpgradeWorkerTest::SetUp() {
  MachineTest::SetUp();
  rig::InstallPlayerSystem(m());
  RegisterVqMp3Upgrade();
  // Parameterised tests have a slash in their name.
  std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
  // "ProgramsTheFilesIntoTheReservedArea/Win98" would otherwise name a nested folder, and removing
  // it would leave its parent behind.
  std::replace(name.begin(), name.end(), '/', '_');
  drive = std::filesystem::path(testing::TempDir()) / ("upgrade_worker_" + name);
  std::filesystem::remove_all(drive);
  std::filesystem::create_directories(installFolder());
  win32::files::mapDrive('C', drive, DRIVE_FIXED);
  std::string error;
  for (const auto& set : {files, fwgen::makeFirmwareSet(8200)})
    ASSERT_TRUE(fwgen::writeFirmwareFiles(set, installFolder(), error)) << error;
  writeConfig(kReservedKilobytes);
}

void UpgradeWorkerTest::TearDown() {
  if (process) CloseHandle(process);
  MachineTest::TearDown();
  std::filesystem::remove_all(drive);
}

// Takes `files` as it stands now, so a test that edits the set has to call this again. The
// firmware files on the drive are left alone.
void UpgradeWorkerTest::writeConfig(std::uint32_t reservedKilobytes) {
  fwgen::InstallConfig config;
  config.installFolder = kInstallFolder;
  config.reservedKilobytes = reservedKilobytes;
  config.sets = {files, fwgen::makeFirmwareSet(8200)};
  ASSERT_TRUE(fwgen::writeInstallConfig(config));
}

std::filesystem::path UpgradeWorkerTest::installFolder() const {
  return drive / "Program Files" / "Tamrick" / "RQM Player";
}

std::shared_ptr<sim::Player> UpgradeWorkerTest::plugFactoryPlayer(const fwgen::FirmwareSet& set,
                                                                  std::uint32_t reservedKilobytes) {
  sim::PlayerConfig config;
  config.flash.mediaType = 7;
  config.flash.seed = 1;
  // Both players below are built from this config: what the first one writes to the image is what
  // the second one starts with.
  config.flashImage = (drive / "player.flash").string();
  {
    // The factory writes the chip before it goes into the player.
    sim::Player factory(config);
    fwgen::FactoryLayout layout;
    std::string error;
    EXPECT_TRUE(fwgen::writeFactoryFlash(factory.flash(), set, reservedKilobytes, layout, error)) << error;
    // The first player is destroyed at the end of this block, before the image is opened again for
    // the plugged one.
    EXPECT_TRUE(factory.flash().sync());
  }
  auto player = rig::PlugPlayer(m(), config, 0, kPlayerDrive);
  EXPECT_NE(player, nullptr);
  EXPECT_EQ(rig::PlayerDriveLetter(m(), 0), kPlayerDrive);
  return player;
}

std::shared_ptr<sim::Player> UpgradeWorkerTest::plugOlderPlayer(std::uint32_t reservedKilobytes) {
  fwgen::FirmwareSet older = files;
  // Words {2, 17, ...} become {2, 16, ...}, which the dialog shows as 2.016 against 2.017. Only
  // the copy changes, and the second word must be above 0.
  for (auto& f : older.files) --f.version[1];
  return plugFactoryPlayer(older, reservedKilobytes);
}

HWND UpgradeWorkerTest::startDialog(afx::test::UiDriver& ui) {
  // CreateProcessA may write to its command line, hence a string of its own; the quotes keep the
  // blanks in the path from splitting it.
  std::string command = "\"C:\\Program Files\\Tamrick\\RQM Player\\vqmp3upgrade.exe\"";
  PROCESS_INFORMATION pi{};
  EXPECT_TRUE(CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi));
  CloseHandle(pi.hThread);
  process = pi.hProcess;
  // Tests whose start brings up a message box take the dialog from that box's owner instead.
  HWND dialog = ui.waitWindow(kTitle);
  ui.settle();
  return dialog;
}

DWORD UpgradeWorkerTest::closeDialog(afx::test::UiDriver& ui) {
  ui.click(IDOK);
  EXPECT_EQ(WaitForSingleObject(process, 30000), WAIT_OBJECT_0);
  // Neither this value nor the code of a process still running is 0, so a failed wait or query
  // cannot pass for a normal exit.
  DWORD code = 99;
  GetExitCodeProcess(process, &code);
  CloseHandle(process);
  // Keeps TearDown from closing the handle a second time.
  process = nullptr;
  return code;
}

bool UpgradeWorkerTest::deviceReleased(int unit) {
  if (!VqMp3OpenDriverNoBlock(static_cast<CHAR>(unit), DEVICE_STATUS_PLAYER)) return false;
  _USER_DATA record{};
  const bool read = VqMp3GetStatus(&record) != 0;
  // Closed before the answer is worked out, so the probe leaves no open of its own behind. A
  // failed status read counts as not released.
  VqMp3CloseDriver();
  return read && record.claimFlag == 0;
}

bool UpgradeWorkerTest::volumeFree(char letter) {
  if (IsWindowsNT()) return DismountVolumeNt(letter, FALSE) != FALSE;
  HANDLE vwin32 = OpenVwin32();
  if (vwin32 == INVALID_HANDLE_VALUE) return false;
  const BYTE number = DriveNumberOfLetter(letter);
  const bool locked = LockLogicalVolume9x(vwin32, number, 0, 0);
  // A lock kept here would make the volume busy for whatever comes next. A failed unlock fails the
  // test but does not change the answer.
  if (locked) {
    EXPECT_TRUE(UnlockLogicalVolume9x(vwin32, number));
  }
  CloseHandle(vwin32);
  return locked;
}

std::size_t UpgradeWorkerTest::settingsFileTouches() const {
  // Counted at the calls' fault points, whether or not the drive keeps files.
  machine::Faults& faults = machine_->faults();
  // The counts carry no file name, so a call of either function for another file would add to the
  // sum.
  return faults.calls("SetFileAttributesA") + faults.calls("DeleteFileA");
}

std::vector<std::string> UpgradeWorkerTest::phasesUntil(afx::test::UiDriver& ui, const std::string& last,
                                                       const std::function<void(const std::string&)>& onNewPhase) {
  std::vector<std::string> shown;
  ui.waitUntil(
      [&] {
        const std::string text = ui.text(kPhaseText);
        // Only a repeat of the latest text is dropped: a full update shows "Erasing blocks" twice
        // with another phase between, and both are kept.
        if (!text.empty() && (shown.empty() || shown.back() != text)) {
          shown.push_back(text);
          if (onNewPhase) onNewPhase(text);
        }
        // Compared after the text is stored, so `last` ends the list and has had its callback too.
        return text == last;
      },
      "\"" + last + "\"", kUpdateLimit);
  return shown;
}

void UpgradeWorkerTest::waitForWorkerEnd(afx::test::UiDriver& ui) {
  // Start is left out on purpose: it stays disabled after some failures, such as an unplugged
  // player, and waiting for it would run into the limit.
  ui.waitUntil([&] { return ui.enabled(IDOK) && ui.enabled(kQuick) && ui.enabled(kShowDetails); },
               "the worker to end", kUpdateLimit);
}

}  // namespace e2e::upgrade
