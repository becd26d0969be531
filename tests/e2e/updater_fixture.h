// A machine with the player's drivers, the install folder on drive C with
// both chip models' firmware files and the configuration key, and
// VqMp3Upgrade registered: tests start the updater as a person would and act
// on its dialog through the UI driver.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "afx/ui_driver.h"
#include "sim/player.h"
#include "tests/support/machine_fixture.h"
#include "tools/fwgen/firmware_set.h"

namespace e2e {

// Controls of the updater's main dialog.
enum UpdaterControl : int {
  kUpgradeLabel = 1001,
  kDownloadOptions = 1007,
  kQuickDownload = 1008,
  kCurrentLabel = 1010,
  kUpdatePhaseBar = 1011,
  kUpdateStart = 1012,
  kUpdatePhaseText = 1013,
  kUpdateOverallBar = 1014,
  kCurrentVersion = 1015,
  kUpgradeVersion = 1016,
  kShowDetails = 1017,
  kVersionGroup = 1018,
};
inline constexpr const char* kUpdateTitle = "RQM Update";

class UpdaterTest : public testing_support::MachineTest {
 protected:
  explicit UpdaterTest(machine::OsVersion os = machine::OsVersion::Win98)
      : MachineTest(machine::Machine::Options{0, os, false}) {}
  void SetUp() override;
  void TearDown() override;

  // The configuration key as setup leaves it, with "DefaultQuickUpdate"
  // `quick` (none: the value is missing).
  void writeConfig(std::optional<DWORD> quick = 1);
  // A 64 MB player of `chip` on `port`, its disk on `letter`, its flash as
  // the factory leaves it with the firmware of `factory` (default: the
  // install folder's own set of that chip).
  std::shared_ptr<sim::Player> plugFactoryPlayer(int port, char letter, std::uint32_t chip = 8210,
                                                 const fwgen::FirmwareSet* factory = nullptr);
  // Starts vqmp3upgrade.exe.
  HANDLE start();
  // Waits for the program to end; its exit code.
  DWORD exitCode(HANDLE process, machine::Time limit = machine::seconds(30));
  // Starts the updater and makes its dialog the UI driver's window.
  HWND startDialog(afx::test::UiDriver& ui);

  // A whole line of the debugger output.
  bool traced(const std::string& line) const;

  std::filesystem::path drive;  // the host folder behind C:
};

}  // namespace e2e
