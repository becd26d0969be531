// A machine with the product CD in drive D: (a host folder mapped read-only)
// and the programs that the launcher and the uninstaller start, each
// recording how it was started.
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/machine_fixture.h"

namespace launcher_test {

// A program's start as it saw it.
struct Start {
  std::string program;      // "setup.exe", "acrord32.exe", "iexplore.exe"
  std::string commandLine;  // GetCommandLineA
};

class CdMachineTest : public testing_support::MachineTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // What the CD holds (relative host paths under the CD's root).
  struct Cd {
    bool manual = true;
    bool utilitiesFolder = true;
    bool setupProgram = true;
    std::string folder;  // where on the CD the launcher lies ("" the root)
  };
  void insertCd(const Cd& cd);
  // Starts the launcher from the CD; its process handle.
  HANDLE startLauncher();
  DWORD exitCode(HANDLE process);
  // A host folder mapped as fixed drive C:.
  std::filesystem::path hostC() const { return root_ / "c"; }

  std::vector<Start> starts() const;
  std::string launcherPath_;
  std::filesystem::path root_;
};

}  // namespace launcher_test
