/*
 * Sets up a machine whose drives C: and D: are temporary host folders, and records the programs
 * started on it. SetUp registers recorders under the names of the setup program, the PDF reader
 * and the browser; their starts go into one list shared by the whole process, which starts()
 * copies out under the lock. insertCd must run before startLauncher because it sets the path to
 * start, and exitCode closes the handle that startLauncher returns.
 */
#include "tests/launcher/cd_machine.h"

#include <unistd.h>

#include <fstream>
#include <mutex>

#include "launcher.h"
#include "shell/shell32.h"
#include "uninstaller.h"
#include "win32/files.h"
#include "win32/process.h"

namespace launcher_test {
namespace {

std::mutex startsLock;
std::vector<Start> startsSeen;

// The entry is added before noteChange, so a waiter that wakes and calls starts() finds it.
void registerRecorder(const std::string& program) {
  win32::registerProgram(program, [program](HINSTANCE, const std::string&) {
    std::lock_guard guard(startsLock);
    startsSeen.push_back(Start{program, GetCommandLineA()});
    win32::user::noteChange();  // wakes a UI driver that waits for it
    return 0;
  });
}

void touch(const std::filesystem::path& file) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << "x";
}

}  // namespace

void CdMachineTest::SetUp() {
  MachineTest::SetUp();
  static int serial = 0;
  // The serial gives each SetUp its own folder, even when one test calls TearDown and SetUp
  // repeatedly.
  root_ = std::filesystem::temp_directory_path() / ("rqm-cd-" + std::to_string(::getpid()) + "-" + std::to_string(++serial));
  std::filesystem::create_directories(hostC());
  win32::files::mapDrive('C', hostC(), DRIVE_FIXED);
  RegisterLauncher();
  RegisterUninstaller();
  for (const char* p : {"setup.exe", "acrord32.exe", "iexplore.exe"}) registerRecorder(p);
  shell::associate(".pdf", "acrord32.exe");
  shell::associate("http:", "iexplore.exe");
  std::lock_guard guard(startsLock);
  startsSeen.clear();
}

void CdMachineTest::TearDown() {
  MachineTest::TearDown();
  std::filesystem::remove_all(root_);
}

void CdMachineTest::insertCd(const Cd& cd) {
  std::filesystem::path disc = root_ / "cd";
  std::filesystem::path base = cd.folder.empty() ? disc : disc / cd.folder;
  std::filesystem::create_directories(base);
  touch(base / "Launcher.exe");
  if (cd.manual) touch(base / "user manual" / "Tamrick RQM.PDF");
  if (cd.utilitiesFolder) std::filesystem::create_directories(base / "utilities");
  // touch creates missing parent folders, so setupProgram alone also brings the utilities folder.
  if (cd.setupProgram) touch(base / "utilities" / "setup.exe");
  win32::files::mapDrive('D', disc, DRIVE_CDROM, true);
  launcherPath_ = cd.folder.empty() ? "D:\\Launcher.exe" : "D:\\" + cd.folder + "\\Launcher.exe";
}

HANDLE CdMachineTest::startLauncher() {
  PROCESS_INFORMATION pi{};
  std::string command = "\"" + launcherPath_ + "\"";
  EXPECT_TRUE(CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi));
  CloseHandle(pi.hThread);
  return pi.hProcess;
}

DWORD CdMachineTest::exitCode(HANDLE process) {
  EXPECT_EQ(WaitForSingleObject(process, 10000), WAIT_OBJECT_0);
  // No test expects 99, so it fails the comparison if the call below stores nothing.
  DWORD code = 99;
  GetExitCodeProcess(process, &code);
  CloseHandle(process);
  return code;
}

std::vector<Start> CdMachineTest::starts() const {
  std::lock_guard guard(startsLock);
  return startsSeen;
}

}  // namespace launcher_test
