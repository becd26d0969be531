// A Windows 98 machine with the player's drivers, drive C: holding the
// install folder with both chip models' firmware files, the configuration
// key as setup leaves it, and VqMp3Upgrade registered. The player comes
// from the factory with its firmware in the reserved area, one build behind
// the files unless a test says otherwise.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "afx/ui_driver.h"
#include "sim/player.h"
#include "tests/support/machine_fixture.h"
#include "tools/fwgen/firmware_set.h"

namespace e2e::upgrade {

// Controls of the updater's main dialog.
enum UpdaterControl : int {
  kQuick = 1008,
  kPhaseBar = 1011,
  kStart = 1012,
  kPhaseText = 1013,
  kOverallBar = 1014,
  kCurrentVersion = 1015,
  kUpgradeVersion = 1016,
  kShowDetails = 1017,
};
inline constexpr const char* kTitle = "RQM Update";
inline constexpr machine::Time kUpdateLimit = machine::seconds(3600);
inline constexpr std::uint32_t kReservedKilobytes = 512;
inline constexpr char kPlayerDrive = 'E';

class UpgradeWorkerTest : public testing_support::MachineTest {
 protected:
  explicit UpgradeWorkerTest(machine::OsVersion os = machine::OsVersion::Win98);
  void SetUp() override;
  void TearDown() override;

  // The configuration key with this reserved area (the library reads it at
  // every call, so a test may change it while the updater runs).
  void writeConfig(std::uint32_t reservedKilobytes);
  // A 64 MB player on port 0, its disk on E:, fresh from the factory with
  // `set` laid out for `reservedKilobytes`.
  std::shared_ptr<sim::Player> plugFactoryPlayer(const fwgen::FirmwareSet& set,
                                                 std::uint32_t reservedKilobytes = kReservedKilobytes);
  // The same with the files' firmware one build behind.
  std::shared_ptr<sim::Player> plugOlderPlayer(std::uint32_t reservedKilobytes = kReservedKilobytes);
  // Starts vqmp3upgrade.exe and makes its dialog the UI driver's window.
  HWND startDialog(afx::test::UiDriver& ui);
  // Closes the dialog and waits for the program's end; its exit code.
  DWORD closeDialog(afx::test::UiDriver& ui);

  std::filesystem::path installFolder() const;
  // The player's claim is released: no blocking open holds it.
  static bool deviceReleased(int unit);
  // The drive's volume takes an exclusive lock (given back at once; on the
  // NT family it is dismounted too).
  static bool volumeFree(char letter);
  // The updater's attempts on settings.dat: its attributes and its deletion.
  std::size_t settingsFileTouches() const;
  // The phase texts shown from now until `last`, each change once.
  static std::vector<std::string> phasesUntil(afx::test::UiDriver& ui, const std::string& last,
                                              const std::function<void(const std::string&)>& onNewPhase = {});
  // Until the worker has handed the buttons back.
  static void waitForWorkerEnd(afx::test::UiDriver& ui);

  // The 8210 set: the files in the install folder and the chip the player has.
  fwgen::FirmwareSet files = fwgen::makeFirmwareSet(8210);
  std::filesystem::path drive;
  HANDLE process = nullptr;
};

}  // namespace e2e::upgrade
