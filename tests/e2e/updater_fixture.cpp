/*
 * Builds the world the updater tests run in: a simulated machine whose drive C is a host folder
 * holding both chips' firmware files, plus the configuration key that describes them. SetUp
 * prepares all of this first; a test may then rewrite the key, and plugs in players before it
 * starts the program. The same firmware sets feed the files, the key and a player's flash, so
 * stored and offered versions agree unless a test passes another set.
 */
#include "tests/e2e/updater_fixture.h"

#include <algorithm>

#include "tools/fwgen/factory_flash.h"
#include "tools/fwgen/install_config.h"
#include "tools/rig/player_rig.h"
#include "utilities/common/config.h"
#include "utilities/upgrade/upgrade_app.h"
#include "win32/files.h"

namespace e2e {

namespace {
// Shared by the configuration and the factory flash, which must agree on the size of the reserved
// area.
constexpr std::uint32_t kReservedKilobytes = 512;
}

void UpdaterTest::SetUp() {
  MachineTest::SetUp();
  rig::InstallPlayerSystem(m());
  RegisterVqMp3Upgrade();
  drive = std::filesystem::path(testing::TempDir()) /
          ("updater_" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
  std::filesystem::remove_all(drive);
  const auto folder = drive / "Program Files" / "Tamrick" / "RQM Player";
  std::filesystem::create_directories(folder);
  win32::files::mapDrive('C', drive, DRIVE_FIXED);
  std::string error;
  for (std::uint32_t chip : {8210u, 8200u})
    ASSERT_TRUE(fwgen::writeFirmwareFiles(fwgen::makeFirmwareSet(chip), folder, error)) << error;
  writeConfig();
}

void UpdaterTest::TearDown() {
  // The machine goes first, so nothing in it still uses the folder when it is deleted.
  MachineTest::TearDown();
  std::filesystem::remove_all(drive);
}

void UpdaterTest::writeConfig(std::optional<DWORD> quick) {
  fwgen::InstallConfig config;
  config.installFolder = "C:\\Program Files\\Tamrick\\RQM Player";
  config.reservedKilobytes = kReservedKilobytes;
  config.defaultQuickUpdate = quick.value_or(1);
  config.sets = {fwgen::makeFirmwareSet(8210), fwgen::makeFirmwareSet(8200)};
  ASSERT_TRUE(fwgen::writeInstallConfig(config));
  // Without a value the key is written with 1 and the value then deleted, leaving the rest of the
  // key complete.
  if (quick) return;
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kConfigKey, 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteValueA(key, "DefaultQuickUpdate"), ERROR_SUCCESS);
  RegCloseKey(key);
}

std::shared_ptr<sim::Player> UpdaterTest::plugFactoryPlayer(int port, char letter, std::uint32_t chip,
                                                            const fwgen::FirmwareSet* factory) {
  sim::PlayerConfig config;
  config.flash.mediaType = 7;
  // Each port gets its own seed, so two players do not share one.
  config.flash.seed = static_cast<std::uint64_t>(port) + 1;
  config.firmware.chipModel = chip;
  auto player = rig::PlugPlayer(m(), config, port, letter);
  EXPECT_NE(player, nullptr);
  // EXPECT_NE does not stop the test, so null is returned before the flash is touched.
  if (!player) return player;
  // Nothing has read the flash yet: the factory contents go straight in.
  const fwgen::FirmwareSet own = fwgen::makeFirmwareSet(chip);
  fwgen::FactoryLayout layout;
  std::string error;
  EXPECT_TRUE(fwgen::writeFactoryFlash(player->flash(), factory ? *factory : own, kReservedKilobytes, layout, error))
      << error;
  return player;
}

HANDLE UpdaterTest::start() {
  // CreateProcessA may write to the command line, so it needs a buffer of its own and not a
  // literal.
  std::string command = "\"C:\\Program Files\\Tamrick\\vqmp3upgrade.exe\"";
  PROCESS_INFORMATION pi{};
  EXPECT_TRUE(CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi));
  CloseHandle(pi.hThread);
  return pi.hProcess;
}

// Closes the handle, so it can be called once per process. 99 stays when no code can be read.
DWORD UpdaterTest::exitCode(HANDLE process, machine::Time limit) {
  EXPECT_EQ(WaitForSingleObject(process, static_cast<DWORD>(machine::toMilliseconds(limit))), WAIT_OBJECT_0);
  DWORD code = 99;
  GetExitCodeProcess(process, &code);
  CloseHandle(process);
  return code;
}

HWND UpdaterTest::startDialog(afx::test::UiDriver& ui) {
  // The process handle is dropped here; a test that checks the exit code calls start itself.
  start();
  HWND dialog = ui.waitWindow(kUpdateTitle);
  ui.settle();
  return dialog;
}

bool UpdaterTest::traced(const std::string& line) const {
  const auto& lines = machine_->trace().lines();
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}  // namespace e2e
