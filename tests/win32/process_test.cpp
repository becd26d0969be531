/*
 * Exercises a simulated Win32 process layer from the caller's side: programs are lambdas
 * registered under an exe name, and CreateProcessA or WinExec starts them from a command line. The
 * fixture supplies the machine behind m(), whose OS, trace and fault points the tests set or read,
 * while handle and memory counts come from the win32 namespace. Further tests cover command line
 * splitting, version answers, string tables, and page and local memory.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include "tests/support/machine_fixture.h"

namespace {

class Win32ProcessTest : public testing_support::MachineTest {};

TEST_F(Win32ProcessTest, ProgramGetsTheTextAfterItsQuotedPath) {
  // Static, so the lambda can write it without a capture.
  static std::string seen;
  // Registered as a bare lower-case name but started below by full path and in other case, so the
  // lookup must reduce the path to its file name and ignore case.
  win32::registerProgram("vqprobe.exe", [](HINSTANCE instance, const std::string& cmd) {
    seen = cmd;
    EXPECT_EQ(GetModuleHandleA(nullptr), instance);
    OutputDebugStringA("probe ran\n");
    return 5;
  });
  PROCESS_INFORMATION pi{};
  char cmd[] = "\"C:\\Program Files\\Tamrick\\VqProbe.exe\" E:";
  ASSERT_TRUE(CreateProcessA(nullptr, cmd, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi));
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  // The program has not ended when CreateProcessA returns. Its return value 5 replaces
  // STILL_ACTIVE only once the wait is over.
  EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, INFINITE), WAIT_OBJECT_0);
  EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  EXPECT_EQ(code, 5u);
  EXPECT_EQ(seen, "E:");
  EXPECT_TRUE(m().trace().contains("probe ran"));
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
}

TEST_F(Win32ProcessTest, UnknownProgramIsFileNotFound) {
  PROCESS_INFORMATION pi{};
  char cmd[] = "nosuch.exe";
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(CreateProcessA(nullptr, cmd, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // WinExec returns the error code itself, here 2; results above 31 mean success.
  EXPECT_EQ(WinExec("nosuch.exe /x", SW_SHOW), static_cast<UINT>(ERROR_FILE_NOT_FOUND));
}

TEST_F(Win32ProcessTest, ExitProcessEndsEveryThreadAndClosesItsHandles) {
  // The return type is spelled out because the body ends in ExitProcess and has no return
  // statement to deduce int from.
  win32::registerProgram("quitter.exe", [](HINSTANCE, const std::string&) -> int {
    CreateEventA(nullptr, TRUE, FALSE, nullptr);  // left open on purpose
    CreateThread(
        nullptr, 0, [](LPVOID) -> DWORD { return SleepEx(INFINITE, FALSE); }, nullptr, 0, nullptr);
    // Gives the second thread time to enter its endless sleep, so ExitProcess has a blocked thread
    // to end.
    Sleep(10);
    ExitProcess(4);
  });
  EXPECT_GT(WinExec("quitter.exe", SW_SHOW), 31u);
  std::size_t before = win32::openHandleCount();
  // Outlasts the program's own 10 ms sleep, so it has exited before the handles are counted again.
  Sleep(100);
  EXPECT_LT(win32::openHandleCount(), before + 1);
  EXPECT_EQ(win32::openHandleCount(), 0u);
}

TEST(CommandLineTest, SplitsAtTheProgramPath) {
  struct Case {
    const char* line;
    const char* path;
    const char* rest;
  };
  // Both spaces after a.exe are dropped, and a path without its closing quote runs to the end of
  // the line.
  const Case cases[] = {
      {"\"C:\\Program Files\\a.exe\" E:", "C:\\Program Files\\a.exe", "E:"},
      {"a.exe  E:", "a.exe", "E:"},
      {"a.exe", "a.exe", ""},
      {"\"unterminated", "unterminated", ""},
  };
  for (const auto& c : cases) {
    auto split = win32::splitCommandLine(c.line);
    EXPECT_EQ(split.path, c.path) << c.line;
    EXPECT_EQ(split.commandLine, c.rest) << c.line;
  }
}

TEST_F(Win32ProcessTest, VersionAnswersTheMachinesOs) {
  struct Case {
    machine::OsVersion os;
    DWORD major, minor, platform;
  };
  // Win95 and Nt4 both answer 4.0, so only the platform id tells them apart.
  const Case cases[] = {
      {machine::OsVersion::Win95, 4, 0, VER_PLATFORM_WIN32_WINDOWS},
      {machine::OsVersion::Win98, 4, 10, VER_PLATFORM_WIN32_WINDOWS},
      {machine::OsVersion::WinMe, 4, 90, VER_PLATFORM_WIN32_WINDOWS},
      {machine::OsVersion::Nt4, 4, 0, VER_PLATFORM_WIN32_NT},
      {machine::OsVersion::Win2000, 5, 0, VER_PLATFORM_WIN32_NT},
      {machine::OsVersion::WinXP, 5, 1, VER_PLATFORM_WIN32_NT},
  };
  for (const auto& c : cases) {
    m().setOs(c.os);
    OSVERSIONINFOA info{};
    info.dwOSVersionInfoSize = sizeof info;
    ASSERT_TRUE(GetVersionExA(&info));
    EXPECT_EQ(info.dwMajorVersion, c.major);
    EXPECT_EQ(info.dwMinorVersion, c.minor);
    EXPECT_EQ(info.dwPlatformId, c.platform);
  }
  OSVERSIONINFOA small{};
  // Ten bytes match no version structure, so the call must refuse to fill it.
  small.dwOSVersionInfoSize = 10;
  EXPECT_FALSE(GetVersionExA(&small));
}

TEST_F(Win32ProcessTest, StringTableLookups) {
  HINSTANCE module = win32::moduleHandleFor("strings.exe");
  win32::registerStringTable(module, {{111, "RQM Format"}, {112, "Format failed"}});
  char buffer[8];
  // Eight bytes hold seven characters and the terminator; the result counts the characters copied,
  // not the full ten.
  EXPECT_EQ(LoadStringA(module, 111, buffer, sizeof buffer), 7);
  EXPECT_STREQ(buffer, "RQM For");
  char big[64];
  EXPECT_EQ(LoadStringA(module, 112, big, sizeof big), 13);
  // An unknown id also empties the buffer, which still held the previous string.
  EXPECT_EQ(LoadStringA(module, 999, big, sizeof big), 0);
  EXPECT_STREQ(big, "");
}

TEST_F(Win32ProcessTest, MemoryIsZeroedCountedAndSizeZeroFails) {
  auto* page = static_cast<BYTE*>(VirtualAlloc(nullptr, 100, MEM_COMMIT, PAGE_READWRITE));
  ASSERT_NE(page, nullptr);
  // The 100 bytes asked for are rounded up to a 4096-byte page, so offset 4095 is readable and
  // zero too.
  EXPECT_EQ(page[0] | page[4095], 0);
  EXPECT_EQ(win32::memoryCounts().pages, 1u);
  SetLastError(0xdeadbeef);
  EXPECT_EQ(VirtualAlloc(nullptr, 0, MEM_COMMIT, PAGE_READWRITE), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // Counting starts at arming: the next VirtualAlloc fails although earlier ones were made.
  m().faults().arm("VirtualAlloc", {.failNth = 1});
  EXPECT_EQ(VirtualAlloc(nullptr, 10, MEM_COMMIT, PAGE_READWRITE), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_TRUE(VirtualFree(page, 0, MEM_RELEASE));
  EXPECT_FALSE(VirtualFree(page, 0, MEM_RELEASE));
  HLOCAL odd = LocalAlloc(LPTR, 24);  // not a multiple of the heap's alignment
  ASSERT_NE(odd, nullptr);
  EXPECT_EQ(LocalFree(odd), nullptr);
  HLOCAL local = LocalAlloc(LPTR, 16);
  EXPECT_EQ(win32::memoryCounts().local, 1u);
  EXPECT_EQ(LocalFree(local), nullptr);
  EXPECT_EQ(win32::memoryCounts().pages + win32::memoryCounts().local, 0u);
}

}  // namespace
