/*
 * Runs the uninstaller against different "Uninstall Folder" values in the registry and checks
 * which setup program it starts, or which message and exit code it gives. The fixture writes the
 * value byte for byte, so a test decides whether it ends in a terminator. Successful runs are read
 * from the recorded starts; failing ones wait in a message box until the test answers it. The last
 * test calls ReadUninstallFolder directly to pin down its buffer limits.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "afx/ui_driver.h"
#include "tests/launcher/cd_machine.h"
#include "uninstaller.h"

namespace launcher_test {
namespace {

constexpr const char* kParams = "SOFTWARE\\Tamrick\\Tamrick RQM Player\\Params";

class UninstallerTest : public CdMachineTest {
 protected:
  // RegCreateKeyExA opens a key that already exists, so setFolder may call this again after a test
  // has done so.
  void setKey() {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kParams, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
  // "Uninstall Folder" as the outside setup program writes it; `bytes` with
  // or without its terminator.
  void setFolder(const std::string& bytes) {
    setKey();
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kParams, 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
    // The size is that of bytes alone and no terminator is added, so callers append '\0' where
    // they want one stored.
    ASSERT_EQ(RegSetValueExA(key, "Uninstall Folder", 0, REG_SZ, reinterpret_cast<const BYTE*>(bytes.data()),
                             static_cast<DWORD>(bytes.size())),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
  // An installed setup program in `folder` ("Program Files\Tamrick") on C:.
  void installSetup(const std::string& folder) {
    std::filesystem::create_directories(hostC() / folder);
    std::ofstream(hostC() / folder / "setup.exe") << "x";
  }
  // Waits for the process to end and answers no message box, so it suits only runs that are
  // expected to succeed.
  DWORD run(const std::string& program = kUninstallerFile) {
    PROCESS_INFORMATION pi{};
    std::string command = "\"C:\\Tamrick\\" + program + "\"";
    EXPECT_TRUE(CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi));
    CloseHandle(pi.hThread);
    return exitCode(pi.hProcess);
  }
};

TEST_F(UninstallerTest, StartsTheInstalledSetupProgramQuotedAndEndsAtOnce) {
  struct Case {
    const char* value;
    const char* commandLine;
  };
  // A trailing backslash in the value must not be doubled, and the path is quoted even when it has
  // no space.
  const Case cases[] = {
      {"C:\\Program Files\\Tamrick RQM", "\"C:\\Program Files\\Tamrick RQM\\setup.exe\""},
      {"C:\\Program Files\\Tamrick RQM\\", "\"C:\\Program Files\\Tamrick RQM\\setup.exe\""},
      {"C:\\RQM", "\"C:\\RQM\\setup.exe\""},
  };
  afx::test::UiDriver ui;
  installSetup("Program Files/Tamrick RQM");
  installSetup("RQM");
  std::size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    setFolder(std::string(c.value) + '\0');
    EXPECT_EQ(run(), 0u);
    // The rows share one machine, so starts pile up and row n is entry n. The uninstaller may end
    // before the setup program has recorded itself, hence the wait.
    ui.waitUntil([&] { return starts().size() == n + 1; }, "the setup program");
    EXPECT_EQ(starts()[n].program, "setup.exe");
    EXPECT_EQ(starts()[n].commandLine, c.commandLine);
    ++n;
  }
  EXPECT_TRUE(win32::user::messageBoxes().empty());
}

// Both failures show the same message; the exit code tells them apart.
TEST_F(UninstallerTest, WhatCannotBeStartedIsReportedWithItsExitCode) {
  struct Case {
    const char* what;
    bool key;
    std::optional<std::string> value;
    DWORD code;
  };
  const std::string longest(255, 'A');
  // Code 2 means the folder could not be read, 3 that the program could not be started. The limit
  // is 256 bytes with the terminator: 255 characters are read and fail only at the start, while
  // 256 already fail at the read.
  const Case cases[] = {
      {"no key", false, std::nullopt, 2},
      {"no value", true, std::nullopt, 2},
      {"256 characters", true, std::string(256, 'A') + '\0', 2},
      {"256 bytes without terminator", true, std::string(256, 'A'), 2},
      {"no setup.exe there", true, std::string("C:\\Empty") + '\0', 3},
      {"a folder that is not there", true, std::string("C:\\Gone") + '\0', 3},
      {"255 characters, no such folder", true, longest + '\0', 3},
  };
  std::filesystem::create_directories(hostC() / "Empty");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    // SetUp has just made a new host folder for C:, so the empty folder is created again for each
    // row.
    std::filesystem::create_directories(hostC() / "Empty");
    if (c.key) setKey();
    if (c.value) setFolder(*c.value);
    afx::test::UiDriver ui;
    PROCESS_INFORMATION pi{};
    std::string command = "\"C:\\Tamrick\\Uninstaller.exe\"";
    // Started here and not through run(), which would wait for an exit while the box still needs
    // its answer.
    ASSERT_TRUE(CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi));
    CloseHandle(pi.hThread);
    auto box = ui.waitMessageBox();
    EXPECT_EQ(box.owner, nullptr);
    EXPECT_EQ(box.text, "Uninstaller cannot be launched");
    EXPECT_EQ(box.caption, "RQM Uninstaller");
    EXPECT_EQ(box.type, static_cast<UINT>(MB_OK | MB_ICONEXCLAMATION));
    ui.answer(box, IDOK);
    EXPECT_EQ(exitCode(pi.hProcess), c.code);
    EXPECT_TRUE(starts().empty());
  }
}

TEST_F(UninstallerTest, ABuildWithoutItsStringsShowsTheBuiltInTexts) {
  RegisterUninstaller("uninst-bare.exe", false);
  afx::test::UiDriver ui;
  PROCESS_INFORMATION pi{};
  std::string command = "\"C:\\Tamrick\\uninst-bare.exe\"";
  ASSERT_TRUE(CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi));
  CloseHandle(pi.hThread);
  auto box = ui.answerNext(IDOK);
  EXPECT_EQ(box.text, "Uninstaller cannot be launched");
  EXPECT_EQ(box.caption, "Uninstaller");
  // No key was set in this test, so reading the folder fails and the code is 2.
  EXPECT_EQ(exitCode(pi.hProcess), 2u);
}

TEST_F(UninstallerTest, ReadUninstallFolderTakesWhatFitsItsBuffer) {
  struct Case {
    std::string stored;
    DWORD size;
    BOOL result;
    std::string read;
  };
  // The size includes the terminator. 255 characters need exactly 256 bytes and fit; 256 stored
  // without a terminator leave no room to add one. "C:\RQM" needs 7 bytes, so a size of 4 fails.
  const Case cases[] = {
      {std::string(255, 'B') + '\0', 256, TRUE, std::string(255, 'B')},
      {std::string(256, 'B') + '\0', 256, FALSE, ""},
      {"C:\\RQM", 256, TRUE, "C:\\RQM"},  // stored without its terminator
      {std::string(256, 'B'), 256, FALSE, ""},
      {std::string("C:\\RQM") + '\0', 4, FALSE, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored.size());
    setFolder(c.stored);
    char buffer[300];
    // The fill of 'x' makes a missing terminator visible: the string read back would run on into
    // the fill and differ from the expected one.
    std::memset(buffer, 'x', sizeof buffer);
    SetLastError(0xdeadbeef);
    EXPECT_EQ(ReadUninstallFolder(buffer, c.size), c.result);
    if (c.result) {
      EXPECT_EQ(std::string(buffer), c.read);
    }
  }
}

}  // namespace
}  // namespace launcher_test
