/*
 * Readies the machine for the formatter, plugs in players, runs the program as a process of its
 * own and probes from the test's side what it holds. The probes for device and volume give back
 * what they open before they return, so tests can call them during a format as well as after it.
 */
#include "tests/e2e/formatter_fixture.h"

#include "devlib/VqMp3.h"
#include "tools/rig/player_rig.h"
#include "utilities/common/volume.h"
#include "utilities/format/format_app.h"

namespace e2e {

void FormatterTest::SetUp() {
  MachineTest::SetUp();
  rig::InstallPlayerSystem(m());
  RegisterVqMp3Format();
}

std::shared_ptr<sim::Player> FormatterTest::plug(int port, char letter, std::uint32_t mediaType) {
  sim::PlayerConfig config;
  config.flash.mediaType = mediaType;
  // Port 0 gets seed 1, port 1 seed 2: players on different ports differ, and a rerun gets the
  // same seeds.
  config.flash.seed = static_cast<std::uint64_t>(port) + 1;
  auto player = rig::PlugPlayer(m(), config, port, letter);
  EXPECT_NE(player, nullptr);
  EXPECT_EQ(rig::PlayerDriveLetter(m(), port), letter);
  return player;
}

HANDLE FormatterTest::start(const std::string& arguments) {
  std::string command = "\"C:\\Program Files\\Tamrick\\vqmp3format.exe\"";
  if (!arguments.empty()) command += " " + arguments;
  PROCESS_INFORMATION pi{};
  EXPECT_TRUE(CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi));
  // The process handle goes to the caller; exitCode closes it, so a handle can be passed there
  // once.
  CloseHandle(pi.hThread);
  return pi.hProcess;
}

DWORD FormatterTest::exitCode(HANDLE process, machine::Time limit) {
  EXPECT_EQ(WaitForSingleObject(process, static_cast<DWORD>(machine::toMilliseconds(limit))), WAIT_OBJECT_0);
  // If the exit code cannot be read, 99 remains and a comparison with 0 fails.
  DWORD code = 99;
  GetExitCodeProcess(process, &code);
  CloseHandle(process);
  return code;
}

HWND FormatterTest::startDialog(afx::test::UiDriver& ui, const std::string& arguments) {
  start(arguments);
  HWND dialog = ui.waitWindow(kTitle);
  ui.settle();
  return dialog;
}

bool FormatterTest::deviceReleased(int unit) {
  // Opened without blocking, so the probe does not wait for a claim it is meant to report. A
  // failed open or status read counts as not released.
  if (!VqMp3OpenDriverNoBlock(static_cast<CHAR>(unit), DEVICE_STATUS_PLAYER)) return false;
  _USER_DATA record{};
  const bool read = VqMp3GetStatus(&record) != 0;
  VqMp3CloseDriver();
  return read && record.claimFlag == 0;
}

bool FormatterTest::volumeFree(char letter) {
  HANDLE vwin32 = OpenVwin32();
  if (vwin32 == INVALID_HANDLE_VALUE) return false;
  const BYTE drive = DriveNumberOfLetter(letter);
  const bool locked = LockLogicalVolume9x(vwin32, drive, 0, 0);
  if (locked) {
    EXPECT_TRUE(UnlockLogicalVolume9x(vwin32, drive));
  }
  CloseHandle(vwin32);
  return locked;
}

std::string FormatterTest::label(char letter) {
  const char root[] = {letter, ':', '\\', '\0'};
  char name[MAX_PATH] = {};
  // Keeps a failed read apart from a volume with an empty label.
  if (!GetVolumeInformationA(root, name, sizeof name, nullptr, nullptr, nullptr, nullptr, 0)) return "<no volume>";
  return name;
}

std::vector<std::string> FormatterTest::phasesUntilComplete(
    afx::test::UiDriver& ui, const std::function<void(const std::string&)>& onNewPhase) {
  std::vector<std::string> shown;
  ui.waitUntil(
      [&] {
        const std::string text = ui.text(kPhaseText);
        // Polls that see the same text again add nothing: A, A, B, A is kept as A, B, A.
        // "Complete" is stored before the wait ends, so it comes last.
        if (!text.empty() && (shown.empty() || shown.back() != text)) {
          shown.push_back(text);
          if (onNewPhase) onNewPhase(text);
        }
        return text == "Complete";
      },
      "\"Complete\"", kFormatLimit);
  return shown;
}

}  // namespace e2e
