// Processes and threads of the simulated PC, and the table of programs that
// CreateProcessA can start.
#pragma once

#include <functional>
#include <string>

#include "win32/errors.h"
#include "win32/types.h"

struct STARTUPINFOA {
  DWORD cb;
  LPSTR lpReserved;
  LPSTR lpDesktop;
  LPSTR lpTitle;
  DWORD dwX, dwY, dwXSize, dwYSize, dwXCountChars, dwYCountChars, dwFillAttribute, dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  LPBYTE lpReserved2;
  HANDLE hStdInput, hStdOutput, hStdError;
};
typedef STARTUPINFOA* LPSTARTUPINFOA;

struct PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
};
typedef PROCESS_INFORMATION* LPPROCESS_INFORMATION;

typedef DWORD(WINAPI* LPTHREAD_START_ROUTINE)(LPVOID lpThreadParameter);

#define STILL_ACTIVE 0x00000103L
#define CREATE_SUSPENDED 0x00000004
#define NORMAL_PRIORITY_CLASS 0x00000020
#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_SHOW 5
#define SW_RESTORE 9
#define SW_SHOWDEFAULT 10

BOOL WINAPI CreateProcessA(LPCSTR lpApplicationName, LPSTR lpCommandLine, LPSECURITY_ATTRIBUTES lpProcessAttributes,
                           LPSECURITY_ATTRIBUTES lpThreadAttributes, BOOL bInheritHandles, DWORD dwCreationFlags,
                           LPVOID lpEnvironment, LPCSTR lpCurrentDirectory, LPSTARTUPINFOA lpStartupInfo,
                           LPPROCESS_INFORMATION lpProcessInformation);
UINT WINAPI WinExec(LPCSTR lpCmdLine, UINT uCmdShow);
BOOL WINAPI GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode);
BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);
BOOL WINAPI TerminateProcess(HANDLE hProcess, UINT uExitCode);
[[noreturn]] void WINAPI ExitProcess(UINT uExitCode);
[[noreturn]] void WINAPI ExitThread(DWORD dwExitCode);
HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                           LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter, DWORD dwCreationFlags,
                           LPDWORD lpThreadId);
LPSTR WINAPI GetCommandLineA();
HMODULE WINAPI GetModuleHandleA(LPCSTR lpModuleName);
DWORD WINAPI GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize);

namespace win32 {

// A program's entry: its module handle and the text after its own path on
// the command line (as WinMain's lpCmdLine). Returns the exit code.
using ProgramMain = std::function<int(HINSTANCE instance, const std::string& commandLine)>;

// Registers a program under its file name ("vqmp3format.exe"); names are
// matched without regard to case, by the last part of the path.
void registerProgram(const std::string& fileName, ProgramMain main);
bool isProgramRegistered(const std::string& fileName);

// The module handle of a program or library, made from its file name.
HINSTANCE moduleHandleFor(const std::string& fileName);

// Where a started program's image lives on the machine ("C:\\Program
// Files\\...\\vqmp3format.exe"); its module file name.
struct StartedProgram {
  std::string path;
  std::string commandLine;  // after the path
};
// Splits a command line the way the system starts its programs: a quoted or
// unquoted path, then the rest after one blank.
StartedProgram splitCommandLine(const std::string& commandLine);

}  // namespace win32
