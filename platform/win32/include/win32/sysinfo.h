// System information, time, debugger output and string resources.
#pragma once

#include <string>
#include <vector>

#include "win32/errors.h"
#include "win32/types.h"

struct OSVERSIONINFOA {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  CHAR szCSDVersion[128];
};
typedef OSVERSIONINFOA* POSVERSIONINFOA, *LPOSVERSIONINFOA;
typedef OSVERSIONINFOA OSVERSIONINFO;

#define VER_PLATFORM_WIN32s 0
#define VER_PLATFORM_WIN32_WINDOWS 1
#define VER_PLATFORM_WIN32_NT 2

BOOL WINAPI GetVersionExA(LPOSVERSIONINFOA lpVersionInformation);
DWORD WINAPI GetVersion();
DWORD WINAPI GetTickCount();
void WINAPI GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime);
void WINAPI OutputDebugStringA(LPCSTR lpOutputString);
int WINAPI LoadStringA(HINSTANCE hInstance, UINT uID, LPSTR lpBuffer, int cchBufferMax);
DWORD WINAPI GetCurrentProcessId();
DWORD WINAPI GetCurrentThreadId();
HANDLE WINAPI GetCurrentProcess();
HANDLE WINAPI GetCurrentThread();

namespace win32 {

// A module's string table, as its resource script would list it.
struct StringResource {
  UINT id;
  const char* text;
};

// Registers `table` as the string resources of module `instance`; programs
// do this once for their own module handle.
void registerStringTable(HINSTANCE instance, const std::vector<StringResource>& table);

}  // namespace win32
