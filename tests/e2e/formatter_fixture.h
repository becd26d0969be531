// A Windows 98 machine with the player's drivers, players plugged in on
// chosen drive letters, and VqMp3Format registered: tests start it as a
// person would and act on its dialog through the UI driver.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "afx/ui_driver.h"
#include "sim/player.h"
#include "tests/support/machine_fixture.h"

namespace e2e {

using machine::OsVersion;

// Controls of the formatter's main dialog.
enum FormatterControl : int {
  kCapacity = 1000,
  kFileSystem = 1002,
  kDrive = 1004,
  kLabel = 1006,
  kQuick = 1008,
  kPhaseBar = 1011,
  kStart = 1012,
  kPhaseText = 1013,
  kOverallBar = 1014,
};
inline constexpr UINT kAboutCommand = 16;
inline constexpr const char* kTitle = "RQM Format";
inline constexpr machine::Time kFormatLimit = machine::seconds(3600);

inline constexpr const char* kNoCommunication = "No communication with the device,\na transfer may be in progress!";
inline constexpr const char* kWaitForOperation = "Wait for the operation to complete.";

class FormatterTest : public testing_support::MachineTest {
 protected:
  explicit FormatterTest(OsVersion os = OsVersion::Win98) : MachineTest(machine::Machine::Options{0, os, false}) {}
  void SetUp() override;

  // A 64 MB player (media type 7) on `port`, its disk on `letter`.
  std::shared_ptr<sim::Player> plug(int port, char letter, std::uint32_t mediaType = 7);
  // Starts vqmp3format.exe with `arguments` as its command line.
  HANDLE start(const std::string& arguments);
  // Waits for the program to end; its exit code.
  DWORD exitCode(HANDLE process, machine::Time limit = machine::seconds(30));
  // Starts the formatter and makes its dialog the UI driver's window.
  HWND startDialog(afx::test::UiDriver& ui, const std::string& arguments);

  // The player's claim is released: no blocking open holds it.
  static bool deviceReleased(int unit);
  // The drive's volume takes an exclusive lock from this process (and is
  // given back at once).
  static bool volumeFree(char letter);
  static std::string label(char letter);

  // The phase texts shown from now until "Complete", each change once;
  // `onNewPhase` sees each as it comes up.
  static std::vector<std::string> phasesUntilComplete(
      afx::test::UiDriver& ui, const std::function<void(const std::string&)>& onNewPhase = {});
};

}  // namespace e2e
